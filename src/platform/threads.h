#pragma once
// Named threads. Every thread the program starts has its full name in our own
// registry (readable through current_thread_name()); the OS sees the first 15 bytes.
// A thread whose body ends with an exception (a FatalInternalError above all) is
// marked as ended by a fatal error instead of taking the process down.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace vr {

// The full name of the calling thread ("" for threads we did not start).
const std::string& current_thread_name();
// Names the calling thread (registry and OS name).
void set_current_thread_name(const std::string& name);
// The OS name that `name` gets (its first 15 bytes).
std::string os_thread_name(const std::string& name);

class ThreadSpawner {
 public:
  virtual ~ThreadSpawner() = default;
  // Starts `body` on a new thread named `name`, or returns the OS error text.
  virtual Result<std::thread> spawn(const std::string& name, std::function<void()> body) = 0;
};

// Starts real OS threads.
class OsThreadSpawner final : public ThreadSpawner {
 public:
  Result<std::thread> spawn(const std::string& name, std::function<void()> body) override;
};

ThreadSpawner& default_spawner();

// The outcome of a thread: its value, or nothing when it ended by a fatal error.
template <class T>
class JoinHandle {
 public:
  struct Slot {
    std::optional<T> value;
  };
  JoinHandle() = default;
  JoinHandle(std::thread t, std::shared_ptr<Slot> slot) : thread_(std::move(t)), slot_(std::move(slot)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& o) noexcept {
    detach();
    thread_ = std::move(o.thread_);
    slot_ = std::move(o.slot_);
    return *this;
  }
  ~JoinHandle() { detach(); }

  bool joinable() const { return thread_.joinable(); }
  // Waits for the thread. Nothing when it ended by a fatal error.
  std::optional<T> join() {
    if (thread_.joinable()) thread_.join();
    std::optional<T> out = std::move(slot_->value);
    slot_.reset();
    return out;
  }
  void detach() {
    if (thread_.joinable()) thread_.detach();
    slot_.reset();
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  std::thread thread_;
  std::shared_ptr<Slot> slot_;
};

// Writes "thread '{name}' ended by a fatal error: {what}" to standard error, then
// hands the error to the hook, if one is set (crash reporting sets one).
void report_thread_fatal(const std::string& name, const char* what);
using ThreadFatalHook = void (*)(const std::string& name, const char* what);
void set_thread_fatal_hook(ThreadFatalHook hook);

template <class T, class F>
Result<JoinHandle<T>> spawn_thread(ThreadSpawner& spawner, const std::string& name, F body) {
  auto slot = std::make_shared<typename JoinHandle<T>::Slot>();
  auto run = [slot, name, body = std::move(body)]() mutable {
    try {
      slot->value.emplace(body());
    } catch (const std::exception& e) {
      report_thread_fatal(name, e.what());
    } catch (...) {
      report_thread_fatal(name, "unknown exception");
    }
  };
  auto t = spawner.spawn(name, std::move(run));
  if (!t) return err(t.error());
  return JoinHandle<T>(std::move(*t), std::move(slot));
}

// A spawner for tests: records the names asked for, refuses names on cue and
// otherwise starts real threads.
class RecordingSpawner final : public ThreadSpawner {
 public:
  Result<std::thread> spawn(const std::string& name, std::function<void()> body) override;
  void fail_next(const std::string& name, std::string error);
  std::vector<std::string> names() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> names_;
  std::vector<std::pair<std::string, std::string>> failures_;
  OsThreadSpawner os_;
};

}  // namespace vr
