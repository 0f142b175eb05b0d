/*
 * Starts named threads and reports fatal errors. A started thread stores its full name in a
 * thread-local string and gives the OS a shortened copy before its body runs. The fatal hook is
 * one process-wide atomic pointer, and the recording spawner checks its planned refusals before it
 * turns to the real spawner.
 */
#include "platform/threads.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <system_error>

namespace vr {

namespace {
thread_local std::string t_name;
}

const std::string& current_thread_name() { return t_name; }

// Linux rejects a longer name instead of cutting it, so "session-limit-supervisor" becomes
// "session-limit-s".
std::string os_thread_name(const std::string& name) { return name.substr(0, 15); }

void set_current_thread_name(const std::string& name) {
  t_name = name;
  pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
}

namespace {
std::atomic<ThreadFatalHook> g_fatal_hook{nullptr};
}

void report_thread_fatal(const std::string& name, const char* what) {
  std::fprintf(stderr, "thread '%s' ended by a fatal error: %s\n", name.c_str(), what);
  if (ThreadFatalHook hook = g_fatal_hook.load()) hook(name, what);
}

void set_thread_fatal_hook(ThreadFatalHook hook) { g_fatal_hook.store(hook); }

Result<std::thread> OsThreadSpawner::spawn(const std::string& name, std::function<void()> body) {
  // Catches only a failure to start. An exception from `body` is raised on the new thread, out of
  // reach here; spawn_thread wraps its body for that case.
  try {
    return std::thread([name, body = std::move(body)]() mutable {
      set_current_thread_name(name);
      body();
    });
  } catch (const std::system_error& e) {
    return err(e.what());
  }
}

ThreadSpawner& default_spawner() {
  static OsThreadSpawner spawner;
  return spawner;
}

Result<std::thread> RecordingSpawner::spawn(const std::string& name, std::function<void()> body) {
  {
    std::lock_guard<std::mutex> l(mu_);
    names_.push_back(name);
    // One matching spawn uses up one planned refusal, oldest first; the refused name is already
    // recorded.
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
      if (it->first == name) {
        std::string e = std::move(it->second);
        failures_.erase(it);
        return err(e);
      }
    }
  }
  return os_.spawn(name, std::move(body));
}

void RecordingSpawner::fail_next(const std::string& name, std::string error) {
  std::lock_guard<std::mutex> l(mu_);
  failures_.emplace_back(name, std::move(error));
}

std::vector<std::string> RecordingSpawner::names() const {
  std::lock_guard<std::mutex> l(mu_);
  return names_;
}

}  // namespace vr
