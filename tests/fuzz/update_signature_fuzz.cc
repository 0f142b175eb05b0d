// Fuzz target: the bytes of a minisign signature file, read as the updater's download
// reads it (the manifest carries it in base64; a raw file is read too), and checked
// against a fixed key; the same bytes read as a public-key file.
// Built by `make fuzz` with libFuzzer, or with the plain driver beside it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/minisign.h"

namespace {

void check(std::string_view file_text) {
  using namespace vr::shell::minisign;
  auto sig = parse_signature(file_text);
  if (!sig.ok()) return;
  PublicKey key;
  key.key_id = sig->key_id;  // past the key id check, to the signatures themselves
  key.key[0] = 1;
  const unsigned char digest[64] = {0};
  auto verified = verify_digest(key, *sig, digest);
  if (verified.ok() || verified.error().find("signature") == std::string::npos) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text);
  if (auto decoded = vr::shell::minisign::decode_base64(text); decoded.ok()) check(*decoded);
  (void)vr::shell::minisign::parse_public_key(text);
  return 0;
}
