/*
 * Builds what the shell starts from: an icon drawn in integer arithmetic at compile time, and a
 * context gathering configuration, assets, grants and that icon. build_context_on_thread lends the
 * builder to a worker through a job on its own stack, joins it, then moves the result out. A
 * builder that throws ends the process inside the worker, so the waiting side goes on only with a
 * finished context.
 */
#include "shell/context.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/fatal.h"
#include "platform/threads.h"
#include "shell/grants.h"

namespace vr::shell {

namespace {

constexpr int64_t sq(int64_t v) { return v * v; }

// Squared distance (in 1/16 pixel units) from point p to segment a-b, all scaled by 16.
constexpr int64_t seg_dist2(int64_t px, int64_t py, int64_t ax, int64_t ay, int64_t bx, int64_t by) {
  const int64_t dx = bx - ax, dy = by - ay;
  const int64_t len2 = dx * dx + dy * dy;
  int64_t t_num = (px - ax) * dx + (py - ay) * dy;
  // Keeps the closest point between the two ends, which gives the strokes round caps. The division
  // below needs a and b to differ, or len2 is 0.
  if (t_num < 0) t_num = 0;
  if (t_num > len2) t_num = len2;
  // closest point = a + d * t_num / len2
  const int64_t cx = ax + dx * t_num / len2, cy = ay + dy * t_num / len2;
  return sq(px - cx) + sq(py - cy);
}

constexpr WindowIcon make_icon() {
  WindowIcon px{};
  constexpr uint8_t dark[3] = {0x2E, 0x2A, 0x27};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // Pixel centre in 1/16 units.
      const int64_t cx = x * 16 + 8, cy = y * 16 + 8;
      // Rounded square, corner radius 4 px.
      const int64_t r = 4 * 16;
      // Nearest point of the inner square from 64 to 448. Pixel (0,0) has its centre at 8,8 and
      // nearest point 64,64, so 56*56 * 2 = 6272 exceeds 4096 and it stays transparent; pixel
      // (1,1) gives 3200 and is filled.
      const int64_t nx = cx < r ? r : (cx > 512 - r ? 512 - r : cx);
      const int64_t ny = cy < r ? r : (cy > 512 - r ? 512 - r : cy);
      const bool inside = sq(cx - nx) + sq(cy - ny) <= r * r;
      if (!inside) continue;  // transparent corner
      // The bar above the initial, and the initial "V" drawn as two strokes.
      const bool bar = y == 7 && x >= 14 && x <= 17;
      const int64_t half_stroke2 = sq(16 + 4);
      const bool stroke = seg_dist2(cx, cy, 10 * 16, 10 * 16, 16 * 16, 23 * 16) <= half_stroke2 ||
                          seg_dist2(cx, cy, 22 * 16, 10 * 16, 16 * 16, 23 * 16) <= half_stroke2;
      uint8_t* p = &px[static_cast<size_t>((y * 32 + x) * 4)];
      if (bar || stroke) {
        p[0] = p[1] = p[2] = 0xFF;
      } else {
        p[0] = dark[0];
        p[1] = dark[1];
        p[2] = dark[2];
      }
      p[3] = 0xFF;
    }
  }
  return px;
}

constexpr WindowIcon kIcon = make_icon();

struct ThreadJob {
  const std::function<ApplicationContext()>* builder;
  std::optional<ApplicationContext> result;
};

void* context_thread_main(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  set_current_thread_name("generated-context");
  // An exception leaving a thread's start function would call std::terminate, so both handlers end
  // the process with the agreed exit code instead.
  try {
    job->result.emplace((*job->builder)());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "creating the generated application context failed: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(kContextFailureExitCode);
  } catch (...) {
    std::fprintf(stderr, "creating the generated application context failed: unknown error\n");
    std::fflush(stderr);
    std::_Exit(kContextFailureExitCode);
  }
  return nullptr;
}

}  // namespace

const WindowIcon& default_window_icon() { return kIcon; }

ApplicationContext build_application_context(const AssetTable& table) {
  ApplicationContext ctx;
  ctx.config = build_app_config();
  ctx.assets = std::make_unique<AssetProvider>(table);
  ctx.granted_commands = granted_commands();
  ctx.icon = &kIcon;
  return ctx;
}

ApplicationContext build_context_on_thread(const std::function<ApplicationContext()>& builder) {
  ThreadJob job{&builder, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStackBytes);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, context_thread_main, &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error number and does not set errno.
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  // The join must come first: it ends the worker's use of job and builder, and a worker that
  // returned has filled result.
  return std::move(*job.result);
}

}  // namespace vr::shell
