#pragma once
// Test doubles for the dispatcher: a recording responder and an in-memory channel.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/dispatcher.h"
#include "platform/ipc.h"

namespace vr::lib::testing_support {

struct Reply {
  bool ok = false;
  std::string text;  // the JSON value, or the error text
  std::thread::id thread;
};

class RecordingResponder final : public Responder {
 public:
  void resolve(std::string json) override { record(Reply{true, std::move(json), std::this_thread::get_id()}); }
  void reject(std::string error) override { record(Reply{false, std::move(error), std::this_thread::get_id()}); }

  std::optional<Reply> reply() const {
    std::lock_guard<std::mutex> l(mu_);
    return reply_;
  }
  int count() const {
    std::lock_guard<std::mutex> l(mu_);
    return count_;
  }
  // Waits (bounded, as a hang guard) for the answer of a task command.
  std::optional<Reply> wait() const {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, std::chrono::seconds(20), [&] { return count_ > 0; });
    return reply_;
  }

 private:
  void record(Reply r) {
    std::lock_guard<std::mutex> l(mu_);
    ++count_;
    reply_ = std::move(r);
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Reply> reply_;
  int count_ = 0;
};

class MemoryChannel final : public ipc::Channel {
 public:
  explicit MemoryChannel(uint64_t id) : id(id) {}
  Status send(std::string json) override {
    std::lock_guard<std::mutex> l(mu);
    messages.push_back(std::move(json));
    return {};
  }
  uint64_t id;
  std::mutex mu;
  std::vector<std::string> messages;
};

}  // namespace vr::lib::testing_support
