/*
 * Carries a browser sign-in from the opened page to stored credentials. start_auth makes the
 * values, binds the listener, puts its port into the address, launches the browser and hands over
 * a job. The job waits for one callback, checks its state, exchanges the code together with the
 * verifier, stores the result and emits an event. start_auth returns no failure of the job; those
 * show only as the event and a line on standard error.
 */
#include "auth/sign_in.h"

#include <unistd.h>

#include "auth/api_base.h"
#include "messages/json.h"
#include "platform/http/http.h"

namespace vr::auth {

namespace {

constexpr const char* kTextHtml = "text/html";

void write_stderr_line(const std::string& text) {
  std::string line = text + "\n";
  std::string_view rest(line);
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

Result<messages::ExchangeResponse> exchange_code(const std::string& code, const PendingSignIn& pending,
                                                 const SignInTimeouts& timeouts) {
  const std::string base = resolve_api_base();
  http::Request req;
  req.method = "POST";
  req.url = base + "/api/auth/device/exchange";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = messages::to_json(messages::ExchangeRequest{code, pending.code_verifier});
  http::Options opts;
  opts.allowed_schemes = allowed_schemes_for(base);
  opts.response_timeout = timeouts.exchange_request;
  opts.body_timeout = timeouts.exchange_body;
  http::Response resp = http::perform(req, opts);
  if (!resp.got_response()) return err("Exchange request failed: " + resp.failure->text);
  // The status is judged before resp.failure, so an error status is reported as such even when
  // reading the response also failed; the body is then left out of the message.
  if (!resp.success()) {
    return err("Exchange failed (HTTP " + http::status_text(resp.status) + "): " + (resp.failure ? "" : resp.body));
  }
  if (resp.failure) return err("Failed to parse exchange response: " + resp.failure->text);
  auto parsed = messages::JsonRead<messages::ExchangeResponse>::read_text(resp.body);
  if (!parsed.ok()) return err("Failed to parse exchange response: error decoding response body");
  return std::move(*parsed);
}

}  // namespace

// Only the challenge goes into the address; the verifier stays in this process until exchange_code
// sends it. Port 41234 gives "/auth/desktop?port=41234&dstate=..." after the base.
std::string sign_in_url(std::string_view base, uint16_t port, const PendingSignIn& p) {
  return std::string(base) + "/auth/desktop?port=" + std::to_string(port) + "&dstate=" + percent_encode(p.state) +
         "&dchallenge=" + percent_encode(p.code_challenge);
}

Result<messages::AuthUser> await_callback_and_exchange(const PendingSignIn& pending, LoopbackListener& listener,
                                                       const CredentialStore& credentials,
                                                       const SignInTimeouts& timeouts) {
  // The outer result fails when the listener does; an empty inner value means that time ran out.
  // Neither leaves a request to answer, whereas each exit below answers the one taken.
  auto got = listener.wait_request(timeouts.callback);
  if (!got.ok()) return err("Server error: " + got.error());
  if (!*got) return err("Auth timed out — no callback received within 5 minutes");
  LoopbackListener::Request& request = **got;

  auto query = parse_callback_query(listener.port(), request.target);
  if (!query.ok()) {
    LoopbackListener::respond(request, 500, "", "");
    return err("Invalid callback URL: " + query.error());
  }
  auto code = query->find("code");
  if (code == query->end()) {
    LoopbackListener::respond(request, 500, "", "");
    return err("Missing code parameter in callback");
  }
  auto state = query->find("state");
  if (state == query->end()) {
    LoopbackListener::respond(request, 500, "", "");
    return err("Missing state parameter in callback");
  }
  // Compared before the exchange, so a code that arrives with a different state is not sent to the
  // service.
  if (state->second != pending.state) {
    LoopbackListener::respond(request, 200, kTextHtml, kStateMismatchPage);
    return err("State mismatch — possible CSRF attack");
  }

  // The browser waits for the outcome, so it never shows success for a sign-in that
  // did not complete.
  auto exchanged = exchange_code(code->second, pending, timeouts);
  if (!exchanged.ok()) {
    LoopbackListener::respond(request, 200, kTextHtml, kSignInFailedPage);
    return err(exchanged.error());
  }
  // Storing comes before the success page, so a failed store still shows the failure page. The
  // user is moved out only afterwards, by the last return.
  Status stored = credentials.store_credentials(messages::StoredCredentials{exchanged->token, exchanged->user});
  if (!stored.ok()) {
    LoopbackListener::respond(request, 200, kTextHtml, kSignInFailedPage);
    return err(stored.error());
  }
  LoopbackListener::respond(request, 200, kTextHtml, kSignedInPage);
  return std::move(exchanged->user);
}

void run_sign_in_wait(const PendingSignIn& pending, std::unique_ptr<LoopbackListener> listener,
                      const CredentialStore& credentials, const SignInTimeouts& timeouts,
                      ipc::EventEmitter& events) {
  auto user = await_callback_and_exchange(pending, *listener, credentials, timeouts);
  // Closed before the outcome is reported, on success and failure alike, so the port is already
  // released when the event goes out.
  listener->close();
  if (!user.ok()) {
    write_stderr_line("Auth flow error: " + user.error());
    (void)events.emit("auth-error", messages::to_json(user.error()));
    return;
  }
  (void)events.emit("auth-success", messages::to_json(*user));
}

Status start_auth(const SignInDeps& deps) {
  PendingSignIn pending = generate_pkce();
  auto listener = LoopbackListener::bind();
  if (!listener.ok()) return err("Failed to start loopback server: " + listener.error());
  const uint16_t port = (*listener)->port();
  deps.state->replace(pending);
  const std::string url = sign_in_url(resolve_api_base(), port, pending);
  // The socket is listening by now, so a browser that connects before the job runs waits in its
  // queue. If the launch fails, no job starts and the listener is destroyed on return.
  if (Status opened = deps.open_browser(url); !opened.ok()) return err("Failed to open browser: " + opened.error());
  // The job owns everything it needs; std::function needs a copyable closure.
  auto owned = std::make_shared<std::unique_ptr<LoopbackListener>>(std::move(*listener));
  // The closure holds copies and shared pointers, so it does not depend on deps staying alive. It
  // must run at most once: the first run moves the listener out of owned.
  deps.run_detached([pending, owned, credentials = deps.credentials, timeouts = deps.timeouts,
                     events = deps.events] {
    run_sign_in_wait(pending, std::move(*owned), *credentials, timeouts, *events);
  });
  return {};
}

}  // namespace vr::auth
