#pragma once
// The release manifest that the update endpoint serves, and version order.
//
//   {"version": "2.5.0", "notes": "...", "pub_date": "2026-05-01T10:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://.../package.tar.gz",
//                                   "signature": "<base64 of the .minisig file>"}}}
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace vr::shell {

// A semantic version: MAJOR.MINOR.PATCH with an optional pre-release and build part.
struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers
  std::string text;              // as written
};

Result<Version> parse_version(std::string_view text);
// Semantic-version precedence (the build part is ignored): <0, 0 or >0.
int compare_versions(const Version& a, const Version& b);

// This build's entry in the manifest's platforms.
std::string_view platform_key();

struct ReleaseManifest {
  Version version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;  // base64 of the whole signature file
};

// Errors: "the update manifest is not valid: ...".
Result<ReleaseManifest> parse_manifest(std::string_view json, std::string_view platform);

}  // namespace vr::shell
