#pragma once
// What native code needs of the front-end bridge: per-call channels and events.
// Both carry JSON text that the sender has already written. Both may be used from
// any thread; a channel keeps its messages in the order they were sent.
#include <memory>
#include <string>

#include "platform/result.h"

namespace vr::ipc {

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
