#pragma once
// The credentials file: the device token (sealed) and its user, in
// <local data>/com.velmoranth.recorder/credentials.json. Nothing is cached: every read,
// write and delete resolves the path afresh and works on the file on disk.
//
// Each operation writes one "[auth][pid={}] ..." trace line to standard error; the
// token never appears in one.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "auth/token_seal.h"
#include "messages/auth.h"
#include "platform/result.h"

namespace vr::auth {

inline constexpr const char* kAppFolderName = "com.velmoranth.recorder";
inline constexpr const char* kCredentialsFileName = "credentials.json";

// Writes "[auth][pid={pid}] {message}" and a line feed to standard error in one write.
void auth_trace(const std::string& message);

class CredentialStore {
 public:
  explicit CredentialStore(std::shared_ptr<TokenSealer> sealer) : sealer_(std::move(sealer)) {}

  // The local data folder (or "." when there is none) joined with the application
  // folder, which is created (0700) when missing, and the file name. Never fails.
  std::filesystem::path resolve_credentials_path() const;

  // Nothing when the file does not exist; the credentials with the plain token; or
  // "Failed to read credentials: {}" / "Deserialize error: {}".
  Result<std::optional<messages::StoredCredentials>> read_credentials() const;

  // What read_credentials makes of the file's bytes (without its trace line): the
  // credentials with the plain token, or "Failed to read credentials: {}" /
  // "Deserialize error: {}".
  Result<messages::StoredCredentials> parse_credentials(const std::string& text) const;

  // Seals the token and replaces the file as a whole (a new file, synced, renamed over
  // the old one; 0600): a reader sees the old content or the new, never a mix.
  // "Failed to protect credentials: {}" when the token cannot be sealed (no secret
  // store), "Failed to write credentials: {}" when the file cannot be written.
  Status store_credentials(const messages::StoredCredentials& credentials) const;

  // A missing file counts as deleted. "Failed to delete credentials: {}".
  Status delete_credentials() const;

 private:
  std::shared_ptr<TokenSealer> sealer_;
};

}  // namespace vr::auth
