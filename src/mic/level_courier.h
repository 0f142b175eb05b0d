#pragma once
// Delivery of level messages off the audio thread.
//
// A stream's data callback posts its latest level into a mailbox: two atomic stores
// and a wake-up, never a wait, a lock or an allocation. The courier's own thread
// ("mic-level") writes the JSON and sends it on the stream's channel. A level the
// courier has not taken yet is replaced by the newer one: the meter shows the latest
// level, and a consumer that falls behind sees fewer messages, never an older one or
// a stalled microphone.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/ipc.h"

namespace vr::mic {

// What wakes a courier: a counter its thread waits on.
struct CourierSignal {
  std::atomic<uint32_t> count{0};
  void wake() {
    count.fetch_add(1, std::memory_order_release);
    count.notify_one();
  }
};

class LevelMailbox {
 public:
  LevelMailbox(std::shared_ptr<CourierSignal> signal, ipc::ChannelPtr channel, std::string_view stream);
  LevelMailbox(const LevelMailbox&) = delete;
  LevelMailbox& operator=(const LevelMailbox&) = delete;

  // The callback side: stores the level for delivery, replacing one still waiting.
  void post(float level, float peak);

 private:
  friend class LevelCourier;
  // The courier side: sends what is waiting, if anything.
  void deliver();

  std::shared_ptr<CourierSignal> signal_;
  ipc::ChannelPtr channel_;
  std::string_view stream_;
  std::atomic<uint64_t> value_{0};  // level bits << 32 | peak bits
  std::atomic<bool> waiting_{false};
};

class LevelCourier {
 public:
  // The process's courier, delivering on its thread "mic-level" (started on first use).
  static std::shared_ptr<LevelCourier> shared();
  // A courier of its own with its thread "mic-level"; releasing the last share stops
  // and joins that thread.
  static std::shared_ptr<LevelCourier> threaded();
  // A courier without a thread: deliver_pending() delivers (for tests).
  static std::shared_ptr<LevelCourier> manual();
  ~LevelCourier();

  // A mailbox for one stream's messages on `channel`; `stream` names the stream in the
  // message ("mic") and must outlive the mailbox. Deliveries stop once the mailbox is
  // released (one in progress finishes on the courier's thread; nobody waits for it).
  // A mailbox does not keep its courier alive.
  std::shared_ptr<LevelMailbox> open(ipc::ChannelPtr channel, std::string_view stream);

  // Sends every waiting level on the calling thread.
  void deliver_pending();

 private:
  friend class LevelMailbox;
  LevelCourier() = default;
  void run();

  std::mutex mu_;
  std::vector<std::weak_ptr<LevelMailbox>> boxes_;  // under mu_
  std::shared_ptr<CourierSignal> signal_ = std::make_shared<CourierSignal>();
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace vr::mic
