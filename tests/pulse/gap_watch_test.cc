// The rule that tells a span a record stream never delivered from jitter, backlog and
// drift, on scripted reads with their own clock.
#include "platform/pulse/gap_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vr::audio::pulse {
namespace {

constexpr uint32_t kRate = 48000;

// Reads against a clock in µs; every gap the watch reports, with when it came.
struct Script {
  GapWatch watch{kRate};
  uint64_t now = 1'000'000;
  uint64_t gaps = 0;
  std::vector<uint64_t> reported_at;

  void read(uint64_t frames) {
    if (uint64_t g = watch.on_read(now, frames); g > 0) {
      gaps += g;
      reported_at.push_back(now);
    }
  }
  // Steady reads of 10 ms for `ms`, each delivering `per_read` frames.
  void steady(uint64_t ms, uint64_t per_read = 480, uint64_t step_us = 10'000) {
    for (uint64_t t = 0; t < ms * 1000; t += step_us) {
      now += step_us;
      read(per_read);
    }
  }
  // Nothing is read for `ms`.
  void silent(uint64_t ms) { now += ms * 1000; }
  // `frames` arrive at once, in 10 ms pieces a few µs apart.
  void burst(uint64_t frames) {
    while (frames > 0) {
      const uint64_t n = std::min<uint64_t>(frames, 480);
      now += 5;
      read(n);
      frames -= n;
    }
  }
  // A second of steady reads, 3 s with none, then one read 10 ms later: the first read
  // after a stall, on which the watch wants to ask the server what it still holds.
  void stall_then_read() {
    steady(1000);
    silent(3000);
    now += 10'000;
    read(480);
  }
};

// A source that stalled at `stalled_at` and then delivers what it made since, less
// `lost` frames it never delivers, in reads of at most `piece` frames `step_us` apart.
struct CatchUp {
  Script& s;
  uint64_t rate, stalled_at, lost, piece, step_us;
  uint64_t delivered = 0;

  // Made and not yet delivered.
  uint64_t owed() const {
    const uint64_t made = (s.now - stalled_at) * rate / 1'000'000;
    return made > lost + delivered ? made - lost - delivered : 0;
  }
  void read() {
    s.now += step_us;
    const uint64_t n = std::min(piece, owed());
    s.read(n);
    delivered += n;
  }
  // Reads until less than a piece is owed, then that last piece.
  void rest() {
    while (owed() >= piece) read();
    read();
  }
};

TEST(GapWatch, OnlyASpanThatNeverCameBecomesAGap) {
  struct Case {
    const char* label;
    std::function<void(Script&)> run;
    uint64_t gap_frames;  // within one 10 ms read
  };
  const std::vector<Case> cases = {
      {"steady reads", [](Script& s) { s.steady(10'000); }, 0},
      {"reads late and early, the data a read behind",
       [](Script& s) {
         // Intervals of 2 to 60 ms; each read brings what the one before it was due.
         uint64_t due = 0;
         for (int i = 0; i < 2000; ++i) {
           const uint64_t step = 2'000 + (i * 7919 % 58) * 1'000;
           s.now += step;
           s.read(due);
           due = step * kRate / 1'000'000;
         }
       },
       0},
      {"a device clock 0.5 % slow for an hour", [](Script& s) { s.steady(3'600'000, 478); }, 0},
      {"a device clock 1 % slow for an hour, read 500 ms at a time",
       [](Script& s) { s.steady(3'600'000, 23'760, 500'000); }, 0},
      // A fast clock's lead counts up to 100 ms, which a gap then pays back first.
      {"a device clock 0.5 % fast for an hour, then a 1 s gap",
       [](Script& s) {
         s.steady(3'600'000, 482);
         s.silent(1000);
         s.steady(1000);
       },
       43200},
      {"a source that stops for 3 s",
       [](Script& s) {
         s.steady(1000);
         s.silent(3000);
         s.steady(1000);
       },
       144000},
      {"a stall whose backlog all comes after it",
       [](Script& s) {
         s.steady(1000);
         s.silent(8000);
         s.burst(8 * kRate);
         s.steady(1000);
       },
       0},
      {"a stall whose backlog comes in pieces within the settling time",
       [](Script& s) {
         s.steady(1000);
         s.silent(4000);
         for (int i = 0; i < 10; ++i) {  // 4.3 s of audio over 300 ms
           s.now += 30'000;
           s.read(43 * kRate / 100);
         }
         s.steady(1000);
       },
       0},
      {"a stall past what the server holds: 5 s of 8 come",
       [](Script& s) {
         s.steady(1000);
         s.silent(8000);
         s.burst(5 * kRate);
         s.steady(1000);
       },
       3 * kRate},
      // Below the threshold, a span that never came stands at every read after it;
      // jitter comes and goes.
      {"a short span that never came",
       [](Script& s) {
         s.steady(1000);
         s.silent(150);
         s.steady(1000);
       },
       7200},
      {"a short span that comes late in one burst",
       [](Script& s) {
         s.steady(1000);
         s.silent(150);
         s.burst(7200);
         s.steady(1000);
       },
       0},
      {"a short span that comes back over 300 ms",
       [](Script& s) {
         s.steady(1000);
         s.silent(150);
         s.steady(300, 720);
         s.steady(1000);
       },
       0},
      {"a source that delivers 150 ms at a time, one burst behind",
       [](Script& s) {
         for (int i = 0; i < 400; ++i) {
           s.now += 150'000;
           s.read(i == 0 ? 0 : 7200);
         }
       },
       0},
      {"a source that runs 150 ms behind for 300 ms and catches up",
       [](Script& s) {
         s.steady(1000);
         s.silent(150);
         s.steady(300);
         s.burst(7200);
         s.steady(1000);
       },
       0},
      // The short span is its whole length when a longer one follows it soon.
      {"a short span that never came, then a 3 s stop 200 ms later",
       [](Script& s) {
         s.steady(1000);
         s.silent(120);
         s.steady(200);
         s.silent(3000);
         s.steady(1000);
       },
       3120 * kRate / 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Script s;
    c.run(s);
    EXPECT_NEAR(static_cast<double>(s.gaps), static_cast<double>(c.gap_frames), 480.0);
    EXPECT_LE(s.reported_at.size(), c.gap_frames > 0 ? 1u : 0u);
  }
}

// A gap is placed as soon as the data comes at its own pace again: within the pace
// window when nothing more is coming, after the backlog when one comes; a backlog
// slower than that is waited for up to the settling time.
TEST(GapWatch, AGapIsPlacedOnceTheDataComesAtItsOwnPace) {
  const GapRule rule;
  struct Case {
    const char* label;
    std::function<void(Script&)> after_resume;
    uint64_t earliest_us, latest_us;  // after the reads resumed
  };
  const std::vector<Case> cases = {
      {"nothing more comes", [](Script& s) { s.steady(1000); }, rule.pace_window_us,
       rule.pace_window_us + 20'000},
      {"a backlog comes first",
       [](Script& s) {
         s.burst(5 * kRate);
         s.steady(1000);
       },
       rule.pace_window_us, 2 * rule.pace_window_us + 20'000},
      {"a backlog comes at three times real time",
       [](Script& s) {
         for (int i = 0; i < 100; ++i) {
           s.now += 10'000;
           s.read(3 * 480);
         }
       },
       rule.settle_us, rule.settle_us + 20'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Script s;
    s.steady(1000);
    s.silent(8000);
    const uint64_t resumed = s.now;
    c.after_resume(s);
    ASSERT_EQ(s.reported_at.size(), 1u);
    EXPECT_GE(s.reported_at[0], resumed + c.earliest_us);
    EXPECT_LE(s.reported_at[0], resumed + c.latest_us);
  }
}

// The server's answer on what it still holds settles a shortfall at once: the rest
// never came, and it is placed after that backlog, where the server began to drop.
TEST(GapWatch, TheServersAnswerPlacesTheGapAfterItsBacklog) {
  struct Case {
    const char* label;
    uint64_t held_frames;  // what the server says is still coming
    uint64_t gap_frames;
  };
  const std::vector<Case> cases = {
      {"5 s of an 8 s stall held", 5 * kRate, 3 * kRate},
      {"all of it held", 8 * kRate, 0},
      {"nothing held (a source that stopped)", 0, 8 * kRate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Script s;
    s.steady(1000);
    s.silent(8000);
    s.now += 10'000;
    s.read(480);  // the first read after the stall opens the question
    ASSERT_TRUE(s.watch.wants_backlog());
    EXPECT_FALSE(s.watch.wants_backlog()) << "asked once";
    s.now += 2'000;
    s.watch.backlog(c.held_frames);
    // The backlog arrives slowly (a busy program), and after it, at the same pace, what
    // the source made meanwhile (the server went on recording); then the stream goes on.
    const uint64_t answered_at = s.now;
    const auto coming = [&] { return c.held_frames + (s.now - answered_at) * kRate / 1'000'000; };
    uint64_t arrived = 0;
    while (c.held_frames > 0 && arrived < coming()) {
      EXPECT_EQ(s.gaps, 0u) << "not before the backlog has arrived";
      s.now += 3'000;
      s.read(480);
      arrived += 480;
    }
    s.steady(1000);
    EXPECT_NEAR(static_cast<double>(s.gaps), static_cast<double>(c.gap_frames), 480.0);
    EXPECT_LE(s.reported_at.size(), 1u);
  }
}

// A source stalled with the server catches up after it: what the server held when it
// answered is not all that comes. Data that then comes faster than real time pays the
// gap back, so a span delivered after all is never silence as well.
TEST(GapWatch, ASourceCatchingUpAfterTheAnswerPaysTheGapBack) {
  struct Case {
    const char* label;
    double delivered;  // the share of the stalled span the source delivers afterwards
  };
  const std::vector<Case> cases = {{"all of it", 1.0}, {"half of it", 0.5}, {"none of it", 0.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Script s;
    s.stall_then_read();
    ASSERT_TRUE(s.watch.wants_backlog());
    s.now += 2'000;
    s.watch.backlog(0);  // nothing held when it answered
    // The source delivers its part of the stalled span at five times real time, on top
    // of what real time brings meanwhile.
    const double stalled = 3.012 * kRate - 480;
    double owed = c.delivered * stalled;
    while (owed > 0) {
      s.now += 2'000;
      s.read(480);
      owed -= 480 - 96;
    }
    s.steady(1000);
    EXPECT_NEAR(static_cast<double>(s.gaps), (1.0 - c.delivered) * stalled, 2 * 480.0);
    EXPECT_LE(s.reported_at.size(), 1u);
  }
}

// A server stalled with its source (stopped, then resumed) answers the question while
// the source is still catching up: it holds little of the span then, and the rest
// comes as a burst of whole reads microseconds apart. Every frame of that burst pays
// the gap back, the read that follows the backlog included, so a span delivered in
// full leaves no silence at all, and a span partly lost leaves just that.
TEST(GapWatch, AStalledServersBurstPaysTheWholeGapBack) {
  struct Case {
    const char* label;
    uint32_t rate;
    uint64_t held_ms;        // what the server says it holds when it answers
    uint64_t burst_step_us;  // between the reads of the burst
    uint64_t lost_ms;        // of the stalled span, never delivered
  };
  const std::vector<Case> cases = {
      {"44.1 kHz, 0.44 s held, the rest read at once", 44100, 440, 15, 0},
      {"48 kHz, nothing held, the rest read at once", 48000, 0, 15, 0},
      {"48 kHz, 1 s held, a busy client reads the rest at five times real time", 48000, 1000, 2'000, 0},
      {"44.1 kHz, 0.44 s held, 300 ms of the span lost", 44100, 440, 15, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Script s;
    s.watch = GapWatch(c.rate);
    const uint64_t piece = c.rate / 100;  // a 10 ms read
    s.steady(1000, piece);
    CatchUp source{s, c.rate, s.now, c.lost_ms * c.rate / 1000, piece, c.burst_step_us};
    s.silent(3000);
    source.read();
    source.read();
    ASSERT_TRUE(s.watch.wants_backlog());
    s.now += 100;
    s.watch.backlog(c.held_ms * c.rate / 1000);
    source.rest();
    s.steady(1000, piece);
    if (c.lost_ms == 0) {
      EXPECT_EQ(s.gaps, 0u);
      EXPECT_TRUE(s.reported_at.empty());
    } else {
      EXPECT_NEAR(static_cast<double>(s.gaps), static_cast<double>(c.lost_ms * c.rate / 1000), piece);
      EXPECT_EQ(s.reported_at.size(), 1u);
    }
  }
}

// After a stall the balance is where real time puts it again, once the backlog and the
// catch-up have come: the frames the server's answer said were still coming, and those
// that paid a set-aside gap back, count once. A later gap is then silence of its whole
// length, not up to the balance's floor short of it.
TEST(GapWatch, AfterAStallTheBalanceIsBackOnRealTime) {
  struct Case {
    const char* label;
    double held;             // of what is still to come when the server answers, the share it holds
    uint64_t lost_ms;        // of the stalled span, never delivered
    uint64_t burst_step_us;  // between the reads after the answer
  };
  const std::vector<Case> cases = {
      {"all of it held, read at once", 1.0, 0, 15},
      {"all of it held, read at five times real time", 1.0, 0, 2'000},
      {"half of it held, the source catches up the rest", 0.5, 0, 15},
      {"nothing held, the source catches up all of it", 0.0, 0, 15},
      {"all that comes held, 1 s of the span lost", 1.0, 1000, 15},
      {"half held, 1 s lost, read at five times real time", 0.5, 1000, 2'000},
      {"nothing comes (a source that stopped)", 0.0, 3000, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Script s;
    s.steady(1000);
    CatchUp source{s, kRate, s.now, c.lost_ms * kRate / 1000, 480, c.burst_step_us};
    s.silent(3000);
    source.read();
    source.read();
    ASSERT_TRUE(s.watch.wants_backlog());
    s.now += 100;
    s.watch.backlog(static_cast<uint64_t>(c.held * static_cast<double>(source.owed())));
    source.rest();
    s.steady(1000);
    EXPECT_NEAR(static_cast<double>(s.gaps), static_cast<double>(c.lost_ms * kRate / 1000), 480.0);
    EXPECT_NEAR(static_cast<double>(s.watch.balance_us()), 0.0, 10'000.0) << "after the catch-up";

    // A real gap later is silence of its length.
    const uint64_t before = s.gaps;
    s.silent(500);
    s.steady(1000);
    EXPECT_NEAR(static_cast<double>(s.gaps - before), 0.5 * kRate, 480.0) << "the later gap";
    EXPECT_NEAR(static_cast<double>(s.watch.balance_us()), 0.0, 10'000.0) << "after the later gap";
  }
}

// The server's count can promise more than comes. The watch takes the data that comes
// first as that backlog, and waits for the rest at most as long as the backlog could
// take to come; what never came is then a gap of its length, and the balance is back
// on real time.
TEST(GapWatch, ABacklogThatNeverAllComesStillBecomesAGap) {
  struct Case {
    const char* label;
    std::function<void(Script&)> after;  // the 1 s of the counted 3 s that comes
    uint64_t gap_frames;
  };
  const std::vector<Case> cases = {
      {"the stream goes on at once", [](Script& s) { s.steady(4000); }, 2 * kRate},
      {"the source stops for 4 s",
       [](Script& s) {
         s.silent(4000);
         s.steady(1000);
       },
       6 * kRate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Script s;
    s.stall_then_read();
    ASSERT_TRUE(s.watch.wants_backlog());
    s.now += 2'000;
    s.watch.backlog(3 * kRate);
    s.burst(kRate);
    c.after(s);
    EXPECT_NEAR(static_cast<double>(s.gaps), static_cast<double>(c.gap_frames), 2 * 480.0);
    EXPECT_NEAR(static_cast<double>(s.watch.balance_us()), 0.0, 10'000.0);
  }
}

// A suspension the server announces is its span at once, when it resumes; data from
// before it that arrives late, and the reads after it, add nothing.
TEST(GapWatch, ASuspensionIsItsSpan) {
  Script s;
  s.steady(1000);
  s.now += 5'000;
  s.watch.suspended(s.now);
  s.now += 2'000;
  s.read(480);  // captured before the suspension
  s.now += 3'000'000;
  EXPECT_NEAR(static_cast<double>(s.watch.resumed(s.now)), 3'002'000.0 * kRate / 1e6, 1.0);
  EXPECT_EQ(s.watch.resumed(s.now + 10), 0u) << "once";
  s.steady(2000);
  EXPECT_EQ(s.gaps, 0u);

  // Suspended before anything was read: the stream starts when data comes.
  Script early;
  early.watch.suspended(early.now);
  early.now += 3'000'000;
  EXPECT_EQ(early.watch.resumed(early.now), 0u);
  early.steady(1000);
  EXPECT_EQ(early.gaps, 0u);
}

}  // namespace
}  // namespace vr::audio::pulse
