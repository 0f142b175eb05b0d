#pragma once
// Native-to-page messages on their way to the window. Any thread may push; the
// messages reach the page in push order, handed over on the main thread in batches.
// Channel messages (levels up to 15 times a second per stream, progress, records) may
// wait a moment for company, so that the streams' levels share one hand-over to the web
// view; an answer or an event goes at once and takes everything before it along.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/dispatcher.h"
#include "messages/json.h"
#include "platform/ipc.h"

namespace vr::shell {

class Outbound {
 public:
  // Runs a function on the main thread once `delay` has passed (zero: as soon as the
  // main loop is free; the shell installs the main loop's).
  using Schedule = std::function<void(std::function<void()>, std::chrono::milliseconds delay)>;
  // Hands a batch of messages to the page, on the main thread.
  using Deliver = std::function<void(std::vector<std::string>)>;
  // How long a channel message may wait for others: longer than a level stream's period
  // (1/15 s), so each hand-over carries both streams' levels, and about as often as the
  // page draws its meters (ten times a second). Each hand-over costs the main thread and
  // the web view's IPC far more than what it carries.
  static constexpr std::chrono::milliseconds kChannelHold{100};

  // Until a sink is attached, messages wait.
  void attach(Schedule schedule, Deliver deliver);
  // `may_wait`: the message may wait up to kChannelHold for others.
  void push(std::string message, bool may_wait = false);

  // The page's generation: a new document starts a new one, and channels of an
  // earlier document then refuse to send.
  uint64_t generation() const { return generation_.load(); }
  void new_document() { generation_.fetch_add(1); }

 private:
  void flush();
  std::mutex mu_;
  std::deque<std::string> pending_;
  bool scheduled_ = false;       // a hand-over as soon as the main loop is free
  bool scheduled_held_ = false;  // a hand-over after kChannelHold
  Schedule schedule_;
  Deliver deliver_;
  std::atomic<uint64_t> generation_{0};
};

// Answers one call of the page through the outbound queue.
class WindowResponder final : public lib::Responder {
 public:
  WindowResponder(std::shared_ptr<Outbound> out, messages::Json id) : out_(std::move(out)), id_(std::move(id)) {}
  void resolve(std::string json_value) override;
  void reject(std::string error_text) override;

 private:
  std::shared_ptr<Outbound> out_;
  messages::Json id_;
};

class WindowChannel final : public ipc::Channel {
 public:
  WindowChannel(std::shared_ptr<Outbound> out, uint64_t id)
      : out_(std::move(out)), id_(id), generation_(out_->generation()) {}
  Status send(std::string json) override;

 private:
  std::shared_ptr<Outbound> out_;
  uint64_t id_;
  uint64_t generation_;
};

class WindowEvents final : public ipc::EventEmitter {
 public:
  explicit WindowEvents(std::shared_ptr<Outbound> out) : out_(std::move(out)) {}
  Status emit(const std::string& name, std::string json_payload) override;

 private:
  std::shared_ptr<Outbound> out_;
};

// Opens a channel from its reference {"__channel":K}.
lib::ChannelOpener window_channel_opener(std::shared_ptr<Outbound> out);

}  // namespace vr::shell
