// Fuzz target: the bytes of a credentials file, read as the program reads them (UTF-8
// check, the JSON record, the sealed token opened under a key from the secret store).
// Built by `make fuzz` with libFuzzer, or with the plain driver beside it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "auth/credentials.h"
#include "fixtures/memory_key_store.h"

namespace {

// A fixed key, so that sealed tokens in the corpus can open.
constexpr const char* kKey = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";

vr::auth::CredentialStore& store() {
  static auto keys = [] {
    auto k = std::make_shared<vr::testing_support::MemoryKeyStore>();
    (void)k->save(kKey);
    return k;
  }();
  static vr::auth::CredentialStore s(std::make_shared<vr::auth::TokenSealer>(keys));
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto creds = store().parse_credentials(text);
  if (creds.ok() && creds->token.size() > size) __builtin_trap();  // a token never grows out of its file
  return 0;
}
