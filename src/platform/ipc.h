#pragma once
// What native code needs of the front-end bridge: per-call channels and events.
// Both carry JSON text that the sender has already written. Both may be used from
// any thread; a channel keeps its messages in the order they were sent.
#include <cstddef>
#include <memory>
#include <string>

#include "platform/result.h"

namespace vr::ipc {

// The longest page-to-native message the native side reads, in bytes of its JSON text.
// The headless runner and the window's bridge refuse a longer one, before parsing it,
// with message_too_large_error(): a parsed value takes many times its text's size.
inline constexpr size_t kMaxMessageBytes = size_t{1} << 20;

// "message too large: more than 1048576 bytes"
inline std::string message_too_large_error() {
  return "message too large: more than " + std::to_string(kMaxMessageBytes) + " bytes";
}

class Channel {
 public:
  virtual ~Channel() = default;
  // Queues one message (a JSON value) for the page. Fails once the page is gone.
  virtual Status send(std::string json) = 0;
};

using ChannelPtr = std::shared_ptr<Channel>;

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // Emits event `name` with a JSON payload to every listener.
  virtual Status emit(const std::string& name, std::string json_payload) = 0;
};

}  // namespace vr::ipc
