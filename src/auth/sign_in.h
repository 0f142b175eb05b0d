#pragma once
// Browser sign-in: start_auth binds the callback listener, opens the service's sign-in
// page and returns; a wait on the blocking pool takes the browser's callback,
// exchanges the code for a device token, stores it and reports "auth-success" or
// "auth-error".
//
// The browser is answered only once the outcome is known: the success page when the
// credentials are stored, otherwise a page in the same style saying that sign-in
// failed (a wrong state gets the state-mismatch page; a request that is not a usable
// callback gets status 500).
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "auth/credentials.h"
#include "auth/loopback.h"
#include "auth/pkce.h"
#include "messages/auth.h"
#include "platform/ipc.h"
#include "platform/result.h"

namespace vr::auth {

using Millis = std::chrono::milliseconds;

struct SignInTimeouts {
  Millis callback{300'000};          // the browser's return to the listener
  Millis exchange_request{30'000};   // the exchange, until its response arrives
  Millis exchange_body{30'000};      // then again for its body
};

inline constexpr std::string_view kStateMismatchPage =
    "<html><body><h2>Error</h2><p>State mismatch. Please try again.</p></body></html>";
inline constexpr std::string_view kSignedInPage =
    "<html><head><style>body{font-family:-apple-system,system-ui,sans-serif;display:flex;align-items:center;"
    "justify-content:center;min-height:100vh;margin:0;background:#fafaf9;color:#1c1917}.card{text-align:center;"
    "padding:2rem}h2{font-size:1.25rem;margin-bottom:0.5rem}p{color:#78716c;font-size:0.875rem}</style></head>"
    "<body><div class='card'><h2>Signed in successfully</h2><p>You can close this tab and return to Velmoranth "
    "Recorder.</p></div></body></html>";
inline constexpr std::string_view kSignInFailedPage =
    "<html><head><style>body{font-family:-apple-system,system-ui,sans-serif;display:flex;align-items:center;"
    "justify-content:center;min-height:100vh;margin:0;background:#fafaf9;color:#1c1917}.card{text-align:center;"
    "padding:2rem}h2{font-size:1.25rem;margin-bottom:0.5rem}p{color:#78716c;font-size:0.875rem}</style></head>"
    "<body><div class='card'><h2>Sign-in failed</h2><p>Return to Velmoranth Recorder and try again.</p></div>"
    "</body></html>";

// The managed sign-in state: a copy of the latest start_auth's values, replaced at
// each call. The waits work from their own copies.
class AuthState {
 public:
  void replace(PendingSignIn p) {
    std::lock_guard<std::mutex> l(mu_);
    pending_ = std::move(p);
  }
  std::optional<PendingSignIn> current() const {
    std::lock_guard<std::mutex> l(mu_);
    return pending_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<PendingSignIn> pending_;
};

// "{base}/auth/desktop?port={port}&dstate={state}&dchallenge={challenge}".
std::string sign_in_url(std::string_view base, uint16_t port, const PendingSignIn& p);

// Opens an address in the user's browser; fails with the launcher's text.
using BrowserLauncher = std::function<Status(const std::string& url)>;
// Runs a job on the blocking pool; nobody waits for it.
using DetachedRunner = std::function<void(std::function<void()>)>;

struct SignInDeps {
  std::shared_ptr<AuthState> state;
  std::shared_ptr<CredentialStore> credentials;
  BrowserLauncher open_browser;
  std::shared_ptr<ipc::EventEmitter> events;
  DetachedRunner run_detached;
  SignInTimeouts timeouts;
};

// The body of the wait: the callback, the exchange, the stored credentials.
Result<messages::AuthUser> await_callback_and_exchange(const PendingSignIn& pending, LoopbackListener& listener,
                                                       const CredentialStore& credentials,
                                                       const SignInTimeouts& timeouts);

// The wait task: reports the outcome ("Auth flow error: {}" on standard error and
// "auth-error", or "auth-success"), then closes the listener.
void run_sign_in_wait(const PendingSignIn& pending, std::unique_ptr<LoopbackListener> listener,
                      const CredentialStore& credentials, const SignInTimeouts& timeouts,
                      ipc::EventEmitter& events);

// start_auth: null once the browser is launched and the wait handed off, or
// "Failed to start loopback server: {}" / "Failed to open browser: {}".
Status start_auth(const SignInDeps& deps);

}  // namespace vr::auth
