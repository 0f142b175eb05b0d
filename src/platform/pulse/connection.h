#pragma once
// One connection to the PulseAudio server: a threaded mainloop and its context, with
// the helpers every client of the server uses (lock scope, bounded waits, operations).
#include <pulse/pulseaudio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/result.h"

namespace vr::audio::pulse {

// Holds the threaded mainloop's lock for a scope (a no-op on the mainloop's own thread,
// where callbacks already hold it).
class Locked {
 public:
  explicit Locked(pa_threaded_mainloop* ml) : ml_(pa_threaded_mainloop_in_thread(ml) ? nullptr : ml) {
    if (ml_) pa_threaded_mainloop_lock(ml_);
  }
  ~Locked() {
    if (ml_) pa_threaded_mainloop_unlock(ml_);
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pa_threaded_mainloop* ml_;
};

class PaConnection {
 public:
  PaConnection() = default;
  PaConnection(const PaConnection&) = delete;
  PaConnection& operator=(const PaConnection&) = delete;
  virtual ~PaConnection();

  pa_threaded_mainloop* mainloop = nullptr;
  pa_context* context = nullptr;

  // The context's last error; with none recorded, a wait that gave up is the cause.
  std::string last_error() const {
    const int e = pa_context_errno(context);
    return e == PA_OK ? kNoAnswerInTime : pa_strerror(e);
  }
  static constexpr const char* kNoAnswerInTime = "the sound server did not answer in time";
  bool alive();

  // How long a request waits for the server's answer unless told otherwise.
  static constexpr pa_usec_t kOperationTimeout = 5 * PA_USEC_PER_SEC;

  // Waits (with the lock held) until `done` or `timeout`; false on time-out.
  bool wait(const std::function<bool()>& done, pa_usec_t timeout = kOperationTimeout);
  // Runs an operation to completion within `timeout` (lock held).
  bool finish(pa_operation* op, bool& completed, pa_usec_t timeout = kOperationTimeout);

  // Connects a new connection of type C (a PaConnection) to `server` (nothing: the
  // environment's server).
  template <class C = PaConnection>
  static Result<std::shared_ptr<C>> open(const std::optional<std::string>& server, const std::string& app) {
    auto c = std::make_shared<C>();
    if (auto s = c->connect(server, app); !s) return err(s.error());
    return c;
  }

  // The server's default sink and source ("" when it has none; lock held).
  struct Defaults {
    std::string sink;
    std::string source;
  };
  Result<Defaults> defaults();
  Result<std::string> default_sink();

  // The record side that every capture client shares (lock held for each).
  // Connects `stream` to `source` and waits until the server made it ready.
  Status connect_record(pa_stream* stream, const std::string& source, const pa_buffer_attr& attr,
                        pa_stream_flags_t flags);
  // Corks (pauses) or uncorks the stream, waiting at most `timeout` for the server.
  Status cork(pa_stream* stream, bool on, pa_usec_t timeout = kOperationTimeout);
  // Detaches every callback of `stream`, disconnects and releases it (no wait on the
  // server); `stream` becomes null.
  static void release_stream(pa_stream*& stream);

 private:
  Status connect(const std::optional<std::string>& server, const std::string& app);
};

// Asks the server (on the mainloop's thread) how much of a record stream it has
// written that the client has not consumed yet; `done` runs with the answer. Returns
// the operation (null when it could not be asked), to release when done runs or to
// cancel when the stream goes first.
pa_operation* ask_backlog(pa_stream* stream, pa_stream_success_cb_t done, void* userdata);
// In `done`: the frames written by the server that have not arrived at the client yet
// (nothing when the answer is not usable).
std::optional<uint64_t> unarrived_frames(pa_stream* stream, int success, size_t frame_bytes);
// Drops the reference to a finished operation; cancels and drops one still open.
void release_operation(pa_operation*& op);
void cancel_operation(pa_operation*& op);

// Flags every record stream of the program sets: it keeps its own device, its latency
// follows the fragment size asked for, it starts paused, and its timing information is
// kept current so that its latency can be read at any time.
inline constexpr pa_stream_flags_t kRecordStreamFlags = static_cast<pa_stream_flags_t>(
    PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED | PA_STREAM_INTERPOLATE_TIMING |
    PA_STREAM_AUTO_TIMING_UPDATE);

// When the next byte that a record stream (lock held) hands over was captured: now
// less the stream's latency, which counts the source's own latency as well as what
// waits in the stream's buffer. Nothing while the server has sent no timing yet.
// The library extrapolates that latency from the last timing it had, and until the
// server has written some of the stream it runs from the start as if data flowed:
// the first pieces of a stream come out early by as much as the wait for its first
// data (a period of the device). Streams are placed by their origin (below) where
// they have one; this is what stands in until then.
std::optional<MonoInstant> next_byte_captured_at(pa_stream* stream);

// What one timing answer for a record stream says, as the server measured it: how much
// of the stream it had written, how much more the source had captured that it had not
// written yet, and, for the monitor of a sink, how much of what the sink had taken
// (and so the monitor had already handed on) was still to play.
struct RecordTiming {
  int64_t write_index = 0;  // bytes
  uint64_t source_usec = 0;
  uint64_t sink_usec = 0;
  bool playing = false;  // the source ran (neither suspended nor idle)
  bool index_valid = false;
};

// When byte 0 of the stream was captured, by one timing answer measured at `measured`:
// the byte the server writes next was captured `source_usec` before then, and a
// monitor's plays `sink_usec` after it was written, so the stream's bytes sit on the
// clock from there back, at the stream's rate. Nothing while the server has written
// none of the stream (or its source did not run): then nothing ties its bytes to time.
std::optional<MonoInstant> record_stream_origin(const RecordTiming& timing, MonoInstant measured, size_t frame_bytes,
                                                uint32_t rate);

// The same from the stream's latest timing answer (on the mainloop's thread, or with
// its lock held), measured when the server sent it.
std::optional<MonoInstant> record_stream_origin(pa_stream* stream, size_t frame_bytes, uint32_t rate);

// When frame `index` of a stream whose byte 0 was captured at `origin` was captured.
MonoInstant frame_captured_at(MonoInstant origin, uint64_t index, uint32_t rate);

// Joins what a record stream hands over into whole frames: a partial frame at the end
// of one piece waits for the rest of it in the next.
class FrameCarry {
 public:
  explicit FrameCarry(size_t frame_bytes = 1) : frame_bytes_(frame_bytes == 0 ? 1 : frame_bytes) {
    held_.reserve(frame_bytes_);
  }
  // The bytes of whole frames that `bytes` more would make, with what is held.
  size_t whole(size_t bytes) const { return (held_.size() + bytes) / frame_bytes_ * frame_bytes_; }
  // Copies whole(bytes) bytes of whole frames to `out` and keeps the partial frame left.
  void take(const uint8_t* data, size_t bytes, uint8_t* out);
  // A hole: whatever partial frame was held is meaningless now.
  void clear() { held_.clear(); }
  // The bytes of a partial frame held.
  size_t held() const { return held_.size(); }

 private:
  size_t frame_bytes_;
  std::vector<uint8_t> held_;  // always less than one frame
};

}  // namespace vr::audio::pulse
