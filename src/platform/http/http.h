#pragma once
// The HTTP client every service request goes through: one libcurl transfer per call,
// blocking (run it on the blocking pool).
//
// - Only the schemes in `allowed_schemes` are used; an address with any other scheme
//   is refused before anything is sent. Redirects are never followed: a 3xx is an
//   ordinary status for the caller.
// - Bodies are sent with their length up front, without "Expect: 100-continue".
// - Every time limit is an option; zero means none.
//
// The outcome tells "no response" (a failure, with the client's short description)
// apart from "a status arrived", and a body that could not be read completely.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vr::http {

using Millis = std::chrono::milliseconds;

// The standard reason phrase of a status code, or "<unknown status code>".
std::string_view reason_phrase(int status);
// "{code} {phrase}", as failure texts write a status.
std::string status_text(int status);

// The scheme of an absolute address, lower-cased ("https"), or "" when there is none.
std::string url_scheme(std::string_view url);

enum class FailureKind { kTimeout, kRefused, kOther };

struct Failure {
  FailureKind kind = FailureKind::kOther;
  std::string text;  // short description, never the address
};

struct Options {
  std::vector<std::string> allowed_schemes = {"https"};
  Millis connect_timeout{0};
  // From the start of the transfer until the response's status line and headers.
  Millis response_timeout{0};
  // From the end of the headers until the whole body is in.
  Millis body_timeout{0};
  // The whole transfer.
  Millis total_timeout{0};
  // Abort when fewer than low_speed_bytes per second move for low_speed_time.
  Millis low_speed_time{0};
  long low_speed_bytes = 1;
};

// A request body read in pieces: fill up to `size` bytes, return how many (0 at the
// end), or nullopt on a read failure (the transfer is then aborted).
using BodyReader = std::function<std::optional<size_t>(char* buf, size_t size)>;

struct Request {
  std::string method;  // "GET", "POST", "PUT"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;               // used when `reader` is empty
  BodyReader reader;              // streamed body of `body_length` bytes
  uint64_t body_length = 0;
  size_t read_chunk = 4096;       // largest piece asked of `reader`
};

struct Response {
  int status = 0;  // 0: no response arrived (see `failure`)
  std::string body;
  // With status 0: why no response arrived. With a status: why the body is incomplete.
  std::optional<Failure> failure;

  bool got_response() const { return status != 0; }
  bool success() const { return status >= 200 && status <= 299; }
};

Response perform(const Request& request, const Options& options);

}  // namespace vr::http
