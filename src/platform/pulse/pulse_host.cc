#include "platform/pulse/pulse_host.h"

#include <algorithm>

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/pulse/connection.h"

namespace vr::audio::pulse {

namespace {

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
          q->out.push_back(std::move(d));
        },
        &q);
    if (!finish(op, q.done) || q.failed) return err("PulseAudio: cannot list sources: " + last_error());
    return std::move(q.out);
  }

  Result<std::string> default_source() {
    struct Query {
      pa_threaded_mainloop* ml;
      std::string name;
      bool done = false;
    } q{mainloop, {}};
    pa_operation* op = pa_context_get_server_info(
        context,
        [](pa_context*, const pa_server_info* i, void* ud) {
          auto* q = static_cast<Query*>(ud);
          if (i && i->default_source_name) q->name = i->default_source_name;
          q->done = true;
          pa_threaded_mainloop_signal(q->ml, 0);
        },
        &q);
    if (!finish(op, q.done)) return err("PulseAudio: cannot read the server info: " + last_error());
    return q.name;
  }
};

namespace {

// One record stream. Lives on the heap as the pa_stream's userdata.
class PulseInputStream final : public InputStream {
 public:
  PulseInputStream(std::shared_ptr<PulseHost::Connection> conn, StreamConfig config, DataCallback on_data,
                   ErrorCallback on_error)
      : conn_(std::move(conn)), config_(config), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {
    frame_bytes_ = (config_.format == SampleFormat::F32 ? sizeof(float) : sizeof(int16_t)) * config_.channels;
  }

  ~PulseInputStream() override {
    Locked l(conn_->mainloop);
    if (stream_) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_moved_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
  }

  Status connect(const SourceDescription& source) {
    pa_sample_spec spec;
    spec.format = config_.format == SampleFormat::F32 ? PA_SAMPLE_FLOAT32NE : PA_SAMPLE_S16NE;
    spec.rate = config_.sample_rate;
    spec.channels = static_cast<uint8_t>(config_.channels);
    if (!pa_sample_spec_valid(&spec)) return err("invalid sample spec");
    // Room for a second of audio, so the read path does not allocate.
    const size_t second = static_cast<size_t>(spec.rate) * config_.channels;
    if (config_.format == SampleFormat::F32) {
      samples_f32_.reserve(second);
    } else {
      samples_i16_.reserve(second);
    }
    carry_.reserve(frame_bytes_);

    Locked l(conn_->mainloop);
    stream_ = pa_stream_new(conn_->context, "Microphone", &spec, nullptr);
    if (!stream_) return err("cannot create a stream: " + conn_->last_error());
    pa_stream_set_state_callback(stream_, &PulseInputStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseInputStream::on_read, this);
    pa_stream_set_moved_callback(stream_, &PulseInputStream::on_moved, this);

    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);  // (uint32_t)-1: the server's choice
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10 * PA_USEC_PER_MSEC, &spec));
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(stream_, source.name.c_str(), &attr, flags) < 0) {
      return err("cannot connect the stream: " + conn_->last_error());
    }
    const bool settled = conn_->wait([&] {
      const pa_stream_state_t s = pa_stream_get_state(stream_);
      return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    });
    if (!settled) return err("the stream did not become ready");
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return err("the stream failed: " + conn_->last_error());
    ready_ = true;
    return {};
  }

  Status start() override {
    Locked l(conn_->mainloop);
    if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return err("the stream is not ready");
    struct Cork {
      pa_threaded_mainloop* ml;
      bool done = false;
      int success = 0;
    } cork{conn_->mainloop};
    pa_operation* op = pa_stream_cork(
        stream_, 0,
        [](pa_stream*, int success, void* ud) {
          auto* c = static_cast<Cork*>(ud);
          c->success = success;
          c->done = true;
          pa_threaded_mainloop_signal(c->ml, 0);
        },
        &cork);
    if (!conn_->finish(op, cork.done) || !cork.success) return err("cannot start the stream: " + conn_->last_error());
    return {};
  }

 private:
  static void on_state(pa_stream* s, void* ud) {
    auto* self = static_cast<PulseInputStream*>(ud);
    pa_threaded_mainloop_signal(self->conn_->mainloop, 0);
    const pa_stream_state_t st = pa_stream_get_state(s);
    if (self->ready_ && (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED)) {
      self->report("the input device is no longer available (" +
                   std::string(pa_strerror(pa_context_errno(self->conn_->context))) + ")");
    }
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

  static void on_read(pa_stream* s, size_t, void* ud) {
    auto* self = static_cast<PulseInputStream*>(ud);
    for (;;) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0) {
        self->report("cannot read from the stream: " + std::string(pa_strerror(pa_context_errno(self->conn_->context))));
        return;
      }
      if (bytes == 0) return;  // nothing more for now
      if (data == nullptr) {
        // A hole: the server has nothing for this span. A partial frame before it is
        // meaningless now; the span itself becomes silence, so the track keeps time.
        self->carry_.clear();
        if (!self->error_reported_) self->deliver_silence(bytes);
      } else if (!self->error_reported_) {
        self->deliver(static_cast<const uint8_t*>(data), bytes);
      }
      pa_stream_drop(s);
    }
  }

  // Silence for a hole of `bytes`, in whole frames and blocks of at most 4,800 frames;
  // a hole longer than 10 s is taken as 10 s.
  void deliver_silence(size_t bytes) {
    if (!on_data_) return;
    size_t frames = hole_silence_frames(bytes, frame_bytes_, config_.sample_rate);
    while (frames > 0) {
      const size_t n = std::min<size_t>(frames, 4800);
      InputBlock block;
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

  // Hands whole frames to the callback from an aligned copy; a partial frame at the
  // end waits in `carry_` for the rest of it.
  void deliver(const uint8_t* data, size_t bytes) {
    const size_t held = carry_.size();  // always less than one frame
    const size_t whole = (held + bytes) / frame_bytes_ * frame_bytes_;
    if (whole == 0) {
      carry_.insert(carry_.end(), data, data + bytes);
      return;
    }
    InputBlock block;
    uint8_t* out = nullptr;
    if (config_.format == SampleFormat::F32) {
      samples_f32_.resize(whole / sizeof(float));
      out = reinterpret_cast<uint8_t*>(samples_f32_.data());
      block.f32 = samples_f32_.data();
      block.samples = samples_f32_.size();
    } else {
      samples_i16_.resize(whole / sizeof(int16_t));
      out = reinterpret_cast<uint8_t*>(samples_i16_.data());
      block.i16 = samples_i16_.data();
      block.samples = samples_i16_.size();
    }
    const size_t used = whole - held;
    if (held != 0) std::memcpy(out, carry_.data(), held);
    std::memcpy(out + held, data, used);
    carry_.assign(data + used, data + bytes);
    if (on_data_) on_data_(block);
  }

  std::shared_ptr<PulseHost::Connection> conn_;
  StreamConfig config_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  size_t frame_bytes_ = 0;
  pa_stream* stream_ = nullptr;
  bool ready_ = false;
  bool error_reported_ = false;
  std::vector<uint8_t> carry_;
  std::vector<float> samples_f32_;
  std::vector<int16_t> samples_i16_;
};

class PulseInputDevice final : public InputDevice {
 public:
  PulseInputDevice(std::shared_ptr<PulseHost::Connection> conn, SourceDescription source)
      : conn_(std::move(conn)), source_(std::move(source)) {}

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
    auto stream = std::make_unique<PulseInputStream>(conn_, config, std::move(on_data), std::move(on_error));
    if (auto s = stream->connect(source_); !s) return err(s.error());
    return std::unique_ptr<InputStream>(std::move(stream));
  }

 private:
  std::shared_ptr<PulseHost::Connection> conn_;
  SourceDescription source_;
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
  for (auto& s : *sources) out.push_back(std::make_shared<PulseInputDevice>(*conn, std::move(s)));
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
    if (s.name == *name) return std::make_shared<PulseInputDevice>(*conn, std::move(s));
  }
  return nullptr;  // no default, or the default is a monitor
}

}  // namespace vr::audio::pulse
