/*
 * Runs one blocking HTTP GET through libcurl and hands the body to the caller's sink piece by
 * piece. fetch checks the scheme, then shares one Transfer with two callbacks: on_write counts
 * bytes and feeds the sink, on_progress watches the clock. A callback can only tell libcurl to
 * stop, so it leaves the reason in Transfer, and fetch reads it afterwards to choose the error
 * text. When fetch fails, the sink may already hold part of the body.
 */
#include "shell/update_fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>

namespace vr::shell {

namespace {

// What is read of an error answer's body before the transfer is ended (it is not kept).
constexpr uint64_t kMaxErrorBodyBytes = 64 << 10;

struct Transfer {
  const FetchOptions* options = nullptr;
  const FetchSink* sink = nullptr;
  uint64_t received = 0;
  uint64_t error_body = 0;  // bytes of an error answer's body read so far
  bool over_limit = false;
  bool sink_refused = false;
  bool length_told = false;
  CURL* curl = nullptr;
  // Stall detection on the monotonic clock: the last moment any byte moved.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  // Copies started, which must stay declared above it because members are initialised in that
  // order.
  std::chrono::steady_clock::time_point last_progress = started;
  curl_off_t last_now = 0;
  bool stalled = false;
  bool over_time = false;
};

// Called by the client at least once a second, in every phase of the transfer
// (connecting and waiting for the answer included).
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto& t = *static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (now - t.started >= t.options->deadline) {
    t.over_time = true;
    return 1;
  }
  // Tests for a change rather than growth, so a counter that starts again at a lower figure still
  // counts as movement. The deadline is tested before this early return; otherwise a slow but
  // steady trickle would never meet it.
  if (dlnow + ulnow != t.last_now) {
    t.last_now = dlnow + ulnow;
    t.last_progress = now;
    return 0;
  }
  if (now - t.last_progress >= t.options->stall_timeout) {
    t.stalled = true;
    return 1;
  }
  return 0;
}

// length_told keeps on_length to one call, and on_write comes here before it passes on the first
// piece. libcurl gives -1 for an unknown length, which becomes nullopt; an announced 0 stays 0.
void tell_length(Transfer& t) {
  if (t.length_told) return;
  t.length_told = true;
  curl_off_t len = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
  if (t.sink->on_length) t.sink->on_length(len >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(len)) : std::nullopt);
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    // An error page is not kept, and only its first bytes are read.
    t.error_body += n;
    // Returning a count other than n makes libcurl end the transfer with a write error. A total of
    // 65536 bytes still passes; the piece that exceeds it stops the transfer.
    return t.error_body > kMaxErrorBodyBytes ? 0 : n;
  }
  tell_length(t);
  // Counted here as well because a server need not announce a length. With a limit of 1000 and 900
  // received, a piece of 200 is refused whole and the sink keeps 900; reaching exactly 1000 is
  // allowed.
  if (t.options->max_bytes != 0 && t.received + n > t.options->max_bytes) {
    t.over_limit = true;
    return 0;
  }
  t.received += n;
  if (t.sink->on_data && !t.sink->on_data(data, n)) {
    t.sink_refused = true;
    return 0;
  }
  return n;
}

bool is_tls_failure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

void global_init() {
  static std::once_flag once;
  // Global setup is not thread-safe in every libcurl version, so call_once makes concurrent first
  // fetches wait for one setup.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

bool has_reserved_words(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("signature") != std::string::npos || lower.find("verify") != std::string::npos ||
         lower.find("invalid sig") != std::string::npos;
}

std::string without_reserved_words(const std::string& text, const std::string& fallback) {
  return has_reserved_words(text) ? fallback : text;
}

Status fetch(const std::string& url, const FetchOptions& options, const FetchSink& sink) {
  global_init();
  const std::string failed = options.what + " failed: ";
  const std::string scheme_prefix = options.schemes + "://";
  {
    // The address itself must use a permitted scheme (checked here as well, so the
    // refusal reads the same whatever the client's version).
    std::string lower = url.substr(0, std::min(url.size(), url.find("://") == std::string::npos ? 0 : url.find("://") + 3));
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    bool permitted = false;
    size_t at = 0;
    // Walks the comma-separated list. For "https,http" the items end at 5 and 10, and at becomes
    // 6, then 11, which ends the loop. Only the address was lowercased, so the list itself must be
    // in lower case. An address without "://" left lower empty and matches no item.
    while (at <= options.schemes.size()) {
      size_t comma = options.schemes.find(',', at);
      if (comma == std::string::npos) comma = options.schemes.size();
      if (lower == options.schemes.substr(at, comma - at) + "://") permitted = true;
      at = comma + 1;
    }
    if (!permitted) return err(failed + "the address does not use https");
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return err(failed + "the HTTP client could not start");
  Transfer t;
  t.options = &options;
  t.sink = &sink;
  t.curl = curl;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, options.schemes.c_str());
  // Redirects have their own list; without this line libcurl's default would let an https address
  // lead to plain http.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, options.schemes.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
  if (options.max_bytes != 0) curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  // Progress calls are off by default; without this on_progress would not run and the deadline
  // would not be enforced.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "velmoranth-recorder-updater");
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);

  const std::string limit = options.what + " is larger than its limit of " + std::to_string(options.max_bytes) + " bytes";
  // The reasons left by the callbacks come before the general codes: a stop from on_write reaches
  // this point as a plain write error, which would hide the cause. CURLE_FILESIZE_EXCEEDED is the
  // same limit, met already in the announced length.
  if (t.over_limit || code == CURLE_FILESIZE_EXCEEDED) return err(failed + limit);
  if (t.sink_refused) return err(failed + "the file could not be written");
  if (t.over_time) {
    return err(failed + "it took longer than its time limit of " + std::to_string(options.deadline.count()) +
               " seconds");
  }
  if (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_TOO_MANY_REDIRECTS) {
    return err(failed + "the server sent it to an address that is not https or redirected it too often");
  }
  // Covers libcurl's own connect and low-speed timeouts as well as the stall seen by on_progress.
  // A status of 200 with no body bytes counts as an answer, so it reads "stopped sending".
  if (code == CURLE_OPERATION_TIMEDOUT || (code == CURLE_ABORTED_BY_CALLBACK && t.stalled)) {
    return err(failed + (t.received == 0 && status == 0 ? "the server did not answer in time"
                                                         : "the server stopped sending"));
  }
  if (is_tls_failure(code)) {
    return err(failed + "the secure connection to the update server could not be set up (its certificate was not accepted)");
  }
  // on_write cut off a long error page, so code is a write error here; the status tells the user
  // more. A short error page ends with CURLE_OK and is caught by the status test further down.
  if (t.error_body > kMaxErrorBodyBytes && (status < 200 || status > 299)) {
    return err(failed + "the server answered with status " + std::to_string(status));
  }
  if (code != CURLE_OK) {
    const std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code);
    return err(failed + without_reserved_words(detail, "network error " + std::to_string(static_cast<int>(code))));
  }
  if (status < 200 || status > 299) return err(failed + "the server answered with status " + std::to_string(status));
  tell_length(t);
  return {};
}

}  // namespace vr::shell
