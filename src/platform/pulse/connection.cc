/*
 * Drives a PulseAudio connection whose mainloop runs on its own thread, turning the library's
 * callbacks into blocking calls with a time limit. A request starts an operation or a state
 * change, then sleeps in one shared wait loop until a callback signals the mainloop. Those calls
 * need the mainloop lock held; connecting and the liveness test take it themselves. connect()
 * comes first, because it makes the mainloop and context the others use. The remaining functions
 * deal with record streams: releasing them, turning timing answers into frame counts and capture
 * times, and joining byte runs into whole frames.
 */
#include "platform/pulse/connection.h"

#include <cstring>

namespace vr::audio::pulse {

PaConnection::~PaConnection() {
  // The thread stops first, so no callback can run during the teardown; the mainloop is freed last
  // because the context uses its API. The null tests cover a connect() that failed partway.
  if (mainloop) pa_threaded_mainloop_stop(mainloop);
  if (context) {
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
  }
  if (mainloop) pa_threaded_mainloop_free(mainloop);
}

bool PaConnection::alive() {
  Locked l(mainloop);
  return PA_CONTEXT_IS_GOOD(pa_context_get_state(context));
}

// Needs the mainloop lock, which the library gives up while it sleeps so that callbacks can run. A
// signal may come from an unrelated callback, so the condition is tested again after each wake-up.
bool PaConnection::wait(const std::function<bool()>& done, pa_usec_t timeout) {
  struct Timer {
    pa_threaded_mainloop* ml;
    bool fired = false;
  } timer{mainloop};
  pa_time_event* ev = pa_context_rttime_new(
      context, pa_rtclock_now() + timeout,
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* ud) {
        auto* t = static_cast<Timer*>(ud);
        t->fired = true;
        pa_threaded_mainloop_signal(t->ml, 0);
      },
      &timer);
  while (!done() && !timer.fired) pa_threaded_mainloop_wait(mainloop);
  // The timer points at a local variable, so it must be freed before this function returns.
  if (ev) pa_threaded_mainloop_get_api(mainloop)->time_free(ev);
  // Asking once more lets a condition met just as the time ran out count as success.
  return done();
}

// Consumes the operation. A null one means the request was never issued. An operation can also end
// without its callback, for instance when the connection drops, so leaving the wait is not enough
// and `completed` must be set too.
bool PaConnection::finish(pa_operation* op, bool& completed, pa_usec_t timeout) {
  if (!op) return false;
  const bool ok = wait([&] { return completed || pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, timeout);
  // Cancelling keeps a late answer from calling back into the caller's local variables after a
  // timeout.
  if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
  pa_operation_unref(op);
  return ok && completed;
}

Status PaConnection::connect(const std::optional<std::string>& server, const std::string& app) {
  mainloop = pa_threaded_mainloop_new();
  if (!mainloop) return err("PulseAudio: cannot create the mainloop");
  context = pa_context_new(pa_threaded_mainloop_get_api(mainloop), app.c_str());
  if (!context) return err("PulseAudio: cannot create a context");
  pa_context_set_state_callback(
      context, [](pa_context*, void* ud) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(ud), 0); },
      mainloop);
  if (pa_threaded_mainloop_start(mainloop) < 0) return err("PulseAudio: cannot start the mainloop thread");
  Locked l(mainloop);
  // With no server given, the library picks its default one; the flag keeps it from starting a
  // daemon itself.
  if (pa_context_connect(context, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return err("PulseAudio: cannot connect to the sound server: " + last_error());
  }
  const bool settled = wait([&] {
    const pa_context_state_t s = pa_context_get_state(context);
    // A failed or terminated context ends the wait as well, so a refusal is reported at once
    // instead of after the full time limit.
    return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
  });
  if (!settled) return err("PulseAudio: cannot connect to the sound server: timed out");
  if (pa_context_get_state(context) != PA_CONTEXT_READY) {
    return err("PulseAudio: cannot connect to the sound server: " + last_error());
  }
  return {};
}

Result<PaConnection::Defaults> PaConnection::defaults() {
  struct Query {
    pa_threaded_mainloop* ml;
    Defaults names;
    bool done = false;
  } q{mainloop, {}};
  pa_operation* op = pa_context_get_server_info(
      context,
      [](pa_context*, const pa_server_info* i, void* ud) {
        auto* q = static_cast<Query*>(ud);
        // The info belongs to the library and lasts only for this callback, so the names are
        // copied. An absent name leaves its string empty.
        if (i && i->default_sink_name) q->names.sink = i->default_sink_name;
        if (i && i->default_source_name) q->names.source = i->default_source_name;
        q->done = true;
        pa_threaded_mainloop_signal(q->ml, 0);
      },
      &q);
  if (!finish(op, q.done)) return err("PulseAudio: cannot read the server info: " + last_error());
  return std::move(q.names);
}

Result<std::string> PaConnection::default_sink() {
  auto d = defaults();
  if (!d) return err(d.error());
  return std::move(d->sink);
}

Status PaConnection::connect_record(pa_stream* stream, const std::string& source, const pa_buffer_attr& attr,
                                    pa_stream_flags_t flags) {
  if (pa_stream_connect_record(stream, source.c_str(), &attr, flags) < 0) {
    return err("cannot connect the stream: " + last_error());
  }
  const bool settled = wait([&] {
    const pa_stream_state_t s = pa_stream_get_state(stream);
    return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
  });
  if (!settled) return err("the stream did not become ready");
  if (pa_stream_get_state(stream) != PA_STREAM_READY) return err("the stream failed: " + last_error());
  return {};
}

// Blocks until the server confirms. Completion and success are separate: the callback may arrive
// and still report a refusal, which fails the call too.
Status PaConnection::cork(pa_stream* stream, bool on, pa_usec_t timeout) {
  const char* what = on ? "cannot stop the stream: " : "cannot start the stream: ";
  if (!stream || pa_stream_get_state(stream) != PA_STREAM_READY) return err("the stream is not ready");
  struct Cork {
    pa_threaded_mainloop* ml;
    bool done = false;
    int success = 0;
  } c{mainloop};
  pa_operation* op = pa_stream_cork(
      stream, on ? 1 : 0,
      [](pa_stream*, int success, void* ud) {
        auto* c = static_cast<Cork*>(ud);
        c->success = success;
        c->done = true;
        pa_threaded_mainloop_signal(c->ml, 0);
      },
      &c);
  if (!finish(op, c.done, timeout) || !c.success) return err(what + last_error());
  return {};
}

void PaConnection::release_stream(pa_stream*& stream) {
  if (!stream) return;
  if (pa_stream_get_state(stream) == PA_STREAM_CREATING) {
    // The server has not answered the connect yet, and the library disconnects only a
    // stream the server has made: it is disconnected as soon as it is made (the context
    // keeps it until then), or it would go on recording for as long as the connection.
    pa_stream_set_state_callback(
        stream,
        [](pa_stream* s, void*) {
          if (pa_stream_get_state(s) == PA_STREAM_READY) pa_stream_disconnect(s);
        },
        nullptr);
  } else {
    pa_stream_set_state_callback(stream, nullptr, nullptr);
  }
  // With the callbacks cleared, nothing can reach their user data after the release, so the owner
  // may then destroy it.
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_overflow_callback(stream, nullptr, nullptr);
  pa_stream_set_suspended_callback(stream, nullptr, nullptr);
  pa_stream_set_moved_callback(stream, nullptr, nullptr);
  pa_stream_set_latency_update_callback(stream, nullptr, nullptr);
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
  stream = nullptr;
}

// Asks the server for fresh timing; once `done` has run, unarrived_frames() can read the result.
// The caller owns the returned operation.
pa_operation* ask_backlog(pa_stream* stream, pa_stream_success_cb_t done, void* userdata) {
  return stream ? pa_stream_update_timing_info(stream, done, userdata) : nullptr;
}

std::optional<uint64_t> unarrived_frames(pa_stream* stream, int success, size_t frame_bytes) {
  if (!success || frame_bytes == 0) return std::nullopt;
  const pa_timing_info* t = pa_stream_get_timing_info(stream);
  if (t == nullptr || t->read_index_corrupt || t->write_index_corrupt) return std::nullopt;
  // For a record stream the read index is what the client has consumed, so the
  // difference holds what waits in the client too; that part has arrived.
  const size_t readable = pa_stream_readable_size(stream);
  // With 4-byte frames, write index 9600, read index 1920 and 3840 bytes readable, 3840 bytes are
  // still on their way: 960 frames. A readable size of -1 is the library's error value and counts
  // as none.
  const int64_t held = t->write_index - t->read_index - (readable == static_cast<size_t>(-1) ? 0 : static_cast<int64_t>(readable));
  return held > 0 ? static_cast<uint64_t>(held) / frame_bytes : 0;
}

// Drops only the reference: an operation still running goes on and its callback still fires. Use
// cancel_operation() when the callback must not run.
void release_operation(pa_operation*& op) {
  if (op) pa_operation_unref(op);
  op = nullptr;
}

void cancel_operation(pa_operation*& op) {
  if (op) pa_operation_cancel(op);
  release_operation(op);
}

std::optional<MonoInstant> next_byte_captured_at(pa_stream* stream) {
  pa_usec_t latency = 0;
  int negative = 0;
  if (stream == nullptr || pa_stream_get_latency(stream, &latency, &negative) < 0) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  const auto age = std::chrono::microseconds(static_cast<int64_t>(latency));
  // The latency is the age of the next byte to be read, so 20000 microseconds puts its capture 20
  // ms ago; a negative latency puts it ahead of now.
  return negative != 0 ? now + age : now - age;
}

std::optional<MonoInstant> record_stream_origin(const RecordTiming& t, MonoInstant measured, size_t frame_bytes,
                                                uint32_t rate) {
  if (!t.index_valid || !t.playing || t.write_index <= 0 || frame_bytes == 0 || rate == 0) return std::nullopt;
  const uint64_t written = static_cast<uint64_t>(t.write_index) / frame_bytes;
  const auto source = std::chrono::microseconds(static_cast<int64_t>(t.source_usec));
  const auto sink = std::chrono::microseconds(static_cast<int64_t>(t.sink_usec));
  // The byte written next was captured `source` before the measurement (a monitor's
  // plays `sink` after it); `written` frames before it is byte 0.
  const MonoInstant next_written = measured - source + sink;
  // For example, 384000 bytes of 8-byte frames at 48000 Hz are 48000 frames, so byte 0 lies one
  // second before the next written one. The product needs 128 bits: in 64 it would overflow after
  // about four days at that rate.
  return next_written - std::chrono::duration_cast<MonoInstant::duration>(
                            std::chrono::nanoseconds(static_cast<int64_t>(
                                static_cast<unsigned __int128>(written) * 1'000'000'000 / rate)));
}

std::optional<MonoInstant> record_stream_origin(pa_stream* stream, size_t frame_bytes, uint32_t rate) {
  if (stream == nullptr) return std::nullopt;
  const pa_timing_info* i = pa_stream_get_timing_info(stream);
  if (i == nullptr) return std::nullopt;
  RecordTiming t;
  t.write_index = i->write_index;
  t.source_usec = i->source_usec;
  t.sink_usec = i->sink_usec;
  t.playing = i->playing != 0;
  t.index_valid = i->write_index_corrupt == 0;
  // The answer's timestamp is the server's clock when it answered (the library takes
  // it on the wall clock); its age, taken now on that clock, puts it on ours.
  const auto now = std::chrono::steady_clock::now();
  const auto age = std::chrono::microseconds(static_cast<int64_t>(pa_timeval_age(&i->timestamp)));
  return record_stream_origin(t, now - age, frame_bytes, rate);
}

// Counts from the origin each time instead of adding up packet lengths, so rounding does not
// accumulate: frame 24000 at 48000 Hz is 500 ms after the origin.
MonoInstant frame_captured_at(MonoInstant origin, uint64_t index, uint32_t rate) {
  if (rate == 0) return origin;
  return origin + std::chrono::duration_cast<MonoInstant::duration>(std::chrono::nanoseconds(
                      static_cast<int64_t>(static_cast<unsigned __int128>(index) * 1'000'000'000 / rate)));
}

void FrameCarry::take(const uint8_t* data, size_t bytes, uint8_t* out) {
  const size_t held = held_.size();
  const size_t w = whole(bytes);
  // Without a full frame everything is kept for the next call and `out` is untouched; going on
  // would make the unsigned subtraction below wrap.
  if (w == 0) {
    held_.insert(held_.end(), data, data + bytes);
    return;
  }
  const size_t used = w - held;
  if (held != 0) std::memcpy(out, held_.data(), held);
  if (used != 0) std::memcpy(out + held, data, used);
  // Bytes past the last whole frame replace the old carry. With 3 held, 6 new and 8 of them whole,
  // 5 new bytes are used and 1 is kept.
  held_.assign(data + used, data + bytes);
}

}  // namespace vr::audio::pulse
