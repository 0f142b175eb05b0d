/*
 * Checks what spawn_thread() does with a thread's name, its result and a refused start. The
 * spawner is an argument, so a RecordingSpawner can take the place of the default one, refuse a
 * start on request and log the names it was asked for. join() returns the thread's value, or
 * nullopt when fatal() ended the thread.
 */
#include "platform/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include "platform/fatal.h"

namespace vr {
namespace {

TEST(Threads, KeepsFullNameAndCutsOsNameTo15Bytes) {
  auto h = spawn_thread<std::pair<std::string, std::string>>(
      default_spawner(), "wasapi-system-audio-supervisor", [] {
        char os[32] = {};
        pthread_getname_np(pthread_self(), os, sizeof os);
        return std::make_pair(current_thread_name(), std::string(os));
      });
  ASSERT_TRUE(h.ok());
  auto names = h->join();
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(names->first, "wasapi-system-audio-supervisor");
  // Linux keeps 16 bytes for a thread name, terminator included, so 15 remain.
  EXPECT_EQ(names->second, "wasapi-system-a");
}

TEST(Threads, FatalErrorMarksTheThreadInsteadOfEndingTheProcess) {
  auto h = spawn_thread<int>(default_spawner(), "mic-encoder", []() -> int {
    fatal("broken invariant");
  });
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->join(), std::nullopt);
}

TEST(Threads, RecordingSpawnerRefusesOnCue) {
  RecordingSpawner spawner;
  spawner.fail_next("mic-fwd", "Resource temporarily unavailable");
  auto refused = spawn_thread<int>(spawner, "mic-fwd", [] { return 1; });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Resource temporarily unavailable");
  auto started = spawn_thread<int>(spawner, "mic-fwd", [] { return 2; });
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(started->join(), 2);
  // The refused start is logged as well, hence two entries.
  EXPECT_EQ(spawner.names(), (std::vector<std::string>{"mic-fwd", "mic-fwd"}));
}

}  // namespace
}  // namespace vr
