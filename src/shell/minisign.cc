/*
 * Reads minisign keys and signatures from text and checks a file or a ready digest against them.
 * Both parsers split the text into lines, decode the base64 ones and copy fixed byte ranges into
 * their structs. verify_file hashes the file piece by piece and passes the digest to
 * verify_digest, which compares key ids, then checks the file's signature, then the one over the
 * trusted comment. The first failure ends the check with its own error text.
 */
#include "shell/minisign.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vr::shell::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// The file's lines without their line ends ("\n" or "\r\n"); a final empty line
// after the last line end is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Without this exit, npos + 1 would wrap to 0, nothing would be removed and the loop would not
    // end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// sodium_init returns 0 the first time and 1 when already done, so repeated calls are fine; only a
// negative value is a failure.
bool ensure_sodium() { return sodium_init() >= 0; }

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  if (!ensure_sodium()) return err("the crypto library could not start");
  // Four characters carry at most three bytes, and the extra 3 leave room for a remainder: 56
  // characters get 45 bytes, of which a key line fills 42.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder can stop at a foreign character and still report success, so
  // the end must be compared too. No characters are skipped: a line break inside the text is an
  // error.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return err("not base64 text");
  }
  out.resize(len);
  return out;
}

Result<PublicKey> parse_public_key(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() != 2 || lines[0].substr(0, kUntrusted.size()) != kUntrusted) {
    return err("not a minisign public key: expected a comment line and a key line");
  }
  auto raw = decode_base64(lines[1]);
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42; the copies below rely on this size.
  if (!raw.ok() || raw->size() != 42) return err("not a minisign public key: the key line is malformed");
  if (raw->compare(0, 2, "Ed") != 0) return err("not a minisign public key: unknown algorithm");
  PublicKey k;
  std::memcpy(k.key_id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

Result<Signature> parse_signature(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() != 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
      lines[2].substr(0, kTrusted.size()) != kTrusted) {
    return err("the signature file is malformed");
  }
  auto raw = decode_base64(lines[1]);
  // 2 bytes of algorithm, 8 of key id and 64 of signature make 74.
  if (!raw.ok() || raw->size() != 74) return err("the signature file is malformed: bad signature line");
  if (raw->compare(0, 2, "ED") != 0) {
    return err("the signature uses an algorithm that is not accepted (only prehashed signatures are)");
  }
  auto global = decode_base64(lines[3]);
  if (!global.ok() || global->size() != 64) return err("the signature file is malformed: bad global signature");
  Signature s;
  std::memcpy(s.key_id.data(), raw->data() + 2, 8);
  std::memcpy(s.signature.data(), raw->data() + 10, 64);
  // Kept without its prefix, because the global signature covers just the text after it.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(s.global_signature.data(), global->data(), 64);
  return s;
}

std::string key_id_hex(const std::array<unsigned char, 8>& id) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Bytes 01 2A followed by six zero bytes become "0000000000002A01", then "2A01". An id of zeros
  // alone gives "0", not an empty string.
  for (int i = 7; i >= 0; --i) {
    out += hex[id[static_cast<size_t>(i)] >> 4];
    out += hex[id[static_cast<size_t>(i)] & 15];
  }
  const size_t first = out.find_first_not_of('0');
  return first == std::string::npos ? "0" : out.substr(first);
}

Status verify_digest(const PublicKey& key, const Signature& signature, const unsigned char (&digest)[64]) {
  if (!ensure_sodium()) return err("signature check failed: the crypto library could not start");
  // Compared first so that a package signed with another key gets a message naming both ids.
  if (signature.key_id != key.key_id) {
    return err("signature check failed: the package was signed with another key (key id " +
               key_id_hex(signature.key_id) + ", expected " + key_id_hex(key.key_id) + ")");
  }
  if (crypto_sign_verify_detached(signature.signature.data(), digest, 64, key.key.data()) != 0) {
    return err("signature check failed: the package does not match its signature");
  }
  // The signed message is the 64 signature bytes followed directly by the comment, in this order;
  // this ties the comment to this one signature.
  std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) !=
      0) {
    return err("signature check failed: the trusted comment does not match its signature");
  }
  return {};
}

Status verify_file(const PublicKey& key, const Signature& signature, int fd) {
  if (!ensure_sodium()) return err("signature check failed: the crypto library could not start");
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, 64);
  std::vector<unsigned char> buf(size_t{1} << 16);
  off_t at = 0;
  for (;;) {
    // pread takes its own offset, so the descriptor's position neither matters nor moves. After an
    // interruption the same offset is read again, and short reads advance by what arrived.
    ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(std::string("signature check failed: could not read the package: ") + std::strerror(errno));
    if (n == 0) break;
    crypto_generichash_update(&st, buf.data(), static_cast<size_t>(n));
    at += n;
  }
  unsigned char digest[64];
  crypto_generichash_final(&st, digest, sizeof digest);
  return verify_digest(key, signature, digest);
}

}  // namespace vr::shell::minisign
