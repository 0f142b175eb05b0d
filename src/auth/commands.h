#pragma once
// The account commands: start_auth, check_auth_status, get_device_token,
// get_api_base and sign_out.
#include <memory>

#include "auth/credentials.h"
#include "auth/sign_in.h"
#include "lib/dispatcher.h"
#include "messages/auth.h"
#include "platform/runtime/runtime.h"

namespace vr::auth {

lib::Answer check_auth_status(const CredentialStore& credentials);
lib::Answer get_device_token(const CredentialStore& credentials);
lib::Answer get_api_base();
lib::Answer sign_out(const CredentialStore& credentials);

// `deps.run_detached` is filled with the runtime's blocking pool when empty.
void register_account_commands(lib::Dispatcher& dispatcher, rt::Runtime& runtime, SignInDeps deps);

}  // namespace vr::auth
