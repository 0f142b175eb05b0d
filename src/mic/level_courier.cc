/*
 * Hands level figures from a posting thread to a delivering one through one-slot mailboxes. post
 * stores the pair, raises a flag and bumps a shared counter; the courier's loop wakes on that
 * counter and lets each live mailbox send what it holds. The courier keeps its mailboxes weakly
 * and a mailbox shares only the counter, so neither keeps the other alive.
 */
#include "mic/level_courier.h"

#include <bit>
#include <cstring>
#include <string>

#include "messages/json.h"
#include "messages/signal.h"
#include "platform/threads.h"

namespace vr::mic {

LevelMailbox::LevelMailbox(std::shared_ptr<CourierSignal> signal, ipc::ChannelPtr channel, std::string_view stream)
    : signal_(std::move(signal)), channel_(std::move(channel)), stream_(stream) {}

void LevelMailbox::post(float level, float peak) {
  // One 64-bit word holds both floats, so a reader never pairs the level of one post with the peak
  // of another. Level 0.5 and peak 1.0 become 0x3F0000003F800000.
  const uint64_t packed = (uint64_t{std::bit_cast<uint32_t>(level)} << 32) | std::bit_cast<uint32_t>(peak);
  value_.store(packed, std::memory_order_relaxed);
  waiting_.store(true, std::memory_order_release);
  signal_->wake();
}

void LevelMailbox::deliver() {
  // The flag is cleared before the value is read: a post in between raises it again, so its level
  // may be sent twice but is not lost.
  if (!waiting_.exchange(false, std::memory_order_acquire)) return;
  const uint64_t packed = value_.load(std::memory_order_relaxed);
  messages::AudioLevelMessage m;
  m.stream = std::string(stream_);
  m.level = std::bit_cast<float>(static_cast<uint32_t>(packed >> 32));
  m.peak = std::bit_cast<float>(static_cast<uint32_t>(packed));
  if (channel_) {
    auto ignored = channel_->send(messages::to_json(m));
    (void)ignored;
  }
}

std::shared_ptr<LevelCourier> LevelCourier::shared() {
  static const std::shared_ptr<LevelCourier> courier = threaded();
  return courier;
}

std::shared_ptr<LevelCourier> LevelCourier::threaded() {
  auto c = std::shared_ptr<LevelCourier>(new LevelCourier());
  // The thread gets a raw pointer, since a share of its own would keep the destructor from ever
  // running. The destructor joins, so the pointer stays valid.
  c->thread_ = std::thread([raw = c.get()] {
    set_current_thread_name("mic-level");
    raw->run();
  });
  return c;
}

std::shared_ptr<LevelCourier> LevelCourier::manual() { return std::shared_ptr<LevelCourier>(new LevelCourier()); }

LevelCourier::~LevelCourier() {
  if (!thread_.joinable()) return;
  stopping_.store(true, std::memory_order_release);
  signal_->wake();
  thread_.join();
}

std::shared_ptr<LevelMailbox> LevelCourier::open(ipc::ChannelPtr channel, std::string_view stream) {
  auto box = std::make_shared<LevelMailbox>(signal_, std::move(channel), stream);
  std::lock_guard<std::mutex> l(mu_);
  std::erase_if(boxes_, [](const std::weak_ptr<LevelMailbox>& w) { return w.expired(); });
  boxes_.push_back(box);
  return box;
}

void LevelCourier::deliver_pending() {
  std::vector<std::shared_ptr<LevelMailbox>> live;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& w : boxes_) {
      if (auto box = w.lock()) live.push_back(std::move(box));
    }
  }
  // Sends without mu_, so a slow channel does not hold up open().
  for (auto& box : live) box->deliver();
}

void LevelCourier::run() {
  for (;;) {
    // Read before delivering: a post that arrives later changes the counter, and the wait below
    // returns at once.
    const uint32_t seen = signal_->count.load(std::memory_order_acquire);
    deliver_pending();  // once more after the stop, for what was posted before it
    if (stopping_.load(std::memory_order_acquire)) return;
    signal_->count.wait(seen, std::memory_order_acquire);
  }
}

}  // namespace vr::mic
