/*
 * Answers the account commands by turning results of the credential store, the sign-in and the
 * address lookup into JSON or an error text. Registration binds each command name to a small task
 * that calls the matching function. The tasks share one credential store, so a sign-out shows in
 * the next status answer.
 */
#include "auth/commands.h"

#include "auth/api_base.h"
#include "messages/json.h"

namespace vr::auth {

lib::Answer check_auth_status(const CredentialStore& credentials) {
  auth_trace("check_auth_status called");
  auto creds = credentials.read_credentials();
  if (!creds.ok()) return err(creds.error());
  messages::AuthStatus status;
  // Having no stored credentials is a normal answer here, with the status left at its defaults;
  // get_device_token treats the same case as an error.
  if (*creds) {
    status.authenticated = true;
    status.user = (*creds)->user;
  }
  return messages::to_json(status);
}

lib::Answer get_device_token(const CredentialStore& credentials) {
  auto creds = credentials.read_credentials();
  if (!creds.ok()) return err(creds.error());
  if (!*creds) return err("Not authenticated");
  return messages::to_json((*creds)->token);
}

lib::Answer get_api_base() { return messages::to_json(resolve_api_base()); }

lib::Answer sign_out(const CredentialStore& credentials) {
  Status s = credentials.delete_credentials();
  if (!s.ok()) return err(s.error());
  return lib::null_answer();
}

void register_account_commands(lib::Dispatcher& d, rt::Runtime& runtime, SignInDeps deps) {
  // Must be filled before start_auth's task copies `deps` below. The default holds the runtime by
  // reference, so the runtime has to outlive the registered commands.
  if (!deps.run_detached) {
    deps.run_detached = [&runtime](std::function<void()> job) { runtime.spawn_blocking_detached(std::move(job)); };
  }
  auto creds = deps.credentials;
  d.set_task("start_auth", [deps](lib::Invocation) -> rt::Task<lib::Answer> {
    Status s = start_auth(deps);
    if (!s.ok()) co_return err(s.error());
    co_return lib::null_answer();
  });
  d.set_task("check_auth_status",
             [creds](lib::Invocation) -> rt::Task<lib::Answer> { co_return check_auth_status(*creds); });
  d.set_task("get_device_token",
             [creds](lib::Invocation) -> rt::Task<lib::Answer> { co_return get_device_token(*creds); });
  d.set_task("get_api_base", [](lib::Invocation) -> rt::Task<lib::Answer> { co_return get_api_base(); });
  d.set_task("sign_out", [creds](lib::Invocation) -> rt::Task<lib::Answer> { co_return sign_out(*creds); });
}

}  // namespace vr::auth
