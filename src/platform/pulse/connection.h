#pragma once
// One connection to the PulseAudio server: a threaded mainloop and its context, with
// the helpers every client of the server uses (lock scope, bounded waits, operations).
#include <pulse/pulseaudio.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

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

  // Waits (with the lock held) until `done` or the 5 s timeout; false on time-out.
  bool wait(const std::function<bool()>& done);
  // Runs an operation to completion (lock held).
  bool finish(pa_operation* op, bool& completed);

  // Connects a new connection of type C (a PaConnection) to `server` (nothing: the
  // environment's server).
  template <class C = PaConnection>
  static Result<std::shared_ptr<C>> open(const std::optional<std::string>& server, const std::string& app) {
    auto c = std::make_shared<C>();
    if (auto s = c->connect(server, app); !s) return err(s.error());
    return c;
  }

  // The server's default sink, or "" when it has none (lock held).
  Result<std::string> default_sink();

 private:
  Status connect(const std::optional<std::string>& server, const std::string& app);
};

}  // namespace vr::audio::pulse
