#pragma once
// The strong identity of a recording file: its canonical path and a fingerprint of
// the file system object behind it.
#include <filesystem>
#include <optional>
#include <string>

namespace vr::encoder {

// The text that names one file system object (device and inode).
struct ArtifactFingerprint {
  std::string text;
  bool operator==(const ArtifactFingerprint&) const = default;
};

struct ArtifactIdentity {
  std::filesystem::path path;  // canonical
  std::optional<ArtifactFingerprint> fingerprint;
  bool operator==(const ArtifactIdentity&) const = default;
};

}  // namespace vr::encoder
