#pragma once
// The values of one browser sign-in (authorization code with PKCE, method S256).
#include <string>
#include <string_view>

namespace vr::auth {

struct PendingSignIn {
  std::string code_verifier;   // 43 base64url characters (32 random bytes)
  std::string code_challenge;  // base64url(SHA-256(verifier text)), 43 characters
  std::string state;           // 22 base64url characters (16 random bytes)
  bool operator==(const PendingSignIn&) const = default;
};

// base64url without padding.
std::string base64url(const unsigned char* data, size_t len);
// base64url(SHA-256(text)).
std::string pkce_challenge(std::string_view verifier);

// Fresh values from the operating system's random source.
PendingSignIn generate_pkce();

}  // namespace vr::auth
