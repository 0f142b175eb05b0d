#pragma once
// Strong identity checks of a microphone recording file: before a kept file is trusted
// or a file is deleted, its fingerprint is read again through the pinned recordings
// folder and compared. A file that has taken the recording's name is never trusted and
// never removed.
#include <filesystem>
#include <optional>
#include <string>

#include "encoder/identity.h"
#include "platform/file_identity.h"
#include "platform/result.h"

namespace vr::mic {

// The outcome of comparing a child's fingerprint with the expected one.
struct ChildCheck {
  enum class Kind { kMatch, kAbsent, kMismatch, kError };
  Kind kind = Kind::kError;
  // kMismatch: "{found} != {expected}"; kError: the error text.
  std::string text;
};

// Opens `name` inside the folder without following a link at that name, fingerprints
// it and compares the fingerprint text with `expected`.
ChildCheck fingerprint_child(const PinnedDir& dir, const std::string& name, const std::string& expected);

// Passes when `name` no longer opens inside the folder.
Status verify_child_absent(const PinnedDir& dir, const std::string& name);

struct ResolvedIdentityPath {
  PinnedDir dir;
  std::string name;
};

// The pinned parent folder and the file name of an identity's path.
Result<ResolvedIdentityPath> resolve_identity_path(const std::filesystem::path& path);

// Passes only when the file at the identity's path is still the file it names.
Status verify_kept_artifact(const encoder::ArtifactIdentity& identity);

// Deletes the file at the identity's path only after its fingerprint matched; passes
// when the file is gone afterwards (also when it was already gone).
Status delete_verified_artifact(const encoder::ArtifactIdentity& identity);

// The checker the microphone lifecycle is given at start-up. Stateless.
class ArtifactIdentityChecker {
 public:
  virtual ~ArtifactIdentityChecker() = default;
  virtual Status delete_verified_artifact(const encoder::ArtifactIdentity& identity) const = 0;
  virtual Status verify_kept_artifact(const encoder::ArtifactIdentity& identity) const = 0;
};

// The checker over the real file system.
class FileArtifactIdentityChecker final : public ArtifactIdentityChecker {
 public:
  Status delete_verified_artifact(const encoder::ArtifactIdentity& identity) const override {
    return mic::delete_verified_artifact(identity);
  }
  Status verify_kept_artifact(const encoder::ArtifactIdentity& identity) const override {
    return mic::verify_kept_artifact(identity);
  }
};

}  // namespace vr::mic
