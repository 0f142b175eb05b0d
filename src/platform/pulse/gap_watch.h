#pragma once
// Notices spans that a record stream never delivered, from the monotonic clock: a
// suspension the server announces, and a sudden shortfall of samples against the time
// between reads (a source that stops without being suspended, or a program that was
// stopped for longer than the server could hold its data). Each such span becomes
// frames of silence that the caller puts ahead of the read's data, so the track keeps
// wall time.
//
// The rule is for gaps, not drift: the shortfall is a running balance of the time
// between reads less the audio that arrived in it, which slowly leaks away (a device
// clock a little slower than the monotonic one never adds up to a gap), and data that
// comes late but in full (the backlog of a stall) pays it back. A shortfall counts only
// when it exceeds the threshold. The server then tells how much it holds that has not
// arrived yet: the shortfall less that never came, and it is placed once that backlog
// has arrived (the server drops what comes after its buffer is full) and the data comes
// at its own pace; what comes faster than real time before that (a source stalled with
// the server, catching up) pays it back, every frame after the backlog against all the
// time since the shortfall was measured, and what is left unpaid below the threshold
// stays in the balance. The backlog the server counted leaves the balance with its
// answer and is not counted again as it comes; until it and any catch-up after it have
// come, no new shortfall stands and the balance has no floor, so that afterwards it is
// where real time puts it (a later gap is its whole length). The rest of a count that
// does not all come is waited for no longer than its own length and the settling time,
// and then goes back into the balance. Without that
// answer, a shortfall counts once the data comes at its own pace again (no faster than
// twice real time over a short window), or at the latest after the settling time, and
// is placed at that moment.
//
// A shortfall below the threshold is jitter while it comes and goes: the reads of a
// source that delivers in bursts run behind and catch up again. One that stays, at
// every read for a while, is a short span that never came (a source that paused for a
// moment without being suspended): its least value over that while is a gap too, or
// everything after it would sit early by as much for the rest of the recording.
#include <cstdint>

namespace vr::audio::pulse {

struct GapRule {
  // A shortfall below this is jitter (µs).
  uint64_t threshold_us = 200'000;
  // The window over which the data's pace is judged (µs).
  uint64_t pace_window_us = 80'000;
  // How long a shortfall stands at most before it counts (µs).
  uint64_t settle_us = 400'000;
  // The share of elapsed time by which the balance leaks back towards zero (of a long
  // span that brought little audio, over the settling time only).
  double leak = 0.01;
  // How far the balance may run ahead (more audio than time) (µs).
  uint64_t ahead_us = 100'000;
  // A shortfall below the threshold that stands at least this high (µs) at every read
  // for `linger_us` never came either.
  uint64_t linger_threshold_us = 50'000;
  uint64_t linger_us = 400'000;
};

class GapWatch {
 public:
  explicit GapWatch(uint32_t sample_rate, GapRule rule = {});

  // A read at `now_us` (monotonic), with `frames` more arrived since the last one.
  // Returns the frames of silence that stand for a span that never came (0 mostly).
  // The first read starts the watch: how the stream starts is its owner's to place.
  uint64_t on_read(uint64_t now_us, uint64_t frames);
  // The server suspended the stream's device at `now_us`.
  void suspended(uint64_t now_us);
  // It resumed at `now_us`: the frames of silence for the suspended span (0 when it
  // was not suspended, or the span was already accounted for).
  uint64_t resumed(uint64_t now_us);

  // True once for each shortfall: the caller asks the server how much of the stream it
  // holds that has not arrived yet, and hands the answer to backlog().
  bool wants_backlog();
  // The server's answer: `frames` written that have not arrived yet. What the answer
  // does not cover is a gap, returned by the read that comes after those frames.
  void backlog(uint64_t frames);

  // The running balance (µs): the time between reads less the audio in them and the
  // silence placed for it; above zero a shortfall, below it audio ahead of time.
  int64_t balance_us() const;

 private:
  uint64_t frames_of(double seconds) const;
  double floor_s() const;
  uint64_t uncounted(uint64_t frames);
  uint64_t on_arrival(uint64_t now_us, uint64_t frames);
  uint64_t lingered(uint64_t now_us);
  uint64_t release_placed(uint64_t now_us, uint64_t frames);

  uint32_t rate_;
  GapRule rule_;
  bool started_ = false;
  uint64_t last_us_ = 0;
  double balance_s_ = 0.0;  // time between reads less the audio in them
  bool pending_ = false;
  uint64_t pending_since_us_ = 0;
  uint64_t window_since_us_ = 0;  // the pace window, while a shortfall is pending
  uint64_t window_frames_ = 0;
  bool asked_ = false;     // the server was asked about the pending shortfall
  bool answered_ = false;  // and answered
  uint64_t arrived_ = 0;   // frames arrived since the start
  bool settling_ = false;  // the answer's backlog and catch-up are coming
  uint64_t counted_coming_ = 0;  // of the answer's backlog, frames out of the balance before they came
  uint64_t backlog_due_us_ = 0;  // by when the backlog has come at the latest
  uint64_t placed_frames_ = 0;  // a gap waiting for its backlog to arrive
  uint64_t placed_after_ = 0;   // the arrived count after which it goes (the backlog's end)
  uint64_t placed_window_since_us_ = 0;  // the pace window after it, once begun (0: not yet)
  uint64_t placed_window_frames_ = 0;
  uint64_t placed_since_us_ = 0;  // the read the gap's balance was taken at
  uint64_t placed_got_ = 0;  // frames that came after the backlog
  uint64_t suspended_at_us_ = 0;  // 0: not suspended
  bool lingering_ = false;  // a shortfall below the threshold has stood since linger_since_us_
  uint64_t linger_since_us_ = 0;
  double linger_low_s_ = 0.0;  // its least value since then
};

}  // namespace vr::audio::pulse
