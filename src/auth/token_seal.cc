/*
 * Seals a device token with a symmetric key kept in the desktop's secret store, and opens it
 * again. The sealed text is a prefix followed by the base64 of nonce, authentication tag and
 * ciphertext in that order. Both directions fetch the key through TokenSealer::key, but only
 * sealing may create one. The raw key bytes are wiped after each use.
 */
#include "auth/token_seal.h"

#include <libsecret/secret.h>
#include <sodium.h>

#include <vector>

namespace vr::auth {

namespace {

const SecretSchema* key_schema() {
  // The entry with a null name ends the attribute list. Lookup and store must use the same schema
  // and purpose, or a saved key is not found again.
  static const SecretSchema schema = {"com.velmoranth.recorder.TokenKey",
                                      SECRET_SCHEMA_NONE,
                                      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

constexpr const char* kPurpose = "device-token-key";

// Takes ownership of the error and frees it, so the message is copied out first; callers must not
// use the pointer afterwards.
std::string gerror_text(GError* e) {
  std::string text = e != nullptr && e->message != nullptr ? e->message : "unknown error";
  if (e != nullptr) g_error_free(e);
  return "secret store: " + text;
}

bool sodium_ready() {
  // Initialised once, on the first call; later calls reuse the result. sodium_init returns 1 when
  // the library is already set up, which also counts as ready.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::string to_base64(const unsigned char* data, size_t len) {
  std::string out(sodium_base64_encoded_len(len, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, len, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::vector<unsigned char>> from_base64(std::string_view text) {
  // Empty text decodes to nothing; the decoder is never handed an empty (null) buffer.
  if (text.empty()) return std::vector<unsigned char>();
  std::vector<unsigned char> out(text.size());
  size_t len = 0;
  const char* end = nullptr;
  // The output buffer is as long as the text, which is ample, as four characters yield at most
  // three bytes. The end check refuses text that decodes only in part.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

}  // namespace

Result<std::optional<std::string>> SecretServiceKeyStore::load() {
  GError* error = nullptr;
  gchar* value = secret_password_lookup_sync(key_schema(), nullptr, &error, "purpose", kPurpose, nullptr);
  if (error != nullptr) return err(gerror_text(error));
  // A null value without an error means that no key is stored yet, which key() must tell apart
  // from a store that failed.
  if (value == nullptr) return std::optional<std::string>();
  std::string key(value);
  secret_password_free(value);
  return std::optional<std::string>(std::move(key));
}

Status SecretServiceKeyStore::save(const std::string& key) {
  GError* error = nullptr;
  const gboolean ok = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT,
                                                 "Velmoranth Recorder device token key", key.c_str(), nullptr,
                                                 &error, "purpose", kPurpose, nullptr);
  if (error != nullptr) return err(gerror_text(error));
  if (!ok) return err("secret store: the key was not stored");
  return {};
}

Result<std::string> TokenSealer::key(bool create) {
  // Held across load and save, so two concurrent seals on this object cannot each create a key and
  // overwrite the other's.
  std::lock_guard<std::mutex> l(mu_);
  auto stored = keys_->load();
  if (!stored.ok()) return err(stored.error());
  if (*stored) return **stored;
  // Unsealing stops here, since a freshly made key could not open an existing token.
  if (!create) return err("the secret store holds no key for the sealed token");
  unsigned char raw[crypto_secretbox_KEYBYTES];
  randombytes_buf(raw, sizeof raw);
  std::string text = to_base64(raw, sizeof raw);
  sodium_memzero(raw, sizeof raw);
  // The key is returned only once it is saved; otherwise a token could be sealed with a key that
  // nobody can load again.
  Status saved = keys_->save(text);
  if (!saved.ok()) return err(saved.error());
  return text;
}

Result<std::string> TokenSealer::seal(const std::string& token) {
  if (!sodium_ready()) return err("libsodium could not be initialised");
  auto k = key(true);
  if (!k.ok()) return err(k.error());
  auto raw = from_base64(*k);
  if (!raw || raw->size() != crypto_secretbox_KEYBYTES) return err("the stored sealing key is malformed");
  // Laid out as 24 bytes of nonce, 16 of tag, then the ciphertext, so a 100-byte token gives 140
  // bytes. The nonce is drawn afresh for each seal, because one must not repeat under the same
  // key.
  std::vector<unsigned char> out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + token.size());
  randombytes_buf(out.data(), crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(out.data() + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(token.data()),
                        token.size(), out.data(), raw->data());
  sodium_memzero(raw->data(), raw->size());
  return std::string(kSealedPrefix) + to_base64(out.data(), out.size());
}

Result<std::string> TokenSealer::unseal(const std::string& stored) {
  // Text that is not sealed comes back unchanged, without asking the secret store for a key.
  if (!is_sealed(stored)) return stored;
  if (!sodium_ready()) return err("libsodium could not be initialised");
  auto box = from_base64(std::string_view(stored).substr(kSealedPrefix.size()));
  // This check keeps the subtraction for clear_len from wrapping below zero. A box of exactly 40
  // bytes passes and stands for an empty token.
  if (!box || box->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
    return err("the sealed token is malformed");
  }
  auto k = key(false);
  if (!k.ok()) return err(k.error());
  auto raw = from_base64(*k);
  if (!raw || raw->size() != crypto_secretbox_KEYBYTES) return err("the stored sealing key is malformed");
  const size_t clear_len = box->size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES;
  std::string token(clear_len, '\0');
  const int rc = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(token.data()),
                                            box->data() + crypto_secretbox_NONCEBYTES,
                                            box->size() - crypto_secretbox_NONCEBYTES, box->data(), raw->data());
  // Wiped before rc is examined, so the key bytes are cleared whether or not the box opened.
  sodium_memzero(raw->data(), raw->size());
  if (rc != 0) return err("the sealed token does not open with the stored key");
  return token;
}

}  // namespace vr::auth
