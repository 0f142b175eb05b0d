/*
 * Builds and reads the texts that pass between the page and native code. The injected script wraps
 * what the page posts in an envelope with the token, and read_page_message turns that envelope
 * into a call, a refusal or a drop. The other way, each message becomes one JSON object, and
 * deliver_script turns a run of them into script calls. Nothing is kept between calls, so the
 * script and the reader must be given the same token.
 */
#include "shell/protocol.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/fatal.h"

namespace vr::shell {

using messages::Json;
using messages::JsonWriter;

std::string new_bridge_token() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may return fewer bytes than asked, so each round fills the rest from got; an
    // interrupted call is repeated.
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fatal("no random bytes for the bridge token");
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first: 0x3f gives "3f". Hex digits need no escaping, which injected_script and
    // envelope_head rely on.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string injected_script(std::string_view token) {
  // Everything the page could replace later (JSON, the handler, bind) is taken now,
  // before any page script runs; the token never leaves this closure.
  std::string s = R"JS((() => {
  "use strict";
  const token = ")JS";
  s.append(token);
  // post must write token, id and message in this order and without spaces, because envelope_head
  // compares those bytes exactly. Messages that arrive before the first subscribe wait in queue
  // and go to that first listener; afterwards queue is null and deliver calls the listeners
  // directly.
  s += R"JS(";
  const handler = window.webkit.messageHandlers.vlIpc;
  const postNative = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const listeners = [];
  let queue = [];
  const api = Object.freeze({
    post(message) {
      const id = message !== null && typeof message === "object" && typeof message.id === "number" ? message.id : null;
      postNative('{"token":"' + token + '","id":' + stringify(id) + ',"message":' + stringify(message) + "}");
    },
    subscribe(fn) {
      listeners.push(fn);
      if (queue !== null) {
        const pending = queue;
        queue = null;
        for (const m of pending) fn(m);
      }
    },
    deliver(message) {
      if (queue !== null) {
        queue.push(message);
        return;
      }
      for (const fn of listeners.slice()) {
        try {
          fn(message);
        } catch (e) {
          console.error("[ipc] listener failed:", e);
        }
      }
    },
  });
  Object.defineProperty(window, "__VL_IPC__", { value: api, writable: false, configurable: false, enumerable: false });
})();
)JS";
  return s;
}

namespace {

PageMessage drop(std::string why) {
  PageMessage m;
  m.kind = PageMessage::Kind::kDrop;
  m.error = std::move(why);
  return m;
}

PageMessage refuse(Json id, std::string why) {
  PageMessage m;
  m.kind = PageMessage::Kind::kRefuse;
  m.id = std::move(id);
  m.error = std::move(why);
  return m;
}

struct EnvelopeHead {
  Json id;
  size_t message_start;  // where the message's own text begins
};

// Reads the head of an envelope that the injected script wrote, without parsing the
// message: {"token":"T","id":N,"message":
std::optional<EnvelopeHead> envelope_head(std::string_view text, std::string_view token) {
  const std::string head = "{\"token\":\"" + std::string(token) + "\",\"id\":";
  if (text.substr(0, head.size()) != head) return std::nullopt;
  std::string_view rest = text.substr(head.size());
  constexpr std::string_view kMessageKey = ",\"message\":";
  const size_t comma = rest.find(kMessageKey);
  if (comma == std::string_view::npos || comma > 32) return std::nullopt;
  auto id = messages::parse_json(rest.substr(0, comma));
  if (!id.ok() || !(id->is_number() || id->is_null())) return std::nullopt;
  // With token ab and id 7 the head is 19 characters, the id 1 and the key 11, so the message
  // starts at offset 31.
  return EnvelopeHead{std::move(id).value(), head.size() + comma + kMessageKey.size()};
}

// Room for the envelope around a message: the token, the id and the keys.
constexpr size_t kEnvelopeBytes = 256;

}  // namespace

PageMessage read_page_message(std::string_view text, std::string_view token, size_t max_bytes) {
  if (text.size() > max_bytes) {
    auto head = envelope_head(text, token);
    // The 1 is the envelope's closing brace. With a limit of 1000 and a message starting at 93, a
    // text of 1100 holds 1006 and is refused; one of 1090 holds 996 and is parsed.
    if (head && text.size() - head->message_start - 1 > max_bytes) {
      return refuse(std::move(head->id), ipc::message_too_large_error());
    }
    // Without a readable head the message's own length is unknown, so the whole text is measured
    // against the limit plus the envelope's room.
    if (!head && text.size() > max_bytes + kEnvelopeBytes) return drop("oversized message without a valid token");
  }
  auto parsed = messages::parse_json(text);
  if (!parsed.ok() || !parsed->is_object()) return drop("message is not an envelope");
  const Json* t = parsed->find("token");
  if (t == nullptr || !t->is_string() || t->as_string() != token) return drop("message without a valid token");
  const Json* env_id = parsed->find("id");
  Json id = env_id ? *env_id : Json();
  const Json* msg = parsed->find("message");
  if (msg == nullptr || !msg->is_object()) {
    // There is no message object to take an id from, so the refusal goes to the envelope's id.
    return refuse(id, messages::invalid_type(msg ? messages::describe(*msg) : "null", "a request object").text);
  }
  const Json* mid = msg->find("id");
  if (mid == nullptr) return refuse(Json(), messages::missing_field("id").text);
  id = *mid;
  const Json* cmd = msg->find("cmd");
  if (cmd == nullptr) return refuse(id, messages::missing_field("cmd").text);
  if (!cmd->is_string()) return refuse(id, messages::invalid_type(messages::describe(*cmd), "a string").text);
  // Absent args become an empty object; args that are present but not an object, null included,
  // are refused.
  Json args = Json::object();
  if (const Json* a = msg->find("args"); a != nullptr) {
    if (!a->is_object()) return refuse(id, messages::invalid_type(messages::describe(*a), "a map").text);
    args = *a;
  }
  PageMessage m;
  m.kind = PageMessage::Kind::kCall;
  m.id = std::move(id);
  m.cmd = cmd->as_string();
  m.args = std::move(args);
  return m;
}

// value_json is inserted as it stands, so it must already be one complete JSON value.
std::string answer_value(const Json& id, std::string_view value_json) {
  std::string s;
  JsonWriter w(s);
  w.begin_object().key("id");
  messages::write_json(w, id);
  w.key("ok").boolean(true).key("value").raw(value_json).end_object();
  return s;
}

std::string answer_error(const Json& id, std::string_view error) {
  std::string s;
  JsonWriter w(s);
  w.begin_object().key("id");
  messages::write_json(w, id);
  w.key("ok").boolean(false).key("error").string(error).end_object();
  return s;
}

std::string channel_message(uint64_t channel, std::string_view message_json) {
  std::string s;
  JsonWriter w(s);
  w.begin_object().key("channel").u64(channel).key("message").raw(message_json).end_object();
  return s;
}

std::string event_message(std::string_view name, std::string_view payload_json) {
  std::string s;
  JsonWriter w(s);
  w.begin_object().key("event").string(name).key("payload").raw(payload_json).end_object();
  return s;
}

// Each message becomes one statement, in array order, so the page receives them in that order.
// JSON text serves directly as the JavaScript argument, and a count of zero gives an empty script.
std::string deliver_script(const std::string* msgs, size_t count) {
  std::string s;
  for (size_t i = 0; i < count; ++i) {
    s += "window.__VL_IPC__.deliver(";
    s += msgs[i];
    s += ");";
  }
  return s;
}

}  // namespace vr::shell
