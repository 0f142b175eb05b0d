/*
 * Runs one HTTP request to its end on the calling thread through libcurl. perform() checks the
 * scheme, fills a Transfer on its own stack and gives its address to the callbacks, which libcurl
 * runs inside curl_easy_perform(). on_read() supplies the request body, on_header() notes the
 * status and the moment the headers ended, on_body() collects the answer and on_progress() applies
 * the two phase limits. That moment also decides whether a failure is reported as a failed send or
 * as a response body that broke off.
 */
#include "platform/http/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace vr::http {

// An unlisted code gets a placeholder, so status_text(299) still reads "299 <unknown status
// code>".
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

std::string status_text(int status) { return std::to_string(status) + " " + std::string(reason_phrase(status)); }

// Gives the scheme in lower case, so that "HTTPS" in an address matches "https" in a list; the
// result is empty when there is no valid scheme.
std::string url_scheme(std::string_view url) {
  // RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    // Digits and signs may not come first: "h2:x" gives "h2", while "2h:x" gives an empty text.
    const bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return "";
    scheme.push_back(static_cast<char>(std::tolower(c)));
  }
  return scheme;
}

namespace {

using Clock = std::chrono::steady_clock;

void global_init() {
  static std::once_flag once;
  // libcurl's global setup has to come before the first transfer; call_once keeps threads that
  // make their first requests together from running it twice.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state of one transfer, reached by the callbacks through their user pointer. It points at the
// arguments and the result of perform(), so it must not outlive that call.
struct Transfer {
  const Request* request = nullptr;
  const Options* options = nullptr;
  Response* response = nullptr;
  Clock::time_point start;
  // Empty until the final response's headers are complete; this switches on_progress() from the
  // response limit to the body limit.
  std::optional<Clock::time_point> headers_done;
  int header_status = 0;
  // Bytes taken from the reader so far; string_offset plays the same part for a body held in
  // memory.
  uint64_t sent = 0;
  size_t string_offset = 0;
  bool phase_timeout = false;
  bool reader_failed = false;
};

// libcurl hands over one header line per call, with its line end. Each response starts with a
// status line, so a later response overwrites the status of an interim one.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    size_t sp = line.find(' ');
    // Takes the three characters after the first space: "HTTP/2 204" gives 204.
    t->header_status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
  } else if ((line == "\r\n" || line == "\n") && t->header_status >= 200) {
    // An interim answer such as 100 also ends with an empty line; the bound of 200 keeps it from
    // starting the body limit.
    t->headers_done = Clock::now();
  }
  // Any other count would make libcurl abort the transfer.
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->response->body.append(data, size * n);
  return size * n;
}

// Fills libcurl's buffer with the next piece of the request body, from the reader if there is one,
// else from the string. Returning 0 means the body has ended.
size_t on_read(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const Request& r = *t->request;
  // A read_chunk of 0 sets no limit of its own; with room for 65,536 bytes and a read_chunk of
  // 16,384, one call passes on at most 16,384.
  size_t room = std::min(size * n, r.read_chunk == 0 ? size * n : r.read_chunk);
  if (r.reader) {
    // With a body_length of 100 and 90 bytes sent, the reader is asked for at most 10. The
    // subtraction is unsigned, so the reader must never report more bytes than it was asked for.
    const uint64_t left = r.body_length - t->sent;
    room = static_cast<size_t>(std::min<uint64_t>(room, left));
    if (room == 0) return 0;
    std::optional<size_t> got = r.reader(buf, room);
    // No value means the reader failed and aborts the transfer; a count of 0 is passed on as the
    // end of the body.
    if (!got) {
      t->reader_failed = true;
      return CURL_READFUNC_ABORT;
    }
    t->sent += *got;
    return *got;
  }
  const size_t left = r.body.size() - t->string_offset;
  room = std::min(room, left);
  std::copy_n(r.body.data() + t->string_offset, room, buf);
  t->string_offset += room;
  return room;
}

// libcurl calls this again and again during the transfer, even when no data moves, and a nonzero
// return aborts it. A limit is therefore noticed at the next call, not at the exact moment.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const Options& o = *t->options;
  const auto now = Clock::now();
  // Counted from the start of the transfer, so connecting and sending the request body use up this
  // limit too.
  if (!t->headers_done && o.response_timeout.count() > 0 && now - t->start >= o.response_timeout) {
    // libcurl reports such an abort as stopped by a callback; the flag lets perform() call it a
    // timeout.
    t->phase_timeout = true;
    return 1;
  }
  // The body gets its full time from the end of the headers: headers at 4 s and a body limit of 5
  // s allow it to run until 9 s.
  if (t->headers_done && o.body_timeout.count() > 0 && now - *t->headers_done >= o.body_timeout) {
    t->phase_timeout = true;
    return 1;
  }
  return 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The comma form serves both the refusal message and libcurl's protocol list.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ",";
    out += s;
  }
  return out;
}

}  // namespace

// Failures come back inside the Response. A status such as 404 is no failure here: the exchange
// itself worked, and judging the status is left to the caller.
Response perform(const Request& request, const Options& options) {
  Response response;
  const std::string scheme = url_scheme(request.url);
  // Checked before libcurl is involved, so a refused address causes no connection.
  if (std::find(options.allowed_schemes.begin(), options.allowed_schemes.end(), scheme) ==
      options.allowed_schemes.end()) {
    response.failure = Failure{FailureKind::kRefused,
                               "error sending request: refused an address with the scheme '" + scheme +
                                   "' (allowed: " + join(options.allowed_schemes) + ")"};
    return response;
  }

  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    response.failure = Failure{FailureKind::kOther, "error sending request: cannot create a transfer"};
    return response;
  }
  CURL* c = curl.get();
  Transfer t;
  t.request = &request;
  t.options = &options;
  t.response = &response;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* raw = nullptr;
  for (const auto& [name, value] : request.headers) raw = curl_slist_append(raw, (name + ": " + value).c_str());
  // A name with nothing after the colon removes the header libcurl would add by itself; otherwise
  // an upload could pause to wait for "100 Continue".
  raw = curl_slist_append(raw, "Expect:");
  // libcurl keeps only the pointer to this list, so the owner must live until the transfer is
  // over.
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);

  const std::string protocols = join(options.allowed_schemes);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols.c_str());
  // A redirect is returned as the response, with its own status, instead of being followed.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Behind a web proxy, its answer to the tunnel request ("200 Connection established")
  // is not the server's: only the server's own answer may count as a response.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Progress calls are off by default; without this line on_progress() would not run and neither
  // phase limit would apply.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (options.connect_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  }
  long total = static_cast<long>(options.total_timeout.count());
  // Without a total limit, the two phase limits add up to one: 10,000 ms and 20,000 ms give 30,000
  // ms. If either is 0, that phase is unlimited and no total is set.
  if (total == 0 && options.response_timeout.count() > 0 && options.body_timeout.count() > 0) {
    total = static_cast<long>(options.response_timeout.count() + options.body_timeout.count());
  }
  if (total > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, total);
  if (options.low_speed_time.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_bytes);
    // libcurl counts whole seconds here and takes 0 as "off", so 500 ms is raised to 1 s, while
    // 2,500 ms becomes 2 s.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<int64_t>(1, options.low_speed_time.count() / 1000)));
  }

  const uint64_t length = request.reader ? request.body_length : request.body.size();
  if (request.method == "PUT") {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
  } else if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // No body pointer is set for a POST, which makes libcurl fetch the body through this callback,
    // as it does for a PUT.
    curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
  } else if (request.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  t.start = Clock::now();
  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    response.status = static_cast<int>(code);
    return response;
  }
  const bool timed_out = rc == CURLE_OPERATION_TIMEDOUT || t.phase_timeout;
  // The causes noted by the callbacks come first, because libcurl's own text would only say that a
  // callback stopped the transfer.
  std::string detail = timed_out ? std::string("operation timed out")
                       : t.reader_failed ? std::string("reading the request body failed")
                       : errbuf[0] != 0 ? std::string(errbuf)
                                        : std::string(curl_easy_strerror(rc));
  const FailureKind kind = timed_out ? FailureKind::kTimeout : FailureKind::kOther;
  if (t.headers_done) {
    // The headers had arrived, so the status is kept together with the part of the body received
    // so far.
    response.status = t.header_status;
    response.failure = Failure{kind, "error reading a response body: " + detail};
  } else {
    response.body.clear();
    response.failure = Failure{kind, "error sending request: " + detail};
  }
  return response;
}

}  // namespace vr::http
