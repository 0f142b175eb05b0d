#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "mic/recording_plane.h"
#include "platform/threads.h"

namespace vr::mic {
namespace {

// Records what the worker forwards; can play a closed encoder channel.
class FakeSink final : public SampleSink {
 public:
  struct Log {
    std::mutex mu;
    std::vector<std::vector<float>> blocks;
    bool closed = false;
  };
  explicit FakeSink(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  bool send_samples(std::vector<float> samples) override {
    std::lock_guard<std::mutex> l(log_->mu);
    if (log_->closed) return false;
    log_->blocks.push_back(std::move(samples));
    return true;
  }

 private:
  std::shared_ptr<Log> log_;
};

struct PlaneFixture : ::testing::Test {
  RecordingSpawner spawner;
  std::unique_ptr<PlaneProducer> producer;
  std::shared_ptr<ForwardingPlane> plane;
  std::shared_ptr<FakeSink::Log> log = std::make_shared<FakeSink::Log>();

  void make(PlaneSettings s = {}) {
    auto made = create_recording_plane(spawner, s);
    ASSERT_TRUE(made) << made.error();
    producer = std::move(made->first);
    plane = std::move(made->second);
  }
  void attach() {
    attach_sink(*plane->sink_slot(), std::make_unique<FakeSink>(log));
    resolve_attach(*plane);
  }
  // As a stopping stream does: the partly filled buffer goes on, then the stop.
  void finish() {
    if (producer) producer->flush();
    plane->request_stop();
    ASSERT_TRUE(plane->join_within(5000));
  }
  std::vector<size_t> forwarded_sizes() {
    std::lock_guard<std::mutex> l(log->mu);
    std::vector<size_t> out;
    for (auto& b : log->blocks) out.push_back(b.size());
    return out;
  }
  void TearDown() override {
    if (plane) {
      plane->request_stop();
      plane->join_within(5000);
    }
  }
};

std::vector<float> ramp(size_t n, float start = 0.001f) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i % 100) * 0.001f;
  return v;
}

TEST_F(PlaneFixture, WorkerThreadIsNamedMicFwd) {
  make();
  auto names = spawner.names();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], "mic-fwd");
}

TEST_F(PlaneFixture, SpawnFailureIsReported) {
  spawner.fail_next("mic-fwd", "Resource temporarily unavailable");
  auto made = create_recording_plane(spawner);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "failed to spawn forwarding worker: Resource temporarily unavailable");
}

TEST_F(PlaneFixture, BlocksAreChunkedAt4800AndForwardedInOrder) {
  make();
  attach();
  const auto block = ramp(10000);
  producer->push(block);
  finish();
  EXPECT_EQ(forwarded_sizes(), (std::vector<size_t>{4800, 4800, 400}));
  std::vector<float> joined;
  for (auto& b : log->blocks) joined.insert(joined.end(), b.begin(), b.end());
  EXPECT_EQ(joined, block);
  auto s = plane->take_ingest_snapshot();
  EXPECT_EQ(s.offered_samples, 10000u);
  EXPECT_EQ(s.timeline_samples, 10000u);
  EXPECT_EQ(s.forwarded_samples, 10000u);
  EXPECT_EQ(s.dropped_chunks, 0u);
  EXPECT_FALSE(s.breached);
  EXPECT_EQ(s.first_drop_sample_index, std::nullopt);
}

TEST_F(PlaneFixture, OverBudgetDropsKeepTheFirstIndex) {
  make();  // worker stalled: the attach is never resolved
  const auto chunk = ramp(4800);
  for (int i = 0; i < 40; ++i) producer->push(chunk);  // 192,000 samples in flight
  auto s = plane->take_ingest_snapshot();
  EXPECT_EQ(s.dropped_chunks, 0u);
  producer->push(chunk);
  producer->push(chunk);
  s = plane->take_ingest_snapshot();
  EXPECT_EQ(s.over_budget_drops, 2u);
  EXPECT_EQ(s.dropped_chunks, 2u);
  EXPECT_EQ(s.dropped_samples, 9600u);
  EXPECT_EQ(s.first_drop_sample_index, 192000u);
  EXPECT_EQ(s.offered_samples, 201600u);
  EXPECT_TRUE(s.breached);
}

// With 10 ms blocks and the worker waiting for its attach, the in-flight budget, not
// the number of buffers, decides when drops begin: at 4 s of audio.
TEST_F(PlaneFixture, TenMillisecondBlocksFillTheBudgetBeforeAnyDrop) {
  make();
  const auto block = ramp(480);
  for (int i = 0; i < 400; ++i) producer->push(block);
  auto s = plane->take_ingest_snapshot();
  EXPECT_EQ(s.dropped_chunks, 0u);
  EXPECT_EQ(s.first_drop_sample_index, std::nullopt);
  producer->push(block);
  s = plane->take_ingest_snapshot();
  EXPECT_EQ(s.first_drop_sample_index, 192000u);
  EXPECT_EQ(s.over_budget_drops, 1u);
  EXPECT_EQ(s.queue_full_drops, 0u);

  // Once attached, everything kept reaches the encoder, in buffers filled to the brim.
  attach();
  finish();
  s = plane->take_ingest_snapshot();
  EXPECT_EQ(s.forwarded_samples, 192000u);
  EXPECT_EQ(forwarded_sizes(), std::vector<size_t>(40, 4800));
}

// A buffer goes on as soon as it is full or the next block does not fit; a partly
// filled one goes on when the stream stops (flush) or the producer is released.
TEST_F(PlaneFixture, PartlyFilledBuffersReachTheEncoder) {
  make();
  attach();
  producer->push(ramp(3000));
  producer->push(ramp(1000));
  producer->push(ramp(1000));  // does not fit the 800 left: the 4,000 go on
  for (int i = 0; i < 5000 && plane->take_ingest_snapshot().forwarded_samples < 4000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(forwarded_sizes(), (std::vector<size_t>{4000}));
  producer->flush();
  producer->push(ramp(4800));  // a full buffer goes at once
  producer->push(ramp(10));
  plane->record()->release_producer_in_order = true;
  producer.reset();  // the last 10 go with the release
  ASSERT_TRUE(plane->join_within(5000));
  EXPECT_EQ(forwarded_sizes(), (std::vector<size_t>{4000, 1000, 4800, 10}));
  auto s = plane->take_ingest_snapshot();
  EXPECT_EQ(s.forwarded_samples, 9810u);
  EXPECT_FALSE(s.breached);
}

TEST_F(PlaneFixture, DropReasonsTable) {
  struct Case {
    const char* name;
    PlaneSettings settings;
    int chunks;
    uint64_t queue_full, over_budget, too_small;
    uint64_t first_index;
  };
  const Case cases[] = {
      // Four buffers: the fifth chunk finds no free buffer.
      {"pool exhausted", PlaneSettings{4, 4800, 1'000'000, 5}, 6, 2, 0, 0, 4 * 4800},
      // Buffers smaller than a chunk: every chunk is too small, the buffer is kept spare.
      {"buffer too small", PlaneSettings{4, 100, 1'000'000, 5}, 3, 0, 0, 3, 0},
      // A budget of one chunk.
      {"budget", PlaneSettings{256, 4800, 4800, 5}, 3, 0, 2, 0, 4800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(c.settings);
    for (int i = 0; i < c.chunks; ++i) producer->push(ramp(4800));
    auto s = plane->take_ingest_snapshot();
    EXPECT_EQ(s.queue_full_drops, c.queue_full);
    EXPECT_EQ(s.over_budget_drops, c.over_budget);
    EXPECT_EQ(s.too_small_drops, c.too_small);
    EXPECT_EQ(s.dropped_chunks, c.queue_full + c.over_budget + c.too_small);
    EXPECT_EQ(s.first_drop_sample_index, c.first_index);
    EXPECT_TRUE(s.breached);
    plane->request_stop();
    ASSERT_TRUE(plane->join_within(5000));
  }
}

TEST_F(PlaneFixture, ZerosCountAsOfferedButNotNonzeroAndLeaveThePeak) {
  make();
  producer->push(std::vector<float>{0.25f, -0.5f});
  producer->push(std::vector<float>(1000, 0.0f));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  producer->push(std::vector<float>{nan, inf, -0.0f});
  auto s = plane->take_ingest_snapshot();
  EXPECT_EQ(s.offered_samples, 1005u);
  EXPECT_EQ(s.nonzero_samples, 4u);  // 0.25, -0.5, NaN, inf
  EXPECT_FLOAT_EQ(s.peak, 0.5f);
}

TEST_F(PlaneFixture, StopWithChunksQueuedForwardsThemAll) {
  make();
  for (int i = 0; i < 5; ++i) producer->push(ramp(4800));
  attach_sink(*plane->sink_slot(), std::make_unique<FakeSink>(log));
  plane->request_stop();  // before the attach is resolved: the worker drains out
  ASSERT_TRUE(plane->join_within(5000));
  EXPECT_EQ(plane->take_ingest_snapshot().forwarded_samples, 0u);

  make();
  attach();
  for (int i = 0; i < 5; ++i) producer->push(ramp(4800));
  finish();
  EXPECT_EQ(forwarded_sizes().size(), 5u);
  EXPECT_EQ(plane->take_ingest_snapshot().forwarded_samples, 24000u);
}

TEST_F(PlaneFixture, AttachResolvedWithoutSinkReleasesChunksUnsent) {
  make();
  producer->push(ramp(9600));
  resolve_attach(*plane);
  ASSERT_TRUE(plane->join_within(5000));
  auto s = plane->take_ingest_snapshot();
  EXPECT_EQ(s.forwarded_samples, 0u);
  EXPECT_EQ(s.offered_samples, 9600u);
}

TEST_F(PlaneFixture, ProducerReleaseAbandonsUnlessOrderly) {
  struct Case {
    bool in_order;
    bool attached;
    bool abandoned;
  };
  for (const Case c : {Case{false, false, true}, Case{false, true, true}, Case{true, false, false},
                       Case{true, true, false}}) {
    SCOPED_TRACE(::testing::Message() << "in_order=" << c.in_order << " attached=" << c.attached);
    make();
    if (c.attached) attach();
    producer->push(ramp(100));
    if (c.in_order) plane->record()->release_producer_in_order = true;
    producer.reset();
    ASSERT_TRUE(plane->join_within(5000));
    auto s = plane->take_ingest_snapshot();
    EXPECT_EQ(s.producer_abandoned, c.abandoned);
    EXPECT_EQ(s.breached, c.abandoned);
    if (c.attached) {
      EXPECT_EQ(s.forwarded_samples, 100u);
    }
  }
}

TEST_F(PlaneFixture, SamplesTheEncoderRefusesAreDropsNotForwards) {
  make();
  attach();
  producer->push(ramp(4800));
  // Wait until the first chunk is through, then close the encoder's channel.
  for (int i = 0; i < 2000 && plane->take_ingest_snapshot().forwarded_samples < 4800; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  {
    std::lock_guard<std::mutex> l(log->mu);
    log->closed = true;
  }
  producer->push(ramp(6000));
  finish();
  auto s = plane->take_ingest_snapshot();
  EXPECT_EQ(s.forwarded_samples, 4800u);
  EXPECT_EQ(s.dropped_samples, 6000u);
  EXPECT_EQ(s.dropped_chunks, 2u);
  EXPECT_EQ(s.sink_closed_drops, 2u);
  EXPECT_EQ(s.first_drop_sample_index, 4800u);
  EXPECT_TRUE(s.breached);
}

TEST_F(PlaneFixture, FirstDropIndexIsTheEarliestLostSampleWhicheverSideCountedIt) {
  // The worker waits for its attach while the producer overruns the budget; the
  // encoder attached at last has already closed, so the queued chunks, which came
  // earlier in the recording, are lost too.
  make();
  const auto chunk = ramp(4800);
  for (int i = 0; i < 41; ++i) producer->push(chunk);
  ASSERT_EQ(plane->take_ingest_snapshot().first_drop_sample_index, 192000u);
  {
    std::lock_guard<std::mutex> l(log->mu);
    log->closed = true;
  }
  attach();
  finish();
  auto s = plane->take_ingest_snapshot();
  EXPECT_EQ(s.sink_closed_drops, 40u);
  EXPECT_EQ(s.first_drop_sample_index, 0u);
}

TEST_F(PlaneFixture, ConcurrentPushAndForwardKeepOrderAndAccountForEverySample) {
  // A small pool wraps the rings many times while the worker forwards: every sample is
  // either forwarded, in order and unchanged, or counted as dropped.
  make(PlaneSettings{4, 4800, kPlaneInFlightBudget, 1});
  attach();
  constexpr int kBlocks = 3000;
  constexpr size_t kBlock = 480;
  std::thread producing([&] {
    std::vector<float> block(kBlock);
    for (int b = 0; b < kBlocks; ++b) {
      for (size_t i = 0; i < kBlock; ++i) block[i] = static_cast<float>(b * kBlock + i);
      producer->push(block);
      if (b % 64 == 0) std::this_thread::yield();
    }
  });
  producing.join();
  finish();
  auto s = plane->take_ingest_snapshot();
  EXPECT_EQ(s.offered_samples, uint64_t{kBlocks} * kBlock);
  EXPECT_EQ(s.forwarded_samples + s.dropped_samples, s.offered_samples);
  std::lock_guard<std::mutex> l(log->mu);
  uint64_t seen = 0;
  float last = -1.0f;
  for (const auto& b : log->blocks) {
    ASSERT_EQ(b.size() % kBlock, 0u);  // whole blocks, several to a buffer
    for (size_t i = 0; i < b.size(); ++i) {
      ASSERT_GT(b[i], last);
      if (i > 0) {
        ASSERT_EQ(b[i], b[i - 1] + 1.0f);
      }
      last = b[i];
    }
    seen += b.size();
  }
  EXPECT_EQ(seen, s.forwarded_samples);
}

TEST_F(PlaneFixture, JoinWithinZeroOnlyWhenFinished) {
  make();
  EXPECT_FALSE(plane->join_within(0));
  plane->request_stop();
  ASSERT_TRUE(plane->join_within(5000));
  EXPECT_TRUE(plane->join_within(0));
}

TEST_F(PlaneFixture, JoinWithinAnUnboundedWaitWaitsForTheWorker) {
  // A wait too long for the clock's range waits like any other, it does not give up.
  make();
  attach();
  producer->push(ramp(4800));
  std::thread stopper([&] {
    while (plane->take_ingest_snapshot().forwarded_samples < 4800) std::this_thread::yield();
    plane->request_stop();
  });
  EXPECT_TRUE(plane->join_within(std::numeric_limits<uint64_t>::max()));
  stopper.join();
}

TEST_F(PlaneFixture, ZeroSlotsAndCapacityAreTakenAsOne) {
  make(PlaneSettings{0, 0, 1'000'000, 5});
  producer->push(std::vector<float>{0.5f, 0.25f});  // does not fit a one-sample buffer
  producer->push(std::vector<float>{0.5f});         // takes the spare buffer
  auto s = plane->take_ingest_snapshot();
  EXPECT_EQ(s.too_small_drops, 1u);
  EXPECT_EQ(s.dropped_chunks, 1u);
  EXPECT_EQ(s.first_drop_sample_index, 0u);
}

}  // namespace
}  // namespace vr::mic
