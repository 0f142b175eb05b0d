// Heap use of a running recording: every operator new of this process is counted per
// thread, and a recording's steady state is checked on both sides of the pipeline.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <numbers>
#include <vector>

#include "encoder/pipeline.h"
#include "encoder/test_support.h"

namespace {
thread_local uint64_t t_allocations = 0;
}  // namespace

void* operator new(size_t n) {
  ++t_allocations;
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void* operator new[](size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  ++t_allocations;
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace vr::encoder {
namespace {

std::vector<float> tone(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) {
    v[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * i / 48000.0));
  }
  return v;
}

TEST(EncoderHeapTest, SteadyRecordingAllocatesNothingPerBlock) {
  testing::TempDir dir;
  const auto path = dir / "steady.webm";
  // The encoder thread's count, read from the thread itself as frames begin.
  constexpr uint64_t kFrom = 100;
  constexpr uint64_t kTo = 1100;  // 20 s of audio
  std::atomic<uint64_t> at_from{0};
  std::atomic<uint64_t> at_to{0};
  EncoderTestHooks hooks;
  hooks.fail_frame = [&](uint64_t index) {
    if (index == kFrom) at_from = t_allocations;
    if (index == kTo) at_to = t_allocations;
    return false;
  };
  auto p = spawn_encoder_pipeline(EncoderConfig{}, testing::create_new(path), path, default_spawner(),
                                  std::move(hooks));
  ASSERT_TRUE(p.ok()) << p.error();
  const std::vector<float> pcm = tone(48000);
  auto send_seconds = [&](int seconds) {
    for (int s = 0; s < seconds; ++s) {
      for (size_t off = 0; off < pcm.size(); off += 480) {  // 10 ms blocks
        ASSERT_TRUE(p->send_samples(std::span<const float>(pcm).subspan(off, 480)));
      }
    }
  };
  send_seconds(2);
  const uint64_t producer_before = t_allocations;
  send_seconds(21);
  const uint64_t producer_allocations = t_allocations - producer_before;
  ASSERT_TRUE(p->send(EncoderMessage::finish()));
  PipelineResult r = stop_encoder_pipeline(*p);
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(producer_allocations, 0u);
  ASSERT_GT(at_to.load(), 0u);
  // The encoder thread's only allocation is the muxer's own copy of each packet
  // (libwebm copies a frame before writing it), freed on the same thread.
  EXPECT_LE(at_to - at_from, kTo - kFrom);
}

}  // namespace
}  // namespace vr::encoder
