#include "platform/pulse/gap_watch.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace vr::audio::pulse {

GapWatch::GapWatch(uint32_t sample_rate, GapRule rule) : rate_(sample_rate == 0 ? 1 : sample_rate), rule_(rule) {}

uint64_t GapWatch::frames_of(double seconds) const {
  return seconds <= 0.0 ? 0 : static_cast<uint64_t>(std::llround(seconds * rate_));
}

double GapWatch::floor_s() const {
  // While an answer's backlog and catch-up come, the data that pays a set-aside gap
  // back runs the balance below the floor: release_placed gives back what it paid, and
  // only then does the floor hold again.
  return settling_ ? -std::numeric_limits<double>::infinity() : -static_cast<double>(rule_.ahead_us) / 1e6;
}

uint64_t GapWatch::uncounted(uint64_t frames) {
  // The backlog the server's answer counted is out of the balance already.
  const uint64_t counted = std::min(frames, counted_coming_);
  counted_coming_ -= counted;
  return frames - counted;
}

uint64_t GapWatch::on_read(uint64_t now_us, uint64_t frames) {
  const uint64_t before = arrived_;
  arrived_ += frames;
  uint64_t gap = 0;
  if (settling_) {
    if (before < placed_after_ && now_us >= backlog_due_us_) {
      // Later than the backlog could take to come: the rest of the server's count is
      // not coming as a backlog. It goes back into the balance, and what comes from
      // now on is the stream's own.
      balance_s_ += static_cast<double>(std::exchange(counted_coming_, 0)) / rate_;
      placed_after_ = before;
    }
    // Every frame past the backlog counts towards paying the gap back, the part of
    // the read that completes the backlog and the read that opens the pace window
    // included: all of it came after the balance the gap was taken from.
    if (arrived_ > placed_after_) placed_got_ += arrived_ - std::max(before, placed_after_);
    if (before >= placed_after_) gap = release_placed(now_us, frames);
  }
  return gap + on_arrival(now_us, frames);
}

uint64_t GapWatch::release_placed(uint64_t now_us, uint64_t frames) {
  // The server's count covers only what it held when it answered: a source that was
  // stalled with it may still be catching up, delivering the span after all. The gap
  // goes in once the data comes at its own pace; what came after the backlog beyond
  // the time since the balance was taken pays it back.
  if (placed_window_since_us_ == 0) {
    placed_window_since_us_ = std::max<uint64_t>(now_us, 1);
    placed_window_frames_ = 0;
    return 0;
  }
  placed_window_frames_ += frames;
  const uint64_t window = now_us > placed_window_since_us_ ? now_us - placed_window_since_us_ : 0;
  if (window < rule_.pace_window_us) return 0;
  const double due = static_cast<double>(window) / 1e6 * rate_;
  const double got = static_cast<double>(placed_window_frames_);
  placed_window_since_us_ = now_us;
  placed_window_frames_ = 0;
  if (got > 2.0 * due) return 0;  // still catching up
  const double since = now_us > placed_since_us_ ? static_cast<double>(now_us - placed_since_us_) / 1e6 : 0.0;
  const double ahead = static_cast<double>(std::exchange(placed_got_, 0)) / rate_ - since;
  const double gap = static_cast<double>(std::exchange(placed_frames_, 0)) / rate_;
  placed_window_since_us_ = 0;
  settling_ = false;
  // The frames that paid the gap back went against the balance too as they came: what
  // they paid goes back into it (the read's own arrival applies the floor again).
  const double paid = std::clamp(ahead, 0.0, gap);
  balance_s_ += paid;
  const double left = gap - paid;
  if (left <= 0.0) return 0;
  // What the catch-up left unpaid is a shortfall like any other: below the threshold
  // it is jitter (the balance and the reads' timing are each good to about a read),
  // and it stays in the balance.
  if (left < static_cast<double>(rule_.threshold_us) / 1e6) {
    balance_s_ += left;
    return 0;
  }
  return frames_of(left);
}

uint64_t GapWatch::on_arrival(uint64_t now_us, uint64_t frames) {
  // A lingering shortfall is watched only while nothing else accounts for the balance.
  if (suspended_at_us_ != 0 || settling_ || pending_) lingering_ = false;
  if (suspended_at_us_ != 0) {
    // What the device captured before it was suspended may still come in; the time
    // is accounted for when it resumes.
    balance_s_ = std::max(balance_s_ - static_cast<double>(uncounted(frames)) / rate_, floor_s());
    return 0;
  }
  if (!started_) {
    started_ = true;
    last_us_ = now_us;
    return 0;
  }
  const double elapsed = now_us > last_us_ ? static_cast<double>(now_us - last_us_) / 1e6 : 0.0;
  last_us_ = std::max(last_us_, now_us);
  const double audio = static_cast<double>(uncounted(frames)) / rate_;
  // The leak is for a slow device clock, which falls behind a little with all it
  // delivers: a long span that brought next to nothing (a source that stopped) is no
  // drift, and takes no more of a shortfall that stood before it than the settling
  // time's share. (No leak while an answer settles: the balance is an exact count then.)
  if (balance_s_ > 0.0 && !settling_) {
    const double drifting = std::min(elapsed, std::max(static_cast<double>(rule_.settle_us) / 1e6, 2.0 * audio));
    balance_s_ = std::max(0.0, balance_s_ - drifting * rule_.leak);
  }
  balance_s_ += elapsed - audio;
  balance_s_ = std::max(balance_s_, floor_s());
  // No shortfall stands while an answer's backlog and catch-up are still coming: the
  // balance is settled once the data comes at its own pace again.
  if (settling_) return 0;

  const double threshold = static_cast<double>(rule_.threshold_us) / 1e6;
  if (!pending_) {
    if (balance_s_ < threshold) return lingered(now_us);
    lingering_ = false;
    pending_ = true;
    pending_since_us_ = window_since_us_ = now_us;
    window_frames_ = 0;
    asked_ = answered_ = false;
    return 0;
  }
  // Data at its own pace again: whatever backlog there was has come (judged only while
  // the server's answer is not awaited).
  window_frames_ += frames;
  bool paced = false;
  if (const uint64_t window = now_us - window_since_us_; window >= rule_.pace_window_us && !asked_) {
    paced = static_cast<double>(window_frames_) <= 2.0 * static_cast<double>(window) / 1e6 * rate_;
    window_since_us_ = now_us;
    window_frames_ = 0;
  }
  if (!paced && now_us - pending_since_us_ < rule_.settle_us) return 0;
  pending_ = false;
  if (balance_s_ < threshold) return 0;  // the backlog paid it back
  const double gap = balance_s_;
  balance_s_ = 0.0;
  return frames_of(gap);
}

uint64_t GapWatch::lingered(uint64_t now_us) {
  if (balance_s_ < static_cast<double>(rule_.linger_threshold_us) / 1e6) {
    lingering_ = false;
    return 0;
  }
  if (!lingering_) {
    lingering_ = true;
    linger_since_us_ = now_us;
    linger_low_s_ = balance_s_;
    return 0;
  }
  linger_low_s_ = std::min(linger_low_s_, balance_s_);
  if (now_us < linger_since_us_ + rule_.linger_us) return 0;
  // It stood through reads that came and went, longer than a burst's catching up takes.
  // (A source that runs behind for longer still and then catches up cannot be told from
  // one that paused, read by read: the wait is the trade between the two.) Its least
  // value is the span that never came; the rest stays in the balance.
  lingering_ = false;
  balance_s_ -= linger_low_s_;
  return frames_of(linger_low_s_);
}

bool GapWatch::wants_backlog() {
  if (!pending_ || asked_) return false;
  asked_ = true;
  return true;
}

void GapWatch::backlog(uint64_t frames) {
  if (!pending_ || !asked_ || answered_) return;
  answered_ = true;
  pending_ = false;
  const double coming = static_cast<double>(frames) / rate_;
  double gap = balance_s_ - coming;
  if (gap < static_cast<double>(rule_.threshold_us) / 1e6) gap = 0.0;
  // What is still coming pays the rest of the balance back: it goes out of the balance
  // now, and is not counted again when it comes.
  balance_s_ -= gap + coming;
  counted_coming_ = frames;
  // Until the backlog and whatever the source catches up with after it have come, the
  // balance runs free (release_placed settles it).
  settling_ = true;
  placed_frames_ = frames_of(gap);
  placed_after_ = arrived_ + frames;
  backlog_due_us_ = last_us_ + static_cast<uint64_t>(coming * 1e6) + rule_.settle_us;
  placed_window_since_us_ = 0;
  placed_since_us_ = last_us_;
  placed_got_ = 0;
}

int64_t GapWatch::balance_us() const { return std::llround(balance_s_ * 1e6); }

void GapWatch::suspended(uint64_t now_us) {
  if (suspended_at_us_ == 0) suspended_at_us_ = std::max<uint64_t>(now_us, 1);
}

uint64_t GapWatch::resumed(uint64_t now_us) {
  if (suspended_at_us_ == 0) return 0;
  const uint64_t from = std::exchange(suspended_at_us_, 0);
  if (!started_) return 0;  // nothing was read before: the stream starts when data comes
  // The time before the suspension goes into the balance as any other; the suspended
  // span itself is silence now, and the balance goes on from here.
  if (from > last_us_) balance_s_ += static_cast<double>(from - last_us_) / 1e6;
  last_us_ = std::max(last_us_, now_us);
  pending_ = false;
  lingering_ = false;
  return now_us > from ? frames_of(static_cast<double>(now_us - from) / 1e6) : 0;
}

}  // namespace vr::audio::pulse
