#include "platform/pulse/pulse_host.h"

#include <algorithm>

#include <pulse/pulseaudio.h>

#include <array>
#include <atomic>
#include <limits>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "platform/pulse/connection.h"
#include "platform/pulse/gap_watch.h"

namespace vr::audio::pulse {

namespace {

// A started stream's first data waits at most this long for a timing answer that
// places it (see on_timing); after that it goes on placed by the stream's latency.
constexpr auto kOriginWait = std::chrono::milliseconds(250);

// How soon data left with the server for want of room is read again, when no read
// comes first (µs).
constexpr pa_usec_t kRetryUs = 20'000;

// A started stream whose source went away is opened again on the source of that name
// for the host's reopen window, a try every kReopenStepUs (µs): a device that drops off
// and comes straight back (a loose plug, a hub resetting, a headset reconnecting) goes
// on in the same recording, with silence for the span it was away.
constexpr pa_usec_t kReopenStepUs = 100'000;

// The format a source is offered in. The server converts between sample formats, so a
// source in any format other than 16-bit integer is read as F32, the one other format
// the program takes.
SampleFormat offered_format(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW:
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE: return SampleFormat::I16;
    default: return SampleFormat::F32;
  }
}

}  // namespace

// One connection to the server, with the source queries of the device layer.
struct PulseHost::Connection : PaConnection {
  // Every source that is not the monitor of a sink (lock held by the caller).
  Result<std::vector<SourceDescription>> sources() {
    struct Query {
      pa_threaded_mainloop* ml;
      std::vector<SourceDescription> out;
      bool done = false;
      bool failed = false;
    } q{mainloop, {}};
    pa_operation* op = pa_context_get_source_info_list(
        context,
        [](pa_context*, const pa_source_info* i, int eol, void* ud) {
          auto* q = static_cast<Query*>(ud);
          if (eol != 0) {
            q->failed = eol < 0;
            q->done = true;
            pa_threaded_mainloop_signal(q->ml, 0);
            return;
          }
          if (i->monitor_of_sink != PA_INVALID_INDEX) return;
          SourceDescription d;
          d.name = i->name ? i->name : "";
          d.description = i->description ? i->description : d.name;
          d.index = i->index;
          d.channels = i->sample_spec.channels;
          d.rate = i->sample_spec.rate;
          d.format = offered_format(i->sample_spec.format);
          for (uint8_t c = 0; c < i->channel_map.channels; ++c) d.positions.push_back(i->channel_map.map[c]);
          q->out.push_back(std::move(d));
        },
        &q);
    if (!finish(op, q.done) || q.failed) return err("PulseAudio: cannot list sources: " + last_error());
    return std::move(q.out);
  }

  Result<std::string> default_source() {
    auto d = defaults();
    if (!d) return err(d.error());
    return std::move(d->source);
  }
};

namespace {

// One record stream. Lives on the heap as the pa_stream's userdata.
class PulseInputStream final : public InputStream {
 public:
  PulseInputStream(std::shared_ptr<PulseHost::Connection> conn, StreamConfig config, DataCallback on_data,
                   ErrorCallback on_error, std::chrono::milliseconds reopen_window)
      : reopen_window_us_(static_cast<pa_usec_t>(reopen_window.count()) * PA_USEC_PER_MSEC),
        conn_(std::move(conn)),
        config_(config),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)),
        gaps_(config.sample_rate) {
    frame_bytes_ = (config_.format == SampleFormat::F32 ? sizeof(float) : sizeof(int16_t)) * config_.channels;
    carry_ = FrameCarry(frame_bytes_);
    spec_.format = config_.format == SampleFormat::F32 ? PA_SAMPLE_FLOAT32NE : PA_SAMPLE_S16NE;
    spec_.rate = config_.sample_rate;
    spec_.channels = static_cast<uint8_t>(config_.channels);
  }

  ~PulseInputStream() override {
    Locked l(conn_->mainloop);
    cancel_operation(timing_);
    if (retry_) pa_threaded_mainloop_get_api(conn_->mainloop)->time_free(retry_);
    if (reopen_) pa_threaded_mainloop_get_api(conn_->mainloop)->time_free(reopen_);
    PaConnection::release_stream(stream_);
  }

  Status connect(const SourceDescription& source) {
    if (!pa_sample_spec_valid(&spec_)) return err("invalid sample format");
    // Room for a second of audio, so the read path does not allocate.
    const size_t second = static_cast<size_t>(spec_.rate) * config_.channels;
    if (config_.format == SampleFormat::F32) {
      samples_f32_.reserve(second);
    } else {
      samples_i16_.reserve(second);
    }

    // The source's own positions, so that every channel reaches the stream as it is;
    // for a stream in another channel count, the default positions extended to it
    // (the library's own default has none for 7 channels and more).
    map_ = pa_channel_map{};
    if (source.positions.size() == spec_.channels) {
      map_.channels = spec_.channels;
      for (uint8_t c = 0; c < spec_.channels; ++c) map_.map[c] = static_cast<pa_channel_position_t>(source.positions[c]);
    }
    if (!pa_channel_map_valid(&map_)) pa_channel_map_init_extend(&map_, spec_.channels, PA_CHANNEL_MAP_DEFAULT);
    source_name_ = source.name;
    std::memset(&attr_, 0xff, sizeof attr_);  // (uint32_t)-1: the server's choice
    attr_.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10 * PA_USEC_PER_MSEC, &spec_));

    Locked l(conn_->mainloop);
    if (auto s = make_stream(); !s) return s;
    if (auto s = conn_->connect_record(stream_, source_name_, attr_, kRecordStreamFlags); !s) return s;
    ready_ = true;
    return {};
  }

  Status start() override {
    Locked l(conn_->mainloop);
    if (auto s = conn_->cork(stream_, false); !s) return s;
    started_ = true;
    return {};
  }

  void set_room(RoomCallback room) override {
    Locked l(conn_->mainloop);
    room_ = std::move(room);
  }

 private:
  // A new record stream (lock held) in the stream's format, with its callbacks.
  Status make_stream() {
    stream_ = pa_stream_new(conn_->context, "Microphone", &spec_, &map_);
    if (!stream_) return err("cannot create a stream: " + conn_->last_error());
    pa_stream_set_state_callback(stream_, &PulseInputStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseInputStream::on_read, this);
    pa_stream_set_moved_callback(stream_, &PulseInputStream::on_moved, this);
    pa_stream_set_suspended_callback(stream_, &PulseInputStream::on_suspended, this);
    pa_stream_set_latency_update_callback(stream_, &PulseInputStream::on_timing, this);
    return {};
  }

  static void on_state(pa_stream* s, void* ud) {
    auto* self = static_cast<PulseInputStream*>(ud);
    pa_threaded_mainloop_signal(self->conn_->mainloop, 0);
    if (s != self->stream_) return;
    const pa_stream_state_t st = pa_stream_get_state(s);
    if (self->lost_at_ != 0) {
      if (st == PA_STREAM_READY) return self->reopened();
      if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) return self->reopen_later();
      return;
    }
    if (self->ready_ && (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED)) {
      const std::string text = "the input device is no longer available (" +
                               std::string(pa_strerror(pa_context_errno(self->conn_->context))) + ")";
      // A recording whose source went away while the server is still there waits a
      // moment for a source of that name to come back; anything else ends it.
      if (self->started_ && !self->error_reported_ &&
          pa_context_get_state(self->conn_->context) == PA_CONTEXT_READY) {
        return self->lose(text);
      }
      self->report(text);
    }
  }

  // The source went away: what was read goes on, the span it stays away becomes
  // silence (as for a suspension), and the stream is opened again shortly.
  void lose(const std::string& text) {
    lost_text_ = text;
    lost_at_ = std::max<pa_usec_t>(pa_rtclock_now(), 1);
    cancel_operation(timing_);
    // What had arrived but still waited for the callback's room goes with the stream:
    // silence of its length takes its place (the gap watch counted it as audio).
    const uint64_t unread = arrived_frames_ * frame_bytes_;
    const uint64_t read = consumed_bytes_ - carry_.held();
    if (unread > read) place_silence(static_cast<size_t>(unread - read), consumed_bytes_);
    place_due_silence();
    flush();
    carry_.clear();
    gaps_.suspended(lost_at_);
    // Where the stream's data ends on the clock (what had arrived included), to measure
    // the span it is away by the streams' own timing once the new one has its origin.
    // A stream that went again before it delivered anything keeps the earlier end and
    // the silence placed since.
    if (origin_) {
      const uint64_t frames = std::max<uint64_t>(arrived_frames_, consumed_bytes_ / frame_bytes_);
      data_end_ = frame_captured_at(*origin_, frames, config_.sample_rate);
      away_frames_ = 0;
    } else if (consumed_bytes_ != 0 || arrived_frames_ != 0) {
      data_end_.reset();
    }
    reopen_later();
  }

  void reopen_later() {
    if (!error_reported_) arm(reopen_, kReopenStepUs, &PulseInputStream::on_reopen);
  }

  // Sets `event` to fire `cb` in `after` µs, made on first use.
  void arm(pa_time_event*& event, pa_usec_t after, pa_time_event_cb_t cb) {
    const pa_usec_t when = pa_rtclock_now() + after;
    if (event) {
      pa_context_rttime_restart(conn_->context, event, when);
      return;
    }
    event = pa_context_rttime_new(conn_->context, when, cb, this);
  }

  static void on_reopen(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* ud) {
    auto* self = static_cast<PulseInputStream*>(ud);
    if (self->lost_at_ == 0 || self->error_reported_) return;
    PaConnection::release_stream(self->stream_);
    if (pa_rtclock_now() - self->lost_at_ > self->reopen_window_us_ ||
        pa_context_get_state(self->conn_->context) != PA_CONTEXT_READY) {
      return self->report(self->lost_text_);
    }
    // Opened running: the recording was started before its source went away.
    const auto flags = static_cast<pa_stream_flags_t>(kRecordStreamFlags & ~PA_STREAM_START_CORKED);
    if (!self->make_stream() ||
        pa_stream_connect_record(self->stream_, self->source_name_.c_str(), &self->attr_, flags) < 0) {
      PaConnection::release_stream(self->stream_);
      return self->reopen_later();
    }
  }

  // The source is back: the stream starts over (its bytes, its origin), after silence
  // for the span it was away and whatever silence was still waiting for its place.
  void reopened() {
    const pa_usec_t now = pa_rtclock_now();
    lost_at_ = 0;
    consumed_bytes_ = 0;
    arrived_frames_ = 0;
    origin_.reset();
    origin_asked_ = false;
    holding_ = false;
    first_data_at_ = MonoInstant{};
    for (size_t i = 0; i < silences_count_; ++i) silences_[i].at = 0;
    place_silence(static_cast<size_t>(gaps_.resumed(now)) * frame_bytes_, 0);
    // Until its first data is placed by its origin, the new stream's start is measured
    // by that (place_rest_of_absence), not by the gap watch.
    if (data_end_) gaps_.suspended(now);
  }

  // The first origin of a stream opened again: the span from the end of the earlier
  // stream's data to this one's byte 0, less the silence already placed since (for the
  // span up to when the stream was ready, and for a suspension after), is silence too.
  // A server that starts a new stream's data some time after it is ready (PipeWire
  // links it first) would otherwise leave the rest of the track early by that much at
  // every return.
  void place_rest_of_absence(MonoInstant origin) {
    const std::optional<MonoInstant> end = end_absence();
    const uint64_t placed = away_frames_;
    if (!end || consumed_bytes_ != 0 || origin <= *end) return;
    const auto away_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(origin - *end).count();
    const uint64_t away =
        static_cast<uint64_t>(static_cast<unsigned __int128>(away_ns) * config_.sample_rate / 1'000'000'000);
    if (away > placed) place_silence(static_cast<size_t>(away - placed) * frame_bytes_, 0);
  }

  // The gap watch takes the stream over from the measure of its absence.
  std::optional<MonoInstant> end_absence() {
    const std::optional<MonoInstant> end = std::exchange(data_end_, std::nullopt);
    if (end) gaps_.resumed(pa_rtclock_now());
    return end;
  }

  // A source suspended while we record delivers nothing until it resumes: that span
  // becomes silence of its length (capped as a hole), so the track keeps wall time.
  static void on_suspended(pa_stream* s, void* ud) {
    auto* self = static_cast<PulseInputStream*>(ud);
    if (!self->started_ || self->error_reported_) return;
    if (pa_stream_is_suspended(s) == 1) return self->gaps_.suspended(pa_rtclock_now());
    // After whatever arrived before, some of which may still wait with the server.
    const size_t readable = pa_stream_readable_size(s);
    const uint64_t at = self->consumed_bytes_ + (readable == static_cast<size_t>(-1) ? 0 : readable);
    self->place_silence(self->gaps_.resumed(pa_rtclock_now()) * self->frame_bytes_, at);
    if (!self->hold_for_origin(s)) self->drain(s);
  }

  // Every timing answer of the running stream, the library's own updates included:
  // one measured after the server wrote some of the stream ties its bytes to the
  // clock (record_stream_origin). The newest one places what comes next, so that a
  // span the source did not deliver (suspended) is not counted as audio. Data held
  // for the first one goes on now.
  static void on_timing(pa_stream* s, void* ud) {
    auto* self = static_cast<PulseInputStream*>(ud);
    self->origin_asked_ = false;
    if (!self->started_) return;
    auto origin = record_stream_origin(s, self->frame_bytes_, self->config_.sample_rate);
    if (!origin) return;
    const bool first = !self->origin_;
    self->origin_ = origin;
    if (first) self->place_rest_of_absence(*origin);
    if (first && self->holding_) on_read(s, 0, self);
  }

  // Until the stream has an origin its first data stays with the server (for at most
  // kOriginWait after it came): a block placed by the library's extrapolated latency
  // would start the recording early by up to a period, and by as long as the source
  // delivered nothing after the start (the library's clock runs on meanwhile). The
  // server is asked once for timing, now that it has written some of the stream.
  bool hold_for_origin(pa_stream* s) {
    if (origin_ || !started_) {
      holding_ = false;
      return false;
    }
    const auto now = std::chrono::steady_clock::now();
    const size_t readable = pa_stream_readable_size(s);
    if (first_data_at_ == MonoInstant{} && readable != 0 && readable != static_cast<size_t>(-1)) first_data_at_ = now;
    if (first_data_at_ != MonoInstant{} && now - first_data_at_ >= kOriginWait) {
      end_absence();
      holding_ = false;
      return false;
    }
    holding_ = true;
    if (!origin_asked_) {
      if (pa_operation* op = pa_stream_update_timing_info(s, nullptr, nullptr)) {
        pa_operation_unref(op);
        origin_asked_ = true;
      }
    }
    return true;
  }

  static void on_moved(pa_stream*, void* ud) {
    // Never expected with DONT_MOVE; a stream on another device is not ours.
    static_cast<PulseInputStream*>(ud)->report("the stream was moved to another device");
  }

  void report(const std::string& text) {
    if (error_reported_) return;
    error_reported_ = true;
    if (on_error_) on_error_(text);
  }

  // Hands the whole data of each read on as one block (a read can come in many small
  // pieces), with silence in place of any span that never came (see GapWatch).
  static void on_read(pa_stream* s, size_t, void* ud) {
    auto* self = static_cast<PulseInputStream*>(ud);
    if (self->hold_for_origin(s)) return;
    const size_t readable = pa_stream_readable_size(s);
    if (readable != static_cast<size_t>(-1) && self->started_) {
      const uint64_t before = self->arrived_frames_;
      const uint64_t arrived = (self->consumed_bytes_ + readable) / std::max<size_t>(self->frame_bytes_, 1);
      const uint64_t frames = arrived > before ? arrived - before : 0;
      self->arrived_frames_ = std::max(before, arrived);
      // The span goes ahead of what arrived with this read, after what arrived before
      // it (which may still wait with the server while the callback had no room).
      const uint64_t gap = self->gaps_.on_read(pa_rtclock_now(), frames);
      if (gap > 0) self->place_silence(gap * self->frame_bytes_, before * self->frame_bytes_);
      if (self->gaps_.wants_backlog() && !self->timing_) {
        self->timing_ = ask_backlog(s, &PulseInputStream::on_backlog, self);
      }
    }
    self->drain(s);
  }

  // Reads what the server has for the stream, in order, as far as the callback has room
  // for it; the rest waits with the server (which holds up to its own limit, past which
  // the gap watch finds the span that never came) and is read on a later read, or on a
  // retry soon when none comes.
  void drain(pa_stream* s) {
    for (;;) {
      if (!place_due_silence()) return retry_soon();
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0) {
        flush();
        report("cannot read from the stream: " + std::string(pa_strerror(pa_context_errno(conn_->context))));
        return;
      }
      if (bytes == 0) break;  // nothing more for now
      if (data == nullptr) {
        // A hole: the server has nothing for this span. A partial frame before it is
        // meaningless now; the span itself becomes silence, so the track keeps time.
        flush();
        carry_.clear();
        place_silence(bytes, consumed_bytes_);
      } else if (!error_reported_) {
        if (!fits(bytes)) {
          flush();
          return retry_soon();
        }
        gather(s, static_cast<const uint8_t*>(data), bytes);
      }
      consumed_bytes_ += bytes;
      pa_stream_drop(s);
    }
    flush();
  }

  // The callback's room, in frames (unbounded without a room callback).
  uint64_t room() {
    constexpr uint64_t kUnbounded = std::numeric_limits<uint64_t>::max();
    if (!room_) return kUnbounded;
    const uint64_t r = room_();
    if (r != kUnbounded) most_room_ = std::max(most_room_, r);
    return r;
  }

  // True when a piece of `bytes` more fits in the callback's room with the block in
  // progress. A piece larger than the most room the callback ever had would never fit:
  // it goes on (what the callback cannot keep is its own to count).
  bool fits(size_t bytes) {
    const size_t frame = std::max<size_t>(frame_bytes_, 1);
    const uint64_t piece = carry_.whole(bytes) / frame;
    const uint64_t r = room();
    return gathered_bytes_ / frame + piece <= r || piece > most_room_;
  }

  // Silence of `bytes` (in whole frames, at most 10 s) for a span that never came, to
  // go in once `at` bytes of the stream have been read. Kept in order of place; when
  // more are waiting than there are places for, the last one takes the extra.
  void place_silence(size_t bytes, uint64_t at) {
    const uint64_t frames = hole_silence_frames(bytes, frame_bytes_, config_.sample_rate);
    if (frames == 0 || error_reported_) return;
    if (data_end_) away_frames_ += frames;
    size_t i = silences_count_;
    if (i == silences_.size()) {
      silences_[i - 1].frames += frames;
      return;
    }
    while (i > 0 && silences_[i - 1].at > at) {
      silences_[i] = silences_[i - 1];
      --i;
    }
    silences_[i] = PlacedSilence{at, frames};
    ++silences_count_;
  }

  // Hands on the silences whose place has come, after the block in progress, as far as
  // the callback has room. False when one waits for room.
  bool place_due_silence() {
    while (silences_count_ > 0 && consumed_bytes_ >= silences_[0].at) {
      if (error_reported_) {
        silences_count_ = 0;
        return true;
      }
      flush();
      PlacedSilence& first = silences_[0];
      const uint64_t n = std::min(first.frames, room());
      deliver_silence(static_cast<size_t>(n) * frame_bytes_);
      first.frames -= n;
      if (first.frames > 0) return false;
      std::move(silences_.begin() + 1, silences_.begin() + silences_count_, silences_.begin());
      --silences_count_;
    }
    return true;
  }

  // Reads again shortly: data left with the server is read on the next read, and this
  // covers a source that delivers nothing more for a while.
  void retry_soon() { arm(retry_, kRetryUs, &PulseInputStream::on_retry); }

  static void on_retry(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* ud) {
    auto* self = static_cast<PulseInputStream*>(ud);
    if (self->lost_at_ == 0 && self->stream_ && pa_stream_get_state(self->stream_) == PA_STREAM_READY) {
      self->drain(self->stream_);
    }
  }

  // The server's answer on what it holds of the stream that has not arrived yet.
  static void on_backlog(pa_stream* s, int success, void* ud) {
    auto* self = static_cast<PulseInputStream*>(ud);
    release_operation(self->timing_);
    if (auto frames = unarrived_frames(s, success, self->frame_bytes_)) self->gaps_.backlog(*frames);
  }

  // Silence for a hole of `bytes`, in whole frames and blocks of at most 4,800 frames;
  // a hole longer than 10 s is taken as 10 s.
  void deliver_silence(size_t bytes) {
    if (bytes == 0) return;
    if (!on_data_) return;
    size_t frames = hole_silence_frames(bytes, frame_bytes_, config_.sample_rate);
    while (frames > 0) {
      const size_t n = std::min<size_t>(frames, 4800);
      InputBlock block;
      block.gap = true;
      if (config_.format == SampleFormat::F32) {
        samples_f32_.assign(n * config_.channels, 0.0f);
        block.f32 = samples_f32_.data();
        block.samples = samples_f32_.size();
      } else {
        samples_i16_.assign(n * config_.channels, 0);
        block.i16 = samples_i16_.data();
        block.samples = samples_i16_.size();
      }
      on_data_(block);
      frames -= n;
    }
  }

  // Adds the whole frames of `data` to the block in progress, in an aligned copy; a
  // partial frame at the end waits in `carry_` for the rest of it. A block that would
  // outgrow the buffer made before the start goes on first.
  void gather(pa_stream* s, const uint8_t* data, size_t bytes) {
    const size_t whole = carry_.whole(bytes);
    if (whole == 0) return carry_.take(data, bytes, nullptr);
    const bool f32 = config_.format == SampleFormat::F32;
    const size_t capacity = f32 ? samples_f32_.capacity() * sizeof(float) : samples_i16_.capacity() * sizeof(int16_t);
    if (gathered_bytes_ > 0 && gathered_bytes_ + whole > capacity) flush();
    if (gathered_bytes_ == 0) {
      // A block's time is when its first byte was captured: where the stream's origin
      // puts it; without one, by the stream's latency; without any timing yet, all
      // that is readable was captured just now.
      std::optional<MonoInstant> at;
      if (origin_) {
        at = frame_captured_at(*origin_, (consumed_bytes_ - carry_.held()) / frame_bytes_, config_.sample_rate);
      } else {
        at = next_byte_captured_at(s);
      }
      if (!at) {
        at = std::chrono::steady_clock::now() -
             std::chrono::microseconds(pa_bytes_to_usec(pa_stream_readable_size(s), &spec_));
      }
      gathered_at_ = *at;
    }
    uint8_t* out = nullptr;
    if (f32) {
      samples_f32_.resize((gathered_bytes_ + whole) / sizeof(float));
      out = reinterpret_cast<uint8_t*>(samples_f32_.data()) + gathered_bytes_;
    } else {
      samples_i16_.resize((gathered_bytes_ + whole) / sizeof(int16_t));
      out = reinterpret_cast<uint8_t*>(samples_i16_.data()) + gathered_bytes_;
    }
    carry_.take(data, bytes, out);
    gathered_bytes_ += whole;
  }

  // Hands the block in progress to the callback.
  void flush() {
    if (gathered_bytes_ == 0) return;
    InputBlock block;
    if (config_.format == SampleFormat::F32) {
      block.f32 = samples_f32_.data();
      block.samples = gathered_bytes_ / sizeof(float);
    } else {
      block.i16 = samples_i16_.data();
      block.samples = gathered_bytes_ / sizeof(int16_t);
    }
    block.captured_at = gathered_at_;
    gathered_bytes_ = 0;
    if (on_data_) on_data_(block);
  }

  pa_usec_t reopen_window_us_;
  std::shared_ptr<PulseHost::Connection> conn_;
  StreamConfig config_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  size_t frame_bytes_ = 0;
  pa_sample_spec spec_{};
  pa_channel_map map_{};
  pa_buffer_attr attr_{};
  std::string source_name_;
  pa_stream* stream_ = nullptr;
  pa_usec_t lost_at_ = 0;           // when the source went away, while it is opened again
  std::optional<MonoInstant> data_end_;  // when the earlier stream's data ended, until the new one's origin
  uint64_t away_frames_ = 0;             // the silence placed since
  std::string lost_text_;           // what ends the recording if it does not come back
  pa_time_event* reopen_ = nullptr;  // the next try to open it again
  bool ready_ = false;
  bool started_ = false;
  bool error_reported_ = false;
  MonoInstant first_data_at_{};  // when the stream's first data was readable
  std::optional<MonoInstant> origin_;  // when the stream's byte 0 was captured, once known
  bool origin_asked_ = false;          // a timing answer asked for has not come yet
  bool holding_ = false;               // data waits with the server for the origin
  GapWatch gaps_;
  uint64_t consumed_bytes_ = 0;  // read from the stream so far, holes included
  uint64_t arrived_frames_ = 0;  // read or readable at the last read
  pa_operation* timing_ = nullptr;  // the question on the server's backlog, while open
  RoomCallback room_;
  uint64_t most_room_ = 0;          // the most room the callback has had
  pa_time_event* retry_ = nullptr;  // the next read while data waits for room
  struct PlacedSilence {
    uint64_t at = 0;  // goes in once this many bytes have been read
    uint64_t frames = 0;
  };
  std::array<PlacedSilence, 4> silences_{};  // waiting for their place, in its order
  size_t silences_count_ = 0;
  size_t gathered_bytes_ = 0;    // of the block in progress, at the start of the buffer
  MonoInstant gathered_at_{};    // when the block in progress's first frame was captured
  FrameCarry carry_;
  std::vector<float> samples_f32_;
  std::vector<int16_t> samples_i16_;
};

class PulseInputDevice final : public InputDevice {
 public:
  PulseInputDevice(std::shared_ptr<PulseHost::Connection> conn, SourceDescription source,
                   std::chrono::milliseconds reopen_window)
      : conn_(std::move(conn)), source_(std::move(source)), reopen_window_(reopen_window) {}

  Result<std::string> id() const override { return source_.name; }
  Result<std::string> name() const override { return source_.description; }
  Result<std::vector<ConfigRange>> supported_input_configs() const override {
    return std::vector<ConfigRange>{ConfigRange{source_.channels, source_.rate, source_.rate, source_.format}};
  }
  Result<StreamConfig> default_input_config() const override {
    return StreamConfig{source_.channels, source_.rate, source_.format};
  }
  Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config, DataCallback on_data,
                                                          ErrorCallback on_error) override {
    if (config.format != SampleFormat::F32 && config.format != SampleFormat::I16) {
      return err("unsupported stream sample format " + std::string(sample_format_name(config.format)));
    }
    if (!conn_->alive()) return err("the sound server connection is closed");
    auto stream =
        std::make_unique<PulseInputStream>(conn_, config, std::move(on_data), std::move(on_error), reopen_window_);
    if (auto s = stream->connect(source_); !s) return err(s.error());
    return std::unique_ptr<InputStream>(std::move(stream));
  }

 private:
  std::shared_ptr<PulseHost::Connection> conn_;
  SourceDescription source_;
  std::chrono::milliseconds reopen_window_;
};

}  // namespace

size_t hole_silence_frames(size_t bytes, size_t frame_bytes, uint32_t sample_rate) {
  if (frame_bytes == 0) return 0;
  return std::min(bytes / frame_bytes, static_cast<size_t>(sample_rate) * 10);
}

PulseHost::PulseHost(std::optional<std::string> server, std::string app_name)
    : server_(std::move(server)), app_name_(std::move(app_name)) {}

PulseHost::~PulseHost() = default;

Result<std::shared_ptr<PulseHost::Connection>> PulseHost::connection() {
  std::lock_guard<std::mutex> l(mu_);
  if (conn_ && conn_->alive()) return conn_;
  conn_.reset();
  auto made = PaConnection::open<Connection>(server_, app_name_);
  if (!made) return err(made.error());
  conn_ = *made;
  return conn_;
}

Result<std::vector<std::shared_ptr<InputDevice>>> PulseHost::input_devices() {
  auto conn = connection();
  if (!conn) return err(conn.error());
  Result<std::vector<SourceDescription>> sources = err("");
  {
    Locked l((*conn)->mainloop);
    sources = (*conn)->sources();
  }
  if (!sources) return err(sources.error());
  std::vector<std::shared_ptr<InputDevice>> out;
  for (auto& s : *sources) out.push_back(std::make_shared<PulseInputDevice>(*conn, std::move(s), reopen_window_.load()));
  return out;
}

std::shared_ptr<InputDevice> PulseHost::default_input_device() {
  auto conn = connection();
  if (!conn) return nullptr;
  Result<std::string> name = err("");
  Result<std::vector<SourceDescription>> sources = err("");
  {
    Locked l((*conn)->mainloop);
    name = (*conn)->default_source();
    if (name) sources = (*conn)->sources();
  }
  if (!name || !sources) return nullptr;
  for (auto& s : *sources) {
    if (s.name == *name) return std::make_shared<PulseInputDevice>(*conn, std::move(s), reopen_window_.load());
  }
  return nullptr;  // no default, or the default is a monitor
}

}  // namespace vr::audio::pulse
