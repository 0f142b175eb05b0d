#pragma once
// An ipc::Channel for tests that keeps every message sent to it, in order; it can play
// a page that has gone (each send is still kept, and then fails).
#include <mutex>
#include <string>
#include <vector>

#include "platform/ipc.h"

namespace vr::ipc::fake {

class RecordingChannel final : public Channel {
 public:
  Status send(std::string json) override {
    std::lock_guard<std::mutex> l(mu_);
    messages_.push_back(std::move(json));
    if (fail_) return err("page gone");
    return {};
  }
  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> l(mu_);
    return messages_;
  }
  void fail_sends() {
    std::lock_guard<std::mutex> l(mu_);
    fail_ = true;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> messages_;
  bool fail_ = false;
};

}  // namespace vr::ipc::fake
