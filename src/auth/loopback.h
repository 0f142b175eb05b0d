#pragma once
// The one-shot sign-in callback listener: a small HTTP/1.1 reader on 127.0.0.1.
//
// It takes the first request whose head arrives complete, whatever its method and
// path, from a program of this account: a connection that another account opens is
// closed at once and changes nothing. Connections that stay idle (browsers open
// speculative ones) or send too much never hold it up; they are closed with the
// listener.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "platform/result.h"

namespace vr::auth {

class LoopbackListener {
 public:
  // Binds 127.0.0.1 on a port the system chooses and starts listening; the error is
  // the system's text.
  static Result<std::unique_ptr<LoopbackListener>> bind();

  uint16_t port() const { return port_; }

  struct Request {
    std::string method;
    std::string target;  // the request target exactly as received
    UniqueFd connection;
  };

  // The first complete request within `timeout`; nothing when none came in time, or
  // the system's error text when the listener failed.
  Result<std::optional<Request>> wait_request(std::chrono::milliseconds timeout);

  // Answers `request` and closes its connection; a send error is ignored.
  static void respond(Request& request, int status, std::string_view content_type, std::string_view body);

  // Stops listening: later connections to the port are refused.
  void close();

 private:
  LoopbackListener(UniqueFd fd, uint16_t port) : fd_(std::move(fd)), port_(port) {}
  UniqueFd fd_;
  uint16_t port_ = 0;
  std::map<int, std::pair<UniqueFd, std::string>> pending_;  // fd -> (connection, head so far)
};

// "http://127.0.0.1:{port}{target}" parsed the way a URL parser does for this form:
// the query's name/value pairs (application/x-www-form-urlencoded: '+' is a blank,
// percent escapes decoded, invalid UTF-8 replaced by U+FFFD; a later value of a
// name wins), or the parser's message when the address is not a URL.
Result<std::map<std::string, std::string>> parse_callback_query(uint16_t port, std::string_view target);

// Percent-encoding for query values: unreserved characters stay, every other byte
// becomes %XX (upper-case hex).
std::string percent_encode(std::string_view text);

}  // namespace vr::auth
