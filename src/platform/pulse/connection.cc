#include "platform/pulse/connection.h"

namespace vr::audio::pulse {

namespace {
constexpr pa_usec_t kOperationTimeout = 5 * PA_USEC_PER_SEC;
}

PaConnection::~PaConnection() {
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

bool PaConnection::wait(const std::function<bool()>& done) {
  struct Timer {
    pa_threaded_mainloop* ml;
    bool fired = false;
  } timer{mainloop};
  pa_time_event* ev = pa_context_rttime_new(
      context, pa_rtclock_now() + kOperationTimeout,
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* ud) {
        auto* t = static_cast<Timer*>(ud);
        t->fired = true;
        pa_threaded_mainloop_signal(t->ml, 0);
      },
      &timer);
  while (!done() && !timer.fired) pa_threaded_mainloop_wait(mainloop);
  if (ev) pa_threaded_mainloop_get_api(mainloop)->time_free(ev);
  return done();
}

bool PaConnection::finish(pa_operation* op, bool& completed) {
  if (!op) return false;
  const bool ok = wait([&] { return completed || pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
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
  if (pa_context_connect(context, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return err("PulseAudio: cannot connect to the sound server: " + last_error());
  }
  const bool settled = wait([&] {
    const pa_context_state_t s = pa_context_get_state(context);
    return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
  });
  if (!settled) return err("PulseAudio: cannot connect to the sound server: timed out");
  if (pa_context_get_state(context) != PA_CONTEXT_READY) {
    return err("PulseAudio: cannot connect to the sound server: " + last_error());
  }
  return {};
}

Result<std::string> PaConnection::default_sink() {
  struct Query {
    pa_threaded_mainloop* ml;
    std::string name;
    bool done = false;
  } q{mainloop, {}};
  pa_operation* op = pa_context_get_server_info(
      context,
      [](pa_context*, const pa_server_info* i, void* ud) {
        auto* q = static_cast<Query*>(ud);
        if (i && i->default_sink_name) q->name = i->default_sink_name;
        q->done = true;
        pa_threaded_mainloop_signal(q->ml, 0);
      },
      &q);
  if (!finish(op, q.done)) return err("PulseAudio: cannot read the server info: " + last_error());
  return q.name;
}

}  // namespace vr::audio::pulse
