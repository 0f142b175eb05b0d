#include "platform/pulse/pulse_loopback.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/clock.h"
#include "platform/session_origin.h"
#include "platform/pulse/connection.h"
#include "platform/pulse/gap_watch.h"

namespace vr::loopback::pulse {

namespace {

using audio::pulse::Locked;
using audio::pulse::PaConnection;

// The device's periods as the worker sees them: the server mixes in its own time, so
// the stream asks for 10 ms fragments, read every 5 ms.
constexpr int64_t kDefaultPeriodHns = 100'000;
constexpr int64_t kMinimumPeriodHns = 30'000;
// At most this much audio waits for the worker; while it is full, the rest stays with
// the server (which holds a few seconds more) until the worker has caught up.
constexpr uint64_t kMaxQueuedSeconds = 2;
// The first packets wait at most this long (100-ns units) for the stream's origin (see
// on_timing); after that they go on placed by the stream's latency.
constexpr uint64_t kOriginWaitHns = 2'500'000;

uint64_t now_hns() { return static_cast<uint64_t>(perf_counter_100ns()); }

// The format the monitor is read in: 16-bit integers when the sink mixes in 16 bits,
// else 32-bit floats (the server converts).
pa_sample_format_t read_format(pa_sample_format_t sink) {
  switch (sink) {
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW:
    case PA_SAMPLE_U8:
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE: return PA_SAMPLE_S16LE;
    default: return PA_SAMPLE_FLOAT32LE;
  }
}

// A connection that follows the server's default sink.
class LoopbackConnection final : public PaConnection {
 public:
  // Subscribes to server changes and reads the default sink once (lock not held).
  Status watch_default_sink() {
    Locked l(mainloop);
    auto name = default_sink();
    if (!name) return err(name.error());
    set_default(*name);
    pa_context_set_subscribe_callback(context, &LoopbackConnection::on_event, this);
    bool done = false;
    struct Ack {
      pa_threaded_mainloop* ml;
      bool* done;
    } ack{mainloop, &done};
    pa_operation* op = pa_context_subscribe(
        context, PA_SUBSCRIPTION_MASK_SERVER,
        [](pa_context*, int, void* ud) {
          auto* a = static_cast<Ack*>(ud);
          *a->done = true;
          pa_threaded_mainloop_signal(a->ml, 0);
        },
        &ack);
    if (!finish(op, done)) return err("cannot follow the default output: " + last_error());
    return {};
  }

  std::string current_default() {
    std::lock_guard<std::mutex> l(mu_);
    return default_sink_;
  }

  std::atomic<bool> device_lost{false};

 private:
  void set_default(std::string name) {
    std::lock_guard<std::mutex> l(mu_);
    default_sink_ = std::move(name);
  }

  static void on_event(pa_context* c, pa_subscription_event_type_t t, uint32_t, void* ud) {
    if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
    pa_operation* op = pa_context_get_server_info(
        c,
        [](pa_context*, const pa_server_info* i, void* ud) {
          if (i) static_cast<LoopbackConnection*>(ud)->set_default(i->default_sink_name ? i->default_sink_name : "");
        },
        ud);
    if (op) pa_operation_unref(op);
  }

  std::mutex mu_;
  std::string default_sink_;
};

struct SinkInfo {
  std::string monitor;
  pa_sample_spec spec{};
  pa_channel_map map{};
};

Result<SinkInfo> sink_info(PaConnection& conn, const std::string& sink) {
  struct Query {
    pa_threaded_mainloop* ml;
    std::optional<SinkInfo> info;
    bool done = false;
  } q{conn.mainloop, {}};
  Locked l(conn.mainloop);
  pa_operation* op = pa_context_get_sink_info_by_name(
      conn.context, sink.c_str(),
      [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
        auto* q = static_cast<Query*>(ud);
        if (eol == 0 && i) {
          SinkInfo s;
          s.monitor = i->monitor_source_name ? i->monitor_source_name : "";
          s.spec = i->sample_spec;
          s.map = i->channel_map;
          q->info = std::move(s);
          return;
        }
        q->done = true;
        pa_threaded_mainloop_signal(q->ml, 0);
      },
      &q);
  if (!conn.finish(op, q.done) || !q.info) return err("no output device named '" + sink + "': " + conn.last_error());
  if (q.info->monitor.empty()) return err("the output device '" + sink + "' has no monitor");
  return std::move(*q.info);
}

struct Chunk {
  std::vector<uint8_t> bytes;
  uint32_t frames = 0;
  uint64_t index = 0;  // the stream's frames before its first one, holes included
  uint64_t qpc_hns = 0;
  bool discontinuity = false;
  uint64_t lost_frames = 0;
};

// One record stream on the monitor of a sink. The mainloop thread queues the whole
// frames of each read as one chunk; the worker takes them one packet at a time. A span
// the monitor did not deliver (its sink suspended, or more than the server could hold
// while this program was stopped) reaches the worker as lost frames of the next packet.
class PulseCaptureClient final : public CaptureClient {
 public:
  PulseCaptureClient(std::shared_ptr<LoopbackConnection> conn, std::string sink, SinkInfo info)
      : conn_(std::move(conn)), sink_(std::move(sink)), info_(std::move(info)), gaps_(info_.spec.rate) {
    spec_ = info_.spec;
    spec_.format = read_format(info_.spec.format);
    frame_bytes_ = pa_frame_size(&spec_);
    carry_ = audio::pulse::FrameCarry(frame_bytes_);
    max_queued_bytes_ = kMaxQueuedSeconds * spec_.rate * frame_bytes_;
  }

  ~PulseCaptureClient() override {
    Locked l(conn_->mainloop);
    audio::pulse::cancel_operation(timing_);
    audio::pulse::cancel_operation(format_check_);
    PaConnection::release_stream(stream_);
  }

  Result<MixFormat> mix_format() override {
    return MixFormat{spec_.rate, spec_.channels, static_cast<uint16_t>(spec_.format == PA_SAMPLE_S16LE ? 16 : 32)};
  }

  Result<DevicePeriods> device_periods() override { return DevicePeriods{kDefaultPeriodHns, kMinimumPeriodHns}; }

  Status initialize(int64_t buffer_hns) override {
    if (stream_) return err("the stream is already initialized");
    if (!pa_sample_spec_valid(&spec_)) return err("invalid sample spec");
    Locked l(conn_->mainloop);
    pa_channel_map* map = pa_channel_map_valid(&info_.map) && info_.map.channels == spec_.channels ? &info_.map : nullptr;
    stream_ = pa_stream_new(conn_->context, "System audio", &spec_, map);
    if (!stream_) return err("cannot create a stream: " + conn_->last_error());
    pa_stream_set_state_callback(stream_, &PulseCaptureClient::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseCaptureClient::on_read, this);
    pa_stream_set_overflow_callback(stream_, &PulseCaptureClient::on_overflow, this);
    pa_stream_set_moved_callback(stream_, &PulseCaptureClient::on_moved, this);
    pa_stream_set_suspended_callback(stream_, &PulseCaptureClient::on_suspended, this);
    pa_stream_set_latency_update_callback(stream_, &PulseCaptureClient::on_timing, this);

    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);  // (uint32_t)-1: the server's choice
    const pa_usec_t usec = static_cast<pa_usec_t>(std::max<int64_t>(buffer_hns, 10'000) / 10);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(usec, &spec_));
    if (auto s = conn_->connect_record(stream_, info_.monitor, attr, audio::pulse::kRecordStreamFlags); !s) return s;
    ready_ = true;
    // The monitor may already name another sample format than its sink's: an earlier
    // recording held it when the sink came back in another one, and the sink plays on
    // (the server moves a monitor along only while neither runs).
    check_format();
    return {};
  }

  Status start() override {
    start_hns_.store(now_hns());
    Locked l(conn_->mainloop);
    if (auto s = conn_->cork(stream_, false); !s) return s;
    running_ = true;
    return {};
  }
  Status stop(std::chrono::milliseconds wait_limit) override {
    const auto ms = std::max<int64_t>(wait_limit.count(), 0);
    Locked l(conn_->mainloop);
    running_ = false;
    return conn_->cork(stream_, true, static_cast<pa_usec_t>(ms) * PA_USEC_PER_MSEC);
  }

  Result<std::optional<uint32_t>> next_packet_size() override {
    std::lock_guard<std::mutex> l(mu_);
    if (queue_.empty()) return std::optional<uint32_t>();
    if (!origin_ && now_hns() - start_hns_.load() < kOriginWaitHns) return std::optional<uint32_t>();
    return std::optional<uint32_t>(queue_.front().frames);
  }

  Result<Packet> read_packet(std::span<uint8_t> buffer) override {
    Chunk c;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (queue_.empty()) return err("no packet is waiting");
      c = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= c.bytes.size();
    }
    if (c.bytes.size() > buffer.size()) {
      return err("a packet of " + std::to_string(c.bytes.size()) + " bytes does not fit a buffer of " +
                 std::to_string(buffer.size()) + " bytes");
    }
    std::memcpy(buffer.data(), c.bytes.data(), c.bytes.size());
    Packet p;
    p.frames = c.frames;
    p.flags.discontinuity = c.discontinuity;
    p.qpc_hns = c.qpc_hns;
    p.bytes = c.bytes.size();
    p.lost_frames = c.lost_frames;
    return p;
  }

 private:
  static void on_state(pa_stream* s, void* ud) {
    auto* self = static_cast<PulseCaptureClient*>(ud);
    pa_threaded_mainloop_signal(self->conn_->mainloop, 0);
    const pa_stream_state_t st = pa_stream_get_state(s);
    // The monitored device went away (the stream is never moved elsewhere).
    if (self->ready_ && (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED)) self->conn_->device_lost = true;
  }

  static void on_moved(pa_stream*, void* ud) { static_cast<PulseCaptureClient*>(ud)->conn_->device_lost = true; }

  // Every timing answer of the running stream, the library's own updates included: one
  // measured after the server wrote some of the stream ties its bytes to the clock
  // (record_stream_origin), where the library's extrapolated latency places a stream's
  // first packets early by up to a period. The newest one places what comes next, so
  // that a span the monitor did not deliver (its sink suspended) is not counted as
  // audio. With the first one, what waits in the queue (none of it handed over yet) is
  // placed again.
  static void on_timing(pa_stream* s, void* ud) {
    auto* self = static_cast<PulseCaptureClient*>(ud);
    self->origin_asked_ = false;
    if (!self->running_) return;
    const auto origin = audio::pulse::record_stream_origin(s, self->frame_bytes_, self->spec_.rate);
    if (!origin) return;
    std::lock_guard<std::mutex> l(self->mu_);
    const bool first = !self->origin_;
    self->origin_ = *origin;
    if (!first) return;
    for (Chunk& c : self->queue_) c.qpc_hns = self->placed(c.index);
  }

  // When frame `index` of the stream was captured, by its origin (lock held), never
  // before the stream started.
  uint64_t placed(uint64_t index) const {
    const MonoInstant at = audio::pulse::frame_captured_at(*origin_, index, spec_.rate);
    return std::max<uint64_t>(std::max<uint64_t>(hns_from_instant(at), 1), start_hns_.load());
  }

  // No origin yet while data has come: the server is asked for timing (once until it
  // answers), now that it has written some of the stream.
  void ask_origin(pa_stream* s) {
    if (origin_asked_ || !running_) return;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (origin_) return;
    }
    if (pa_operation* op = pa_stream_update_timing_info(s, nullptr, nullptr)) {
      pa_operation_unref(op);
      origin_asked_ = true;
    }
  }

  static void on_overflow(pa_stream*, void* ud) {
    auto* self = static_cast<PulseCaptureClient*>(ud);
    std::lock_guard<std::mutex> l(self->mu_);
    self->pending_discontinuity_ = true;
  }

  // The sink was suspended: its monitor delivers nothing until it resumes, and that
  // span becomes silence of its length ahead of the next packet.
  static void on_suspended(pa_stream* s, void* ud) {
    auto* self = static_cast<PulseCaptureClient*>(ud);
    const uint64_t now_us = now_hns() / 10;
    if (pa_stream_is_suspended(s) == 1) return self->gaps_.suspended(now_us);
    self->note_lost(self->gaps_.resumed(now_us));
    self->check_format();
  }

  // A sink may come back from a suspension at another rate (a stream of another rate
  // started meanwhile), and with avoid-resampling in another sample format too. The
  // server then moves its monitor along, and converts for the streams on it, unless a
  // stream was running on the monitor: then the monitor keeps its old format and hands
  // that stream the sink's new one under the old one's name. Played on, the track would
  // run at the wrong speed (a frame of another size is another count of frames) and
  // drift off wall time. What arrives waits with the server until the two formats are
  // known; where they differ the capture ends, as a change of the output does, and
  // keeps what it recorded before.
  void check_format() {
    if (format_check_ || wrong_format_) return;
    sink_format_.reset();
    format_check_ = pa_context_get_sink_info_by_name(conn_->context, sink_.c_str(), &PulseCaptureClient::on_sink, this);
  }

  static void on_sink(pa_context* c, const pa_sink_info* i, int eol, void* ud) {
    auto* self = static_cast<PulseCaptureClient*>(ud);
    if (eol == 0 && i) {
      self->sink_format_ = i->sample_spec;
      return;
    }
    audio::pulse::release_operation(self->format_check_);
    if (self->sink_format_) {
      self->format_check_ =
          pa_context_get_source_info_by_name(c, self->info_.monitor.c_str(), &PulseCaptureClient::on_monitor, self);
    }
  }

  static void on_monitor(pa_context*, const pa_source_info* i, int eol, void* ud) {
    auto* self = static_cast<PulseCaptureClient*>(ud);
    if (eol == 0 && i) {
      if (!pa_sample_spec_equal(&i->sample_spec, &*self->sink_format_)) {
        self->wrong_format_ = true;
        self->conn_->device_lost = true;
      }
      return;
    }
    audio::pulse::release_operation(self->format_check_);
    self->sink_format_.reset();
  }

  void note_lost(uint64_t frames) {
    if (frames == 0) return;
    std::lock_guard<std::mutex> l(mu_);
    pending_discontinuity_ = true;
    pending_lost_frames_ += frames;
  }

  // The whole frames of one read, where the first of them is in the stream and when
  // it was captured.
  struct Gathered {
    std::vector<uint8_t> bytes;
    uint64_t index = 0;
    uint64_t at = 0;
  };

  static void on_read(pa_stream* s, size_t, void* ud) {
    auto* self = static_cast<PulseCaptureClient*>(ud);
    if (self->format_check_ || self->wrong_format_) return;  // see check_format
    const uint64_t now = now_hns();
    // Everything readable now was captured before now, the oldest byte first.
    size_t remaining = pa_stream_readable_size(s);
    if (remaining == static_cast<size_t>(-1)) return;
    self->note_skipped(s);
    self->watch_arrivals(s, now, remaining);
    self->ask_origin(s);
    Gathered g;
    for (;;) {
      if (self->gap_frames_ > 0 && self->consumed_bytes_ / self->frame_bytes_ >= self->gap_at_frames_) {
        self->flush(g);
        self->note_lost(std::exchange(self->gap_frames_, 0));
      }
      if (self->queue_full(g.bytes.size())) break;  // the rest waits with the server
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
      // When the piece's first byte was captured: where the stream's origin puts it;
      // without one, by the stream's latency (the source's included); until the
      // server has sent timing, by what is readable.
      const uint64_t age = static_cast<uint64_t>(pa_bytes_to_usec(std::max(remaining, bytes), &self->spec_)) * 10;
      uint64_t captured = now > age ? now - age : 1;
      if (auto at = audio::pulse::next_byte_captured_at(s)) captured = std::max<uint64_t>(hns_from_instant(*at), 1);
      uint64_t at = std::max(captured, self->start_hns_.load());
      uint64_t index = 0;
      {
        std::lock_guard<std::mutex> l(self->mu_);
        index = (self->consumed_bytes_ - self->carry_.held()) / self->frame_bytes_;
        if (self->origin_) at = self->placed(index);
      }
      remaining = remaining > bytes ? remaining - bytes : 0;
      if (data == nullptr) {
        // A hole: the server had nothing for this span.
        self->flush(g);
        std::lock_guard<std::mutex> l(self->mu_);
        self->carry_.clear();
        self->pending_discontinuity_ = true;
        self->pending_lost_frames_ += bytes / self->frame_bytes_;
      } else {
        self->gather(g, static_cast<const uint8_t*>(data), bytes, index, at);
      }
      self->consumed_bytes_ += bytes;
      pa_stream_drop(s);
    }
    self->flush(g);
  }

  // The library's read index past what was read: a hole longer than the library's
  // buffer is passed over without being handed on (PipeWire leaves one where it dropped
  // what a stopped client did not take). Those bytes never come: lost frames.
  void note_skipped(pa_stream* s) {
    const pa_timing_info* t = pa_stream_get_timing_info(s);
    if (t == nullptr || t->read_index_corrupt || t->read_index <= 0) return;
    const uint64_t read = static_cast<uint64_t>(t->read_index);
    if (read <= consumed_bytes_) return;
    const uint64_t skipped = read - consumed_bytes_;
    consumed_bytes_ = read;
    std::lock_guard<std::mutex> l(mu_);
    carry_.clear();
    pending_discontinuity_ = true;
    pending_lost_frames_ += skipped / frame_bytes_;
  }

  // What arrived since the last read, against the time since it: a span that never
  // came is lost frames ahead of this read's data.
  void watch_arrivals(pa_stream* s, uint64_t now_hns, size_t readable) {
    const uint64_t arrived = (consumed_bytes_ + readable) / frame_bytes_;
    const uint64_t before = arrived_frames_;
    const uint64_t frames = arrived > before ? arrived - before : 0;
    arrived_frames_ = std::max(arrived_frames_, arrived);
    if (const uint64_t gap = gaps_.on_read(now_hns / 10, frames); gap > 0) {
      // It goes before what arrived with this read, which may wait behind data read
      // but not yet taken while the worker's queue was full.
      gap_at_frames_ = before;
      gap_frames_ += gap;
    }
    if (gaps_.wants_backlog() && !timing_) timing_ = audio::pulse::ask_backlog(s, &PulseCaptureClient::on_backlog, this);
  }

  // The server's answer on what it holds of the stream that has not arrived yet.
  static void on_backlog(pa_stream* s, int success, void* ud) {
    auto* self = static_cast<PulseCaptureClient*>(ud);
    audio::pulse::release_operation(self->timing_);
    if (auto frames = audio::pulse::unarrived_frames(s, success, self->frame_bytes_)) self->gaps_.backlog(*frames);
  }

  bool queue_full(size_t gathered) {
    std::lock_guard<std::mutex> l(mu_);
    return queued_bytes_ + gathered >= max_queued_bytes_;
  }

  // Adds the whole frames of `data` (with a partial frame left from before) to `g`.
  void gather(Gathered& g, const uint8_t* data, size_t bytes, uint64_t index, uint64_t at) {
    std::lock_guard<std::mutex> l(mu_);
    const size_t whole = carry_.whole(bytes);
    if (whole == 0) return carry_.take(data, bytes, nullptr);
    if (g.bytes.empty()) {
      g.index = index;
      g.at = at;
    }
    const size_t from = g.bytes.size();
    g.bytes.resize(from + whole);
    carry_.take(data, bytes, g.bytes.data() + from);
  }

  // Queues what `g` gathered as one chunk, with what was lost before it.
  void flush(Gathered& g) {
    if (g.bytes.empty()) return;
    Chunk c;
    c.frames = static_cast<uint32_t>(g.bytes.size() / frame_bytes_);
    c.index = g.index;
    c.qpc_hns = g.at;
    c.bytes = std::move(g.bytes);
    g.bytes = {};
    std::lock_guard<std::mutex> l(mu_);
    c.discontinuity = std::exchange(pending_discontinuity_, false);
    c.lost_frames = std::exchange(pending_lost_frames_, 0);
    queued_bytes_ += c.bytes.size();
    queue_.push_back(std::move(c));
  }

  std::shared_ptr<LoopbackConnection> conn_;
  std::string sink_;
  SinkInfo info_;
  pa_sample_spec spec_{};
  size_t frame_bytes_ = 1;
  size_t max_queued_bytes_ = 0;
  pa_stream* stream_ = nullptr;
  bool ready_ = false;
  bool running_ = false;       // started and not stopped (the mainloop's, under its lock)
  bool origin_asked_ = false;  // a timing answer asked for has not come yet (the same)
  std::atomic<uint64_t> start_hns_{1};
  // The mainloop's own (and start's, under its lock).
  audio::pulse::GapWatch gaps_;
  uint64_t consumed_bytes_ = 0;  // read from the stream so far, holes included
  uint64_t arrived_frames_ = 0;  // read or readable at the last read
  pa_operation* timing_ = nullptr;  // the question on the server's backlog, while open
  pa_operation* format_check_ = nullptr;  // the question on a resumed sink's format, while open
  std::optional<pa_sample_spec> sink_format_;  // the resumed sink's, while its monitor's is asked
  bool wrong_format_ = false;  // the monitor hands this stream another rate or format than its own
  uint64_t gap_frames_ = 0;         // a span that never came, waiting for its place
  uint64_t gap_at_frames_ = 0;      // the arrived frames it comes after

  std::mutex mu_;  // guards the fields below
  std::deque<Chunk> queue_;
  size_t queued_bytes_ = 0;
  audio::pulse::FrameCarry carry_;
  bool pending_discontinuity_ = false;
  uint64_t pending_lost_frames_ = 0;
  std::optional<MonoInstant> origin_;  // when the stream's byte 0 was captured, once known
};

class PulseEnumerator final : public Enumerator {
 public:
  explicit PulseEnumerator(std::shared_ptr<LoopbackConnection> conn) : conn_(std::move(conn)) {}

  Result<std::string> default_render_endpoint() override {
    if (!conn_->alive()) return err("the sound server connection was lost");
    if (conn_->device_lost) return err("the recorded output device went away");
    std::string name = conn_->current_default();
    if (name.empty()) return err("the sound server has no default output");
    return name;
  }

  Result<std::unique_ptr<CaptureClient>> activate(const std::string& endpoint_id) override {
    auto info = sink_info(*conn_, endpoint_id);
    if (!info) return err(info.error());
    return std::unique_ptr<CaptureClient>(std::make_unique<PulseCaptureClient>(conn_, endpoint_id, std::move(*info)));
  }

 private:
  std::shared_ptr<LoopbackConnection> conn_;
};

}  // namespace

Result<std::unique_ptr<Enumerator>> open_enumerator(const std::optional<std::string>& server) {
  auto conn = PaConnection::open<LoopbackConnection>(server, "Velmoranth Recorder");
  if (!conn) return err(conn.error());
  if (auto s = (*conn)->watch_default_sink(); !s) return err(s.error());
  return std::unique_ptr<Enumerator>(std::make_unique<PulseEnumerator>(std::move(*conn)));
}

}  // namespace vr::loopback::pulse
