#pragma once
// The window side of the page <-> native protocol: the script injected into the top
// frame, the envelope it posts, and the native-to-page messages.
#include <cstddef>
#include <string>
#include <string_view>

#include "messages/json.h"
#include "platform/ipc.h"

namespace vr::shell {

// Name of the script message handler the injected script posts to.
inline constexpr const char* kScriptHandlerName = "vlIpc";

// A fresh per-process secret: 32 random bytes as 64 hex digits.
std::string new_bridge_token();

// The script that defines window.__VL_IPC__ (post, subscribe, deliver), holding
// `token` in its closure.
std::string injected_script(std::string_view token);

struct PageMessage {
  enum class Kind {
    kCall,    // a well-formed call: id, cmd, args
    kRefuse,  // answer `id` with `error`
    kDrop,    // not ours (no or wrong token, not an envelope): drop with `error` logged
  } kind = Kind::kDrop;
  messages::Json id;
  std::string cmd;
  messages::Json args;
  std::string error;
};

// Reads one posted envelope {"token":T,"id":N,"message":{"id":N,"cmd":..,"args":{..}}}.
// A message whose own text is longer than `max_bytes` is refused by its id before
// it is parsed.
PageMessage read_page_message(std::string_view text, std::string_view token,
                              size_t max_bytes = ipc::kMaxMessageBytes);

// Native-to-page messages, as JSON text.
std::string answer_value(const messages::Json& id, std::string_view value_json);
std::string answer_error(const messages::Json& id, std::string_view error);
std::string channel_message(uint64_t channel, std::string_view message_json);
std::string event_message(std::string_view name, std::string_view payload_json);

// JavaScript that hands `messages` (a sequence of native-to-page JSON texts) to the page.
std::string deliver_script(const std::string* messages, size_t count);

}  // namespace vr::shell
