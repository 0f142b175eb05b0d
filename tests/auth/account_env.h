/*
 * Points XDG_DATA_HOME and TMPDIR into a temporary root and builds a credentials store whose
 * sealer draws on an in-memory key store. Members are built in declared order, so the root exists
 * before the guards take paths from it, and the keys before the sealer that needs them. Tests keep
 * hold of the key store to count its saves or make it fail.
 */
#pragma once
// A private local data folder and temporary folder for one test, with a credentials
// store whose sealing key lives in memory.
#include <unistd.h>

#include <memory>
#include <string>

#include "auth/credentials.h"
#include "fixtures/memory_key_store.h"
#include "platform/env_guard.h"
#include "platform/temp_folder.h"

namespace vr::testing_support {

struct AccountEnv {
  TempFolder root;
  EnvGuard data_home{"XDG_DATA_HOME", (root.path() / "data").string()};
  EnvGuard tmpdir{"TMPDIR", root.path().string()};
  EnvGuard api{"VELMORANTH_API_URL"};
  std::shared_ptr<MemoryKeyStore> keys = std::make_shared<MemoryKeyStore>();
  std::shared_ptr<auth::TokenSealer> sealer = std::make_shared<auth::TokenSealer>(keys);
  std::shared_ptr<auth::CredentialStore> store = std::make_shared<auth::CredentialStore>(sealer);

  std::filesystem::path credentials_file() const {
    return root.path() / "data" / auth::kAppFolderName / auth::kCredentialsFileName;
  }
  static std::string pid() { return std::to_string(::getpid()); }
};

// Passing different tokens lets a test tell two writes apart.
inline messages::StoredCredentials sample_credentials(std::string token = "vlmr_secret-token-1") {
  return messages::StoredCredentials{std::move(token),
                                     messages::AuthUser{"u-1", "Ada Student", "ada@example.com", std::nullopt}};
}

}  // namespace vr::testing_support
