#pragma once
// Crash reporting: a small client for the crash-report service's envelope protocol.
//
// Set-up reads the DSN from the environment (ours first, then the front end's
// variable, then the service's standard one) and, when there is one, installs a
// process-wide client that sends events from its own thread ("crash-report-sender").
// Every event passes the scrubber before it is queued: the user's e-mail, user name
// and IP address are removed, and every text that holds a device token or a secret
// reference is replaced by "[REDACTED]". With no DSN the client is off: nothing is
// sent and the scrubber never runs.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "messages/json.h"

namespace vr::crash {

using messages::Json;

inline constexpr char kDsnVariable[] = "VELMORANTH_SENTRY_DSN";
inline constexpr char kFrontEndDsnVariable[] = "VITE_SENTRY_DSN_DESKTOP";
inline constexpr char kStandardDsnVariable[] = "SENTRY_DSN";
inline constexpr char kRedacted[] = "[REDACTED]";
inline constexpr size_t kMaxBreadcrumbs = 100;
inline constexpr std::chrono::milliseconds kShutdownTimeout{2000};
inline constexpr char kSenderThreadName[] = "crash-report-sender";

// "velmoranth-recorder@2.4.10", built once per process.
const std::string& release_name();

// A parsed DSN: {scheme}://{public_key}[:{secret}]@{host}[:{port}]{path}/{project_id}
struct Dsn {
  std::string text;  // as given
  std::string scheme;
  std::string public_key;
  std::string secret_key;
  std::string host;  // with ":port" when one was given
  std::string path;  // "" or "/prefix"
  std::string project_id;

  // "{scheme}://{host}{path}/api/{project_id}/envelope/"
  std::string envelope_url() const;
  // The X-Sentry-Auth header's value.
  std::string auth_header() const;
};
std::optional<Dsn> parse_dsn(std::string_view text);

// Reads one environment variable's raw bytes; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_environment();

// The DSN text the program passes to the client: our variable when it is set and
// valid UTF-8 (even when empty), otherwise the front end's under the same rule.
// An empty or unparsable text counts as none.
std::optional<Dsn> program_dsn(const EnvLookup& env);
// The DSN the client uses: the program's, else the standard variable's when it parses.
std::optional<Dsn> resolve_dsn(const EnvLookup& env);

// "[REDACTED]" when `text` holds the device-token prefix (alone or after "bearer ")
// or the secret-reference marker, ASCII letters compared without case; else nullopt.
std::optional<std::string> redact(std::string_view text);
// The before-send hook. Never drops an event.
Json scrub_event(Json event);

// The part of the client that tests and the sender share: turns events into
// envelopes and hands them to a transport.
struct Envelope {
  std::string url;
  std::string auth;
  std::string body;
};
// Posts one envelope; gives the HTTP status (0 when no response came) and the
// answer's Retry-After / X-Sentry-Rate-Limits values when present.
struct PostResult {
  long status = 0;
  std::optional<std::string> retry_after;
  std::optional<std::string> rate_limits;
};
using Transport = std::function<PostResult(const Envelope&)>;
Transport curl_transport();

class Client {
 public:
  struct Options {
    Dsn dsn;
    Transport transport;
    size_t max_queued = 30;
  };
  explicit Client(Options options);
  // Closes with the shutdown timeout: sends what is queued, waits at most 2 s.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Scope data that every later event carries.
  void add_breadcrumb(Json breadcrumb);  // keeps the newest kMaxBreadcrumbs
  void set_extra(const std::string& key, Json value);
  void set_tag(const std::string& key, const std::string& value);
  void set_user(Json user);

  // Fills in the event's id, time, release, environment, contexts and scope data,
  // scrubs it and queues it. False when it was dropped (queue full, rate limited).
  bool capture(Json event);
  bool capture_message(const std::string& message, std::string_view level);
  bool capture_exception(const std::string& type, const std::string& value, std::string_view level);

  // Waits until the queue is empty or the timeout has passed; true when empty.
  bool flush(std::chrono::milliseconds timeout);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The process-wide client, or nullptr when crash reporting is off.
Client* current_client();

// Released at the end of a failed start-up: closing the client sends what is
// queued, waiting at most the shutdown timeout. A normal exit never releases it.
class Guard {
 public:
  Guard() = default;
  explicit Guard(Client* client) : client_(client) {}
  Guard(Guard&& o) noexcept : client_(o.client_) { o.client_ = nullptr; }
  Guard& operator=(Guard&&) = delete;
  ~Guard();
  bool enabled() const { return client_ != nullptr; }

 private:
  Client* client_ = nullptr;
};

// Reports a fatal error that stops start-up (the caller then releases the guard,
// which sends it). Does nothing when crash reporting is off.
void report_fatal(const std::string& what);

// Start-up's first step: resolves the DSN, installs the process-wide client and
// the fatal-error hooks (the program's own fatal errors and std::terminate).
// Must run before the program starts any other thread.
Guard init(const EnvLookup& env = process_environment(), Transport transport = curl_transport());

}  // namespace vr::crash
