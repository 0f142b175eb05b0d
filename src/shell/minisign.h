#pragma once
// minisign signatures: public keys, signature files and the check of a file against
// them. Only the prehashed form ("ED": Ed25519 over the file's BLAKE2b-512 digest) is
// accepted; the key id of the signature must be the key's, and the global signature
// over the signature and its trusted comment must hold.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace vr::shell::minisign {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct Signature {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<unsigned char, 64> global_signature{};
};

// The text of a public-key file (an untrusted-comment line, then the key line).
Result<PublicKey> parse_public_key(std::string_view file_text);
// The text of a signature file (four lines).
Result<Signature> parse_signature(std::string_view file_text);
// Standard base64 with padding, as build settings and manifests carry whole files.
Result<std::string> decode_base64(std::string_view text);

// The key id as minisign prints it: upper-case hex, last byte first, no leading zeros.
std::string key_id_hex(const std::array<unsigned char, 8>& id);

// Checks `signature` over the file's BLAKE2b-512 digest. Every error text names the
// signature.
Status verify_digest(const PublicKey& key, const Signature& signature, const unsigned char (&digest)[64]);
// Digests the open file from its start and checks it.
Status verify_file(const PublicKey& key, const Signature& signature, int fd);

}  // namespace vr::shell::minisign
