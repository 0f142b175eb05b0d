/*
 * Makes the random values of one sign-in and encodes them as unpadded base64url text. The
 * challenge is hashed from the verifier's encoded text, not from its raw bytes.
 */
#include "auth/pkce.h"

#include <sodium.h>

#include "platform/fatal.h"

namespace vr::auth {

std::string base64url(const unsigned char* data, size_t len) {
  std::string out(sodium_base64_encoded_len(len, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), data, len, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // The encoded length counts a terminating NUL, which is dropped here: 32 bytes need a buffer of
  // 44 and leave 43 characters.
  out.resize(out.size() - 1);
  return out;
}

std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  return base64url(digest, sizeof digest);
}

PendingSignIn generate_pkce() {
  if (sodium_init() < 0) fatal("libsodium could not be initialised");
  unsigned char verifier[32];
  unsigned char state[16];
  randombytes_buf(verifier, sizeof verifier);
  randombytes_buf(state, sizeof state);
  PendingSignIn p;
  p.code_verifier = base64url(verifier, sizeof verifier);
  p.code_challenge = pkce_challenge(p.code_verifier);
  p.state = base64url(state, sizeof state);
  sodium_memzero(verifier, sizeof verifier);
  return p;
}

}  // namespace vr::auth
