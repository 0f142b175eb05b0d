#pragma once
// The device token at rest: sealed (libsodium secretbox) under a random key that the
// desktop's secret store keeps. There is no clear-text fallback: when the store cannot
// be reached, sealing fails and the token is not written.
//
// Sealed form: "sealed:v1:" followed by base64 of nonce and box. A stored value without
// that prefix is a plain token from an older file and is read as it is.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace vr::auth {

inline constexpr std::string_view kSealedPrefix = "sealed:v1:";

// Where the sealing key lives.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The stored key (text), nothing when none is stored yet, or why the store failed.
  virtual Result<std::optional<std::string>> load() = 0;
  virtual Status save(const std::string& key) = 0;
};

// The Secret Service (libsecret), in the default collection.
class SecretServiceKeyStore final : public KeyStore {
 public:
  Result<std::optional<std::string>> load() override;
  Status save(const std::string& key) override;
};

class TokenSealer {
 public:
  explicit TokenSealer(std::shared_ptr<KeyStore> keys) : keys_(std::move(keys)) {}

  // Seals with the stored key, making and storing one first when there is none.
  Result<std::string> seal(const std::string& token);
  // The plain token of a sealed value; a value in plain form is returned unchanged.
  Result<std::string> unseal(const std::string& stored);

  static bool is_sealed(std::string_view stored) { return stored.substr(0, kSealedPrefix.size()) == kSealedPrefix; }

 private:
  Result<std::string> key(bool create);
  std::shared_ptr<KeyStore> keys_;
  std::mutex mu_;  // one key is made at a time
};

}  // namespace vr::auth
