/*
 * Queues messages for the page under one mutex and hands them over in batches. push and attach
 * book a flush through the installed schedule, and flush empties the whole queue into deliver.
 * Both callbacks run outside the lock, so they may push again. The booked function holds a plain
 * `this`, so the queue must outlive it.
 */
#include "shell/outbound.h"

#include "shell/protocol.h"

namespace vr::shell {

void Outbound::attach(Schedule schedule, Deliver deliver) {
  bool need;
  {
    std::lock_guard<std::mutex> l(mu_);
    schedule_ = std::move(schedule);
    deliver_ = std::move(deliver);
    need = !pending_.empty() && !scheduled_;
    if (need) scheduled_ = true;
  }
  if (need) schedule_([this] { flush(); }, std::chrono::milliseconds(0));
}

void Outbound::push(std::string message, bool may_wait) {
  Schedule schedule;
  std::chrono::milliseconds delay(0);
  {
    std::lock_guard<std::mutex> l(mu_);
    pending_.push_back(std::move(message));
    if (scheduled_ || !schedule_) return;
    // A channel message at 0 ms books a flush for 100 ms, and another at 30 ms joins it. An event
    // at 40 ms still books its own at once, which takes all three in order.
    if (may_wait) {
      if (scheduled_held_) return;
      scheduled_held_ = true;
      delay = kChannelHold;
    } else {
      scheduled_ = true;
    }
    schedule = schedule_;
  }
  schedule([this] { flush(); }, delay);
}

void Outbound::flush() {
  std::vector<std::string> batch;
  Deliver deliver;
  {
    std::lock_guard<std::mutex> l(mu_);
    batch.assign(std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
    pending_.clear();
    // A hand-over still to come finds nothing, or what was pushed after this one.
    scheduled_ = false;
    // The held timer itself is not cancelled, so a channel message pushed after this may leave
    // sooner than its full hold.
    scheduled_held_ = false;
    deliver = deliver_;
  }
  if (!batch.empty()) deliver(std::move(batch));
}

void WindowResponder::resolve(std::string json_value) { out_->push(answer_value(id_, json_value)); }
void WindowResponder::reject(std::string error_text) { out_->push(answer_error(id_, error_text)); }

Status WindowChannel::send(std::string json) {
  // The generation was taken when the channel was opened, so a new document cuts off older
  // channels.
  if (out_->generation() != generation_) return err("the page that opened this channel is gone");
  out_->push(channel_message(id_, json), /*may_wait=*/true);
  return {};
}

Status WindowEvents::emit(const std::string& name, std::string json_payload) {
  out_->push(event_message(name, json_payload));
  return {};
}

lib::ChannelOpener window_channel_opener(std::shared_ptr<Outbound> out) {
  return [out](const messages::Json& ref) -> Result<ipc::ChannelPtr> {
    const messages::Json* id = ref.is_object() ? ref.find("__channel") : nullptr;
    if (id == nullptr || !id->is_u64()) {
      return err("invalid type: " + messages::describe(ref) + ", expected a channel reference");
    }
    return ipc::ChannelPtr(std::make_shared<WindowChannel>(out, id->as_u64()));
  };
}

}  // namespace vr::shell
