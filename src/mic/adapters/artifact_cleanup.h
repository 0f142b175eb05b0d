#pragma once
// The identity-checked cleanup of a file that creation made, and the record it hands
// back when the file cannot be removed safely. Used by create_recording_artifact.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "mic/adapters/recording_artifact.h"
#include "platform/file_identity.h"

namespace vr::mic {

// The record kept for a file that could not be removed safely: the pinned folder, the
// file's descriptor when it has no fingerprint, the name, the fingerprint, the path.
class PinnedCleanupRecord final : public ArtifactCleanupRecord {
 public:
  PinnedCleanupRecord(PinnedDir dir, UniqueFd file, std::string name, std::optional<std::string> fingerprint,
                      std::optional<std::filesystem::path> full_path);

  std::filesystem::path file_path() const override;
  std::optional<std::string> fingerprint() const override { return fingerprint_; }
  bool still_resolves() const override;
  bool retry_delete() override;

 private:
  PinnedDir dir_;
  UniqueFd file_;
  std::string name_;
  std::optional<std::string> fingerprint_;
  std::optional<std::filesystem::path> full_path_;
};

struct CleanupError {
  std::string text;
  std::optional<RetainedArtifactId> retained;  // set when a record was handed back
};

// Removes `name` only after its fingerprint matched through `dir`; otherwise hands a
// record back through `handle`. The handle is used up or released either way. The
// text starts with `reason`.
CleanupError identity_checked_cleanup(std::unique_ptr<CleanupHandBack>& handle, const std::string& reason,
                                      PinnedDir dir, const std::string& name,
                                      const std::optional<std::string>& fingerprint,
                                      const std::optional<std::filesystem::path>& full_path);

// The caller's error text: "{} [transferred to the bounded quarantine ledger, retained
// id RetainedArtifactId(N)]" when a record was handed back, else the text alone.
std::string with_retained(const CleanupError& e);

}  // namespace vr::mic
