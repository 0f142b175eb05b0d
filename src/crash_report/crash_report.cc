/*
 * Turns events into Sentry envelopes and posts them from one background thread. A capture fills in
 * the event under the state's mutex, scrubs and serialises it outside the lock, then locks again
 * to queue the envelope; the sender pops it, posts it through the transport and obeys the rate
 * limits in the answer. Queue, scope data and flags sit in a State that client and sender share,
 * so a send may outlive the client. At start-up the client is published through an atomic pointer,
 * which the fatal-error and terminate hooks read and the guard clears before it deletes the
 * client.
 */
#include "crash_report/crash_report.h"

#include <curl/curl.h>
#include <cxxabi.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/utsname.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "build_settings.h"
#include "platform/fatal.h"
#include "platform/threads.h"
#include "platform/utf8.h"

namespace vr::crash {

namespace {

constexpr char kPackageName[] = "velmoranth-recorder";
constexpr char kPackageVersion[] = "2.4.10";
constexpr char kEnvironment[] = "production";

// Only A to Z change, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through and the length stays the same.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Gives the first match only. The pointer leads into the object's own member list, so fetch it
// again after adding or erasing a member.
Json* member(Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  for (auto& [k, v] : object.members()) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Needs an object: only the lookup checks the type, the append does not.
void set_member(Json& object, const std::string& key, Json value) {
  if (Json* m = member(object, key)) {
    *m = std::move(value);
  } else {
    object.members().emplace_back(key, std::move(value));
  }
}

// Removes every member of that name, not just the first, so a repeated key cannot survive.
void erase_member(Json& object, std::string_view key) {
  auto& ms = object.members();
  ms.erase(std::remove_if(ms.begin(), ms.end(), [&](const Json::Member& m) { return m.first == key; }), ms.end());
}

// Replaces a matching string; walks into arrays and objects.
void scrub_value(Json& value) {
  if (value.is_string()) {
    // The whole string gives way to the marker, not just the part that matched.
    if (auto r = redact(value.as_string())) value = Json::string(std::move(*r));
  } else if (value.is_array()) {
    for (Json& item : value.items()) scrub_value(item);
  } else if (value.is_object()) {
    for (auto& [k, v] : value.members()) scrub_value(v);
  }
}

// Every member named `key`: a parsed object may hold the same name more than once,
// and a reader of the sent event may take any of them.
template <class Fn>
void for_each_member(Json& object, std::string_view key, Fn&& fn) {
  if (!object.is_object()) return;
  for (auto& [k, v] : object.members()) {
    if (k == key) fn(v);
  }
}

void scrub_member(Json& object, std::string_view key) {
  for_each_member(object, key, [](Json& v) { scrub_value(v); });
}

// Sixteen random bytes become 32 lower-case hex digits, high half first: the byte 0xA7 gives "a7".
std::string random_hex32() {
  unsigned char bytes[16];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked for, so each pass requests only the rest.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// UTC with milliseconds. The division cuts rather than rounds, so 999,999,999 ns gives .999 and
// can never spill into a fourth digit.
std::string rfc3339_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  gmtime_r(&ts.tv_sec, &t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(ts.tv_nsec / 1'000'000));
  return buf;
}

// When uname fails, the context still names the system but carries no versions.
Json os_context() {
  utsname u{};
  std::vector<Json::Member> os = {{"name", Json::string("Linux")}};
  if (::uname(&u) == 0) {
    os.emplace_back("version", Json::string(u.release));
    os.emplace_back("kernel_version", Json::string(u.version));
  }
  return Json::object({{"os", Json::object(std::move(os))}});
}

// Seconds to stay quiet after a 429 or a rate-limit header.
std::chrono::seconds quiet_period(const PostResult& r) {
  // strtol stops at the first character that is not a digit, so "60:error" gives 60. Text without
  // a leading number, such as a Retry-After in date form, gives nothing, and so does a negative
  // number.
  auto leading_seconds = [](const std::string& text) -> std::optional<long> {
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || v < 0) return std::nullopt;
    return v;
  };
  // Looked at first and whatever the status, so even a successful answer can silence the client. A
  // value that does not parse falls through to the status check.
  if (r.rate_limits) {
    // "60:error;transaction:...,..." : the first group's seconds.
    if (auto s = leading_seconds(*r.rate_limits)) return std::chrono::seconds(*s);
  }
  if (r.status == 429) {
    if (r.retry_after) {
      if (auto s = leading_seconds(*r.retry_after)) return std::chrono::seconds(*s);
    }
    // A 429 without a usable Retry-After still earns a minute's silence.
    return std::chrono::seconds(60);
  }
  return std::chrono::seconds(0);
}

// Null while reporting is off; the hooks then do nothing of their own.
std::atomic<Client*> g_client{nullptr};

// Builds the event by hand rather than through capture_exception so that it can carry the thread's
// name as a tag. It only queues the event and does not wait for the send.
void on_thread_fatal(const std::string& name, const char* what) {
  if (Client* c = g_client.load()) {
    Json event = Json::object({{"level", Json::string("fatal")},
                               {"exception", Json::object({{"values", Json::array({Json::object({
                                                                          {"type", Json::string("FatalInternalError")},
                                                                          {"value", Json::string(what)},
                                                                      })})}})},
                               {"tags", Json::object({{"thread", Json::string(name)}})}});
    c->capture(std::move(event));
  }
}

// The handler that was in place before init; on_terminate passes control on to it.
std::terminate_handler g_previous_terminate = nullptr;

// Reports the exception that ended the program, waits up to the shutdown timeout for the send,
// then goes on to the earlier handler.
[[noreturn]] void on_terminate() {
  if (Client* c = g_client.load()) {
    std::string type = "std::terminate";
    std::string value = "terminate called without an active exception";
    // An exception_ptr cannot be inspected directly; rethrowing it here lets the catch clauses
    // find its type and text. With no active exception the default texts above stay.
    if (std::exception_ptr ep = std::current_exception()) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        int status = 0;
        // The demangled name is allocated with malloc and so must be freed here. When demangling
        // fails the pointer is null, the mangled name is used, and free accepts the null.
        char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
        type = status == 0 && name ? name : typeid(e).name();
        std::free(name);
        value = e.what();
      } catch (...) {
        type = "unknown exception";
        value = "terminate called after throwing a non-standard exception";
      }
    }
    c->capture_exception(type, value, "fatal");
    // The process is about to end, and the event would be lost if the sender got no time to post
    // it.
    c->flush(kShutdownTimeout);
  }
  // The abort covers both a missing earlier handler and one that returns, since this function must
  // not return.
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

// Drops the body, which curl would otherwise write to stdout. Returning less than the full size
// would make curl fail the transfer.
size_t collect_body(char*, size_t size, size_t n, void*) { return size * n; }

// Called by curl for each header line; the line is not null-terminated and still has its line
// ending.
size_t collect_header(char* ptr, size_t size, size_t n, void* userdata) {
  auto* r = static_cast<PostResult*>(userdata);
  std::string_view line(ptr, size * n);
  // `name` must be in lower case and include the colon, as only the line is lowered. "Retry-After:
  // 30\r\n" gives "30".
  auto value_of = [&](std::string_view name) -> std::optional<std::string> {
    if (line.size() <= name.size() || lower_ascii(line.substr(0, name.size())) != name) return std::nullopt;
    std::string_view v = line.substr(name.size());
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    return std::string(v);
  };
  if (auto v = value_of("retry-after:")) r->retry_after = *v;
  if (auto v = value_of("x-sentry-rate-limits:")) r->rate_limits = *v;
  return size * n;
}

}  // namespace

const std::string& release_name() {
  static const std::string name = std::string(kPackageName) + "@" + kPackageVersion;
  return name;
}

std::string Dsn::envelope_url() const { return scheme + "://" + host + path + "/api/" + project_id + "/envelope/"; }

std::string Dsn::auth_header() const {
  std::string h = "Sentry sentry_version=7, sentry_client=" + std::string(kPackageName) + "/" + kPackageVersion +
                  ", sentry_key=" + public_key;
  if (!secret_key.empty()) h += ", sentry_secret=" + secret_key;
  return h;
}

// Cuts the text from left to right: scheme, user part up to the first '@', host up to the next
// '/', then the path. A remaining "/pre/42/?x" is trimmed to "/pre/42" and gives project_id "42"
// and path "/pre"; "/42" gives an empty path.
std::optional<Dsn> parse_dsn(std::string_view text) {
  Dsn d;
  d.text = std::string(text);
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  d.scheme = lower_ascii(text.substr(0, sep));
  if (d.scheme != "http" && d.scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  const size_t at = rest.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view user = rest.substr(0, at);
  rest = rest.substr(at + 1);
  if (const size_t colon = user.find(':'); colon != std::string_view::npos) {
    d.secret_key = std::string(user.substr(colon + 1));
    user = user.substr(0, colon);
  }
  d.public_key = std::string(user);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  d.host = std::string(rest.substr(0, slash));
  std::string_view path = rest.substr(slash);  // "/.../project"
  if (const size_t q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The path begins with '/' and the trimming keeps at least one character, so a slash is found. A
  // bare "/" leaves project_id empty and is refused below.
  const size_t last = path.rfind('/');
  d.project_id = std::string(path.substr(last + 1));
  d.path = std::string(path.substr(0, last));
  // These parts end up in the URL and the auth header, so blanks, control characters and
  // separators are refused. The cast keeps bytes from 0x80 up from counting as negative where char
  // is signed.
  auto clean = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
      return static_cast<unsigned char>(c) > 0x20 && c != '/' && c != '@' && c != '\\' && c != 0x7f;
    });
  };
  if (d.public_key.empty() || d.host.empty() || d.project_id.empty()) return std::nullopt;
  // An empty secret passes, because all_of holds for an empty range.
  if (!clean(d.public_key) || !clean(d.secret_key) || !clean(d.host) || !clean(d.project_id)) return std::nullopt;
  return d;
}

EnvLookup process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    if (const char* v = ::getenv(name)) return std::string(v);
    return std::nullopt;
  };
}

// The first variable that is set and valid ends the search, so an empty one hides the next.
std::optional<Dsn> program_dsn(const EnvLookup& env) {
  std::optional<std::string> text;
  for (const char* name : {kDsnVariable, kFrontEndDsnVariable}) {
    auto v = env(name);
    if (v && is_valid_utf8(*v)) {
      text = std::move(v);
      break;
    }
  }
  if (!text || text->empty()) return std::nullopt;
  return parse_dsn(*text);
}

// An empty or unparsable program variable does not switch reporting off by itself: the standard
// variable is still tried.
std::optional<Dsn> resolve_dsn(const EnvLookup& env) {
  if (auto d = program_dsn(env)) return d;
  if (auto v = env(kStandardDsnVariable); v && !v->empty()) return parse_dsn(*v);
  return std::nullopt;
}

std::optional<std::string> redact(std::string_view text) {
  // The token prefix on its own also covers "bearer <prefix>".
  static const std::string prefix = lower_ascii(build_settings::kDeviceTokenPrefix);
  static const std::string marker = lower_ascii(build_settings::kSecretReferenceMarker);
  const std::string copy = lower_ascii(text);
  // An empty pattern is found in every string, so without these checks it would redact all text.
  if ((!prefix.empty() && copy.find(prefix) != std::string::npos) ||
      (!marker.empty() && copy.find(marker) != std::string::npos)) {
    return std::string(kRedacted);
  }
  return std::nullopt;
}

// Visits only the members named here, so a new event field that can hold free text must be added
// to the list. Lookups go through for_each_member to reach repeated names as well.
Json scrub_event(Json event) {
  if (!event.is_object()) return event;
  for_each_member(event, "user", [](Json& user) {
    if (user.is_object()) {
      for (const char* k : {"email", "username", "ip_address"}) erase_member(user, k);
    }
  });
  // Free text and the structured log entry (its message, formatted text and params).
  for (const char* k : {"message", "logentry", "extra", "tags"}) scrub_member(event, k);
  // The exceptions may come as a bare list or as an object with a "values" list; both forms are
  // walked, and so are both forms of breadcrumbs.
  for_each_member(event, "exception", [](Json& ex) {
    auto scrub_values = [](Json& values) {
      if (!values.is_array()) return;
      for (Json& v : values.items()) scrub_member(v, "value");
    };
    if (ex.is_array()) {
      scrub_values(ex);
    } else {
      for_each_member(ex, "values", scrub_values);
    }
  });
  for_each_member(event, "breadcrumbs", [](Json& crumbs) {
    auto scrub_list = [](Json& list) {
      if (!list.is_array()) return;
      for (Json& crumb : list.items()) {
        scrub_member(crumb, "message");
        scrub_member(crumb, "data");
      }
    };
    if (crumbs.is_array()) {
      scrub_list(crumbs);
    } else {
      for_each_member(crumbs, "values", scrub_list);
    }
  });
  return event;
}

// Each call makes and frees its own curl handle, so calls share no connection state. When the
// handle cannot be made or the transfer fails, the status stays 0.
Transport curl_transport() {
  return [](const Envelope& e) {
    PostResult r;
    CURL* curl = curl_easy_init();
    if (!curl) return r;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
    headers = curl_slist_append(headers, ("X-Sentry-Auth: " + e.auth).c_str());
    // An empty value removes the header, so curl does not hold back a larger body to wait for "100
    // Continue".
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, e.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Without redirects, the key and the event go to the DSN's host only.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for its timeouts, which would be unsound in a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 15000L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // curl keeps this pointer without copying, so the envelope must live until the transfer is
    // over. The explicit size means that the body needs no terminator.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, e.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(e.body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r);
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return r;
  };
}

// `mu` guards the queue, flags, quiet time and scope data. The options are set before the sender
// starts and only read afterwards, so the sender uses the transport without the lock.
struct Client::State {
  Options options;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Envelope> queue;
  // True while a popped envelope is being posted. Without it flush would take an empty queue for
  // finished work.
  bool sending = false;
  bool closing = false;
  // The default lies at the clock's epoch, so nothing is muted at first. A steady clock keeps
  // changes of the system time from stretching or cutting the period.
  std::chrono::steady_clock::time_point quiet_until{};
  // Scope.
  std::deque<Json> breadcrumbs;
  std::vector<Json::Member> extra;
  std::vector<Json::Member> tags;
  std::optional<Json> user;
  // Empty when the thread could not be started; capture then drops every event.
  std::optional<std::thread> sender;

  // The sender's loop. It ends only when the client is closing and the queue is empty, so
  // envelopes queued before the close are still tried.
  void run() {
    std::unique_lock<std::mutex> l(mu);
    for (;;) {
      cv.wait(l, [&] { return closing || !queue.empty(); });
      if (queue.empty()) return;
      Envelope e = std::move(queue.front());
      queue.pop_front();
      sending = true;
      // Posting can take many seconds, and holding the lock would block every capture and scope
      // call meanwhile.
      l.unlock();
      // One attempt per envelope: a failure drops it, a rate limit silences the
      // client for the period the service asked for.
      const PostResult r = options.transport(e);
      l.lock();
      sending = false;
      if (auto quiet = quiet_period(r); quiet.count() > 0) {
        quiet_until = std::chrono::steady_clock::now() + quiet;
        // Envelopes already waiting fall under the same limit and are dropped, not kept for later.
        queue.clear();
      }
      // Wakes a flush that waits for the queue to drain.
      cv.notify_all();
    }
  }
};

// The options must be in place before the spawn, as the thread may use them at once. The thread
// holds its own reference to the state, which keeps it alive after the client is gone.
Client::Client(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  auto t = default_spawner().spawn(kSenderThreadName, [s = state_] { s->run(); });
  if (t.ok()) state_->sender.emplace(std::move(*t));
}

// If the flush runs out of time, the detached thread goes on draining the queue while the process
// lives. Detaching is needed because destroying a joinable std::thread calls std::terminate.
Client::~Client() {
  flush(kShutdownTimeout);
  {
    std::lock_guard<std::mutex> l(state_->mu);
    // Set under the lock, so that the sender cannot miss it between testing its condition and
    // going to sleep.
    state_->closing = true;
  }
  state_->cv.notify_all();
  // A send still in progress is left to finish on its own (or to end with the
  // process); the state it uses is shared with it.
  if (state_->sender && state_->sender->joinable()) state_->sender->detach();
}

void Client::add_breadcrumb(Json breadcrumb) {
  std::lock_guard<std::mutex> l(state_->mu);
  if (!member(breadcrumb, "timestamp")) set_member(breadcrumb, "timestamp", Json::string(rfc3339_now()));
  state_->breadcrumbs.push_back(std::move(breadcrumb));
  while (state_->breadcrumbs.size() > kMaxBreadcrumbs) state_->breadcrumbs.pop_front();
}

void Client::set_extra(const std::string& key, Json value) {
  std::lock_guard<std::mutex> l(state_->mu);
  // Replacing in place matters: the merge in capture takes the first of two equal keys, so an
  // appended duplicate would leave the old value in force.
  for (auto& [k, v] : state_->extra) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  state_->extra.emplace_back(key, std::move(value));
}

void Client::set_tag(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> l(state_->mu);
  for (auto& [k, v] : state_->tags) {
    if (k == key) {
      v = Json::string(value);
      return;
    }
  }
  state_->tags.emplace_back(key, Json::string(value));
}

void Client::set_user(Json user) {
  std::lock_guard<std::mutex> l(state_->mu);
  state_->user = std::move(user);
}

// Id, timestamp, platform, release and environment overwrite what the event brought; level,
// contexts and user are filled in only when absent.
bool Client::capture(Json event) {
  if (!event.is_object()) event = Json::object();
  const std::string event_id = random_hex32();
  {
    std::lock_guard<std::mutex> l(state_->mu);
    set_member(event, "event_id", Json::string(event_id));
    set_member(event, "timestamp", Json::string(rfc3339_now()));
    set_member(event, "platform", Json::string("native"));
    if (!member(event, "level")) set_member(event, "level", Json::string("error"));
    set_member(event, "release", Json::string(release_name()));
    set_member(event, "environment", Json::string(kEnvironment));
    if (!member(event, "contexts")) set_member(event, "contexts", os_context());
    if (state_->user && !member(event, "user")) set_member(event, "user", *state_->user);
    // The event's own entries win: event tags {thread: a} and scope tags {thread: b, mode: c} give
    // {thread: a, mode: c}. A member that is not an object is replaced by one first.
    auto merge = [&](const char* key, const std::vector<Json::Member>& scope) {
      if (scope.empty()) return;
      Json* m = member(event, key);
      if (!m || !m->is_object()) {
        set_member(event, key, Json::object());
        // Looked up again because set_member may have added the member, and the earlier pointer
        // may be null.
        m = member(event, key);
      }
      for (const auto& [k, v] : scope) {
        if (!member(*m, k)) m->members().emplace_back(k, v);
      }
    };
    merge("extra", state_->extra);
    merge("tags", state_->tags);
    // Breadcrumbs are not merged: a list in the event replaces the scope's entirely.
    if (!state_->breadcrumbs.empty() && !member(event, "breadcrumbs")) {
      set_member(event, "breadcrumbs",
                 Json::object({{"values", Json::array({state_->breadcrumbs.begin(), state_->breadcrumbs.end()})}}));
    }
  }
  // Must come after the merge, so that scope data is scrubbed too.
  event = scrub_event(std::move(event));

  // The envelope is three lines: its header, the item's header and the event. The item's length
  // counts the payload's bytes without the closing newline, so the payload must be complete before
  // its header is written.
  std::string payload = messages::to_json(event);
  std::string body;
  messages::JsonWriter h(body);
  h.begin_object().key("event_id").string(event_id).key("sent_at").string(rfc3339_now());
  h.key("dsn").string(state_->options.dsn.text).end_object();
  body += '\n';
  messages::JsonWriter item(body);
  item.begin_object().key("type").string("event").key("length").u64(payload.size());
  item.key("content_type").string("application/json").end_object();
  body += '\n';
  body += payload;
  body += '\n';

  std::lock_guard<std::mutex> l(state_->mu);
  if (state_->closing || !state_->sender) return false;
  if (std::chrono::steady_clock::now() < state_->quiet_until) return false;
  // Counts waiting envelopes only; one being posted comes on top.
  if (state_->queue.size() >= state_->options.max_queued) return false;
  state_->queue.push_back(
      Envelope{state_->options.dsn.envelope_url(), state_->options.dsn.auth_header(), std::move(body)});
  // The sender and any flush wait on the same condition variable, so notify_one could wake a flush
  // and leave the sender asleep.
  state_->cv.notify_all();
  return true;
}

bool Client::capture_message(const std::string& message, std::string_view level) {
  return capture(Json::object({{"level", Json::string(std::string(level))}, {"message", Json::string(message)}}));
}

bool Client::capture_exception(const std::string& type, const std::string& value, std::string_view level) {
  return capture(Json::object(
      {{"level", Json::string(std::string(level))},
       {"exception", Json::object({{"values", Json::array({Json::object({{"type", Json::string(type)},
                                                                          {"value", Json::string(value)}})})}})}}));
}

// True means that nothing is waiting or being posted, not that the service accepted it: failed and
// rate-limited envelopes are gone from the queue as well.
bool Client::flush(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(state_->mu);
  return state_->cv.wait_for(l, timeout, [&] { return state_->queue.empty() && !state_->sending; });
}

Client* current_client() { return g_client.load(); }

void report_fatal(const std::string& what) {
  if (Client* c = g_client.load()) c->capture_exception("FatalInternalError", what, "fatal");
}

Guard::~Guard() {
  if (client_ == nullptr) return;
  // Cleared before the delete, so that later hook calls find no client. The hooks stay installed,
  // and on_terminate then merely passes control on.
  if (g_client.load() == client_) g_client.store(nullptr);
  delete client_;
}

Guard init(const EnvLookup& env, Transport transport) {
  (void)release_name();
  auto dsn = resolve_dsn(env);
  if (!dsn) return Guard();
  // Global set-up comes before the client, whose constructor starts the thread that uses curl.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto* client = new Client(Client::Options{std::move(*dsn), std::move(transport)});
  // Published before the hooks go in, so that a hook finds the client from its first call.
  g_client.store(client);
  set_thread_fatal_hook(&on_thread_fatal);
  // Install this once per process: a second time would save on_terminate as its own predecessor,
  // and it would then call itself without end.
  g_previous_terminate = std::set_terminate(&on_terminate);
  return Guard(client);
}

}  // namespace vr::crash
