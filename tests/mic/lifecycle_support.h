#pragma once
// Test doubles for the recording lifecycle: a thread spawner that refuses or holds
// named threads, device streams with scripted shutdowns, recording sinks with
// scripted finishes, and a fixture that makes fresh lifecycles on a manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mic/lifecycle.h"
#include "mic/lifecycle_internal.h"
#include "platform/clock.h"
#include "platform/threads.h"
#include "platform/temp_folder.h"

namespace vr::mic::testing {

using namespace std::chrono_literals;

// Waits (bounded, as a hang guard) for `pred`; for events other threads produce.
inline bool eventually(const std::function<bool()>& pred, std::chrono::seconds guard = 20s) {
  const auto end = std::chrono::steady_clock::now() + guard;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Starts real named threads, except for names it is told to refuse (always) or to
// hold: a held job waits until the test runs it.
class ScriptedSpawner final : public ThreadSpawner {
 public:
  ~ScriptedSpawner() override {
    std::lock_guard<std::mutex> l(mu_);
    held_.clear();
  }
  Result<std::thread> spawn(const std::string& name, std::function<void()> body) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      names_.push_back(name);
      if (refused_.count(name)) return err("refused by the test");
      if (holding_.count(name)) {
        held_[name].push_back(std::move(body));
        cv_.notify_all();
        return std::thread();
      }
    }
    return os_.spawn(name, std::move(body));
  }
  // Drops the jobs still held, never run: they hold what the test made, which may hold
  // this spawner in turn. Destroyed outside the lock, as their owners may spawn again.
  void drop_held() {
    std::map<std::string, std::vector<std::function<void()>>> dropped;
    {
      std::lock_guard<std::mutex> l(mu_);
      dropped.swap(held_);
    }
  }
  void refuse(const std::string& name) {
    std::lock_guard<std::mutex> l(mu_);
    refused_.insert(name);
  }
  void hold(const std::string& name) {
    std::lock_guard<std::mutex> l(mu_);
    holding_.insert(name);
  }
  size_t held(const std::string& name) {
    std::lock_guard<std::mutex> l(mu_);
    return held_[name].size();
  }
  // Takes the oldest held job of `name` (waiting until there is one).
  std::function<void()> take(const std::string& name) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, 20s, [&] { return !held_[name].empty(); });
    if (held_[name].empty()) return [] { ADD_FAILURE() << "no held job"; };
    auto job = std::move(held_[name].front());
    held_[name].erase(held_[name].begin());
    return job;
  }
  // Runs the oldest held job of `name` on a thread of that name and waits for it.
  void run_held(const std::string& name) {
    auto job = take(name);
    auto t = os_.spawn(name, std::move(job));
    if (t.ok() && t->joinable()) t->join();
  }
  // The same without waiting for it to end.
  std::thread start_held(const std::string& name) {
    auto t = os_.spawn(name, take(name));
    return t.ok() ? std::move(*t) : std::thread();
  }
  int count(const std::string& name) {
    std::lock_guard<std::mutex> l(mu_);
    int n = 0;
    for (const auto& s : names_) n += s == name;
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> names_;
  std::set<std::string> refused_, holding_;
  std::map<std::string, std::vector<std::function<void()>>> held_;
  OsThreadSpawner os_;
};

// A device stream whose shutdown the test scripts.
struct StreamScript {
  std::atomic<int> shutdowns{0};
  std::optional<std::string> error;
  bool throws = false;
  std::function<void()> on_shutdown;  // what the stream does as it stops
};

class FakeStream final : public CaptureStream {
 public:
  explicit FakeStream(std::shared_ptr<StreamScript> script) : script_(std::move(script)) {}
  Status shut_down() override {
    script_->shutdowns.fetch_add(1);
    if (script_->on_shutdown) script_->on_shutdown();
    if (script_->throws) throw FatalInternalError("stream teardown broke");
    if (script_->error) return err(*script_->error);
    return {};
  }

 private:
  std::shared_ptr<StreamScript> script_;
};

inline StreamBuilder stream_builder(std::shared_ptr<StreamScript> script, std::function<void()> during = {}) {
  return [script, during]() -> StreamBuild {
    if (during) during();
    return StreamBuild{std::make_unique<FakeStream>(script), {}, true};
  };
}

// A checker whose answers the test sets; deletions really remove the file.
class ScriptedChecker final : public ArtifactIdentityChecker {
 public:
  Status delete_verified_artifact(const encoder::ArtifactIdentity& identity) const override {
    if (refuse_delete) return err("identity changed");
    return mic::delete_verified_artifact(identity);
  }
  Status verify_kept_artifact(const encoder::ArtifactIdentity& identity) const override {
    if (refuse_keep) return err("identity changed");
    return mic::verify_kept_artifact(identity);
  }
  std::atomic<bool> refuse_delete{false};
  std::atomic<bool> refuse_keep{false};
};

struct LifecycleFixture : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<DeviceLease> lease = std::make_shared<DeviceLease>(clock);
  std::shared_ptr<ScriptedSpawner> spawner = std::make_shared<ScriptedSpawner>();
  std::shared_ptr<ScriptedChecker> checker = std::make_shared<ScriptedChecker>();
  testing_support::TempFolder folder;
  // Outlives the test: a drain may still pass a point after the test has ended.
  struct Points {
    std::mutex mu;
    std::function<void(const std::string&)> on_point;
  };
  std::shared_ptr<Points> points = std::make_shared<Points>();
  std::shared_ptr<RecordingLifecycle> lifecycle;

  LifecyclePolicy test_policy() {
    LifecyclePolicy p;
    p.lease_wait_ms = 0;
    p.heartbeat_wait_ms = 0;
    return p;
  }
  std::shared_ptr<RecordingLifecycle> make(LifecyclePolicy policy, RecordingMaker maker = {}) {
    LifecycleDeps deps;
    deps.lease = lease;
    deps.clock = clock;
    deps.spawner = spawner;
    deps.checker = checker;
    deps.make_recording = maker ? maker : recording_maker_in(folder.path());
    deps.policy = policy;
    deps.start_watchdog_thread = false;
    deps.test_point = [points = points](const std::string& p) {
      std::function<void(const std::string&)> f;
      {
        std::lock_guard<std::mutex> l(points->mu);
        f = points->on_point;
      }
      if (f) f(p);
    };
    return RecordingLifecycle::create(std::move(deps));
  }
  void SetUp() override { lifecycle = make(test_policy()); }
  void at_point(std::function<void(const std::string&)> f) {
    std::lock_guard<std::mutex> l(points->mu);
    points->on_point = std::move(f);
  }
  void advance(std::chrono::milliseconds d) { clock->advance(d); }
  // Advances the clock and runs one watchdog cycle.
  void fire_after(std::chrono::milliseconds d) {
    advance(d);
    lifecycle->watchdog().run_cycle();
  }
  std::shared_ptr<SessionLane> lane(const std::string& id) { return lifecycle->core_for_test()->find_lane(id); }
  std::optional<RecordingResolution> settled(const std::string& id, std::chrono::seconds guard = 20s) {
    auto l = lane(id);
    if (!l) return std::nullopt;
    if (!eventually([&] { return is_recording_resolution_settled(*l->resolution); }, guard)) return std::nullopt;
    return read_recording_resolution(*l->resolution);
  }
  bool lease_idle() {
    return eventually([&] { return lease->state().kind == DeviceLeaseStateKind::Idle; });
  }
  bool owners_back_to(size_t n) {
    return eventually([&] { return lifecycle->registry().owner_count() == n; });
  }
};

}  // namespace vr::mic::testing
