#pragma once
// Downloads for the updater: https only (a redirect may not change the scheme), with
// connect, stall and overall time limits and a size limit; an error answer's body is
// read only up to a small cap. Failure texts never use the words
// that the front end reserves for a failed signature check ("signature", "verify",
// "invalid sig"): a certificate the client refuses is reported in other words.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace vr::shell {

struct FetchOptions {
  std::chrono::milliseconds connect_timeout{30000};
  // The transfer ends when less than one byte per second moves for this long.
  std::chrono::seconds stall_timeout{60};
  // The whole transfer (connecting, redirects and body) ends after this long, however
  // steadily the bytes come.
  std::chrono::seconds deadline{3600};
  uint64_t max_bytes = 0;  // 0: no limit
  std::string what = "download";  // names the transfer in errors ("update manifest")
  // Extra trusted certificates (PEM). Only test tools set it.
  std::string ca_file;
  // Permitted schemes of the address and of redirects. Only "https" in the program.
  std::string schemes = "https";
};

struct FetchSink {
  // The announced length once the headers are in (nullopt when unknown).
  std::function<void(std::optional<uint64_t>)> on_length;
  // One piece of the body; false aborts the transfer.
  std::function<bool(const char*, size_t)> on_data;
};

// GETs `url`; the body goes to the sink. Errors: "{what} failed: ..." texts.
Status fetch(const std::string& url, const FetchOptions& options, const FetchSink& sink);

// A failure text in the caller's words: `text` when it avoids the reserved words,
// otherwise `fallback`.
std::string without_reserved_words(const std::string& text, const std::string& fallback);
bool has_reserved_words(std::string_view text);

}  // namespace vr::shell
