/*
 * Ties a stored identity (path plus fingerprint) back to a file on disk. The two identity-level
 * calls share one route: refuse an identity without a fingerprint, pin the parent folder, then
 * open the child by name and compare fingerprints. Open, compare and remove all go through that
 * same pinned folder. Deletion adds a second lookup, which must find the name gone.
 */
#include "mic/adapters/artifact_identity.h"

#include <cerrno>

#include "platform/utf8.h"

namespace vr::mic {

namespace {

const char* kNoFingerprint = "artifact identity has no fingerprint (mandatory)";

}  // namespace

// The fingerprint is read from the descriptor opened here, not by a second path lookup. A missing
// name is an outcome of its own, so callers can tell "gone" from "could not be checked".
ChildCheck fingerprint_child(const PinnedDir& dir, const std::string& name, const std::string& expected) {
  ChildOpen child = open_child_nofollow(dir, name);
  if (child.not_found()) return {ChildCheck::Kind::kAbsent, {}};
  if (!child.fd) {
    return {ChildCheck::Kind::kError,
            "open child (identity) '" + name + "': " + UniqueFd::os_error_text(child.os_error)};
  }
  std::optional<std::string> found = read_fingerprint(child.fd.get());
  if (!found) return {ChildCheck::Kind::kError, "could not fingerprint the resolved child handle"};
  if (*found == expected) return {ChildCheck::Kind::kMatch, {}};
  return {ChildCheck::Kind::kMismatch, *found + " != " + expected};
}

// Success needs the open to fail as not found. Any other open error is returned as a failure,
// since it doesn't prove the name is gone.
Status verify_child_absent(const PinnedDir& dir, const std::string& name) {
  ChildOpen child = open_child_nofollow(dir, name);
  if (child.not_found()) return {};
  if (!child.fd) return err("open child (absence) '" + name + "': " + UniqueFd::os_error_text(child.os_error));
  return err("artifact child still resolves after remove");
}

Result<ResolvedIdentityPath> resolve_identity_path(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  // The root needs its own test because its parent path is the root itself, not empty. A bare
  // "a.webm" has an empty parent and is refused too.
  if (path.empty() || path == path.root_path() || parent.empty()) {
    return err("artifact identity path has no parent directory");
  }
  std::string name = path.filename().string();
  // "/r/" ends in an empty name and "/r/.." in a name that leaves the folder; "/r/a.webm" gives
  // "/r" and "a.webm".
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) {
    return err("artifact identity path has no valid child name");
  }
  auto dir = pin_recording_dir(parent);
  if (!dir) return err(dir.error());
  return ResolvedIdentityPath{std::move(*dir), std::move(name)};
}

Status verify_kept_artifact(const encoder::ArtifactIdentity& identity) {
  if (!identity.fingerprint) return err(kNoFingerprint);
  auto resolved = resolve_identity_path(identity.path);
  if (!resolved) return err(resolved.error());
  ChildCheck check = fingerprint_child(resolved->dir, resolved->name, identity.fingerprint->text);
  switch (check.kind) {
    case ChildCheck::Kind::kMatch: return {};
    case ChildCheck::Kind::kAbsent: return err("kept artifact no longer resolves");
    case ChildCheck::Kind::kMismatch: return err("kept artifact identity mismatch: " + check.text);
    case ChildCheck::Kind::kError: break;
  }
  return err(check.text);
}

Status delete_verified_artifact(const encoder::ArtifactIdentity& identity) {
  if (!identity.fingerprint) return err(kNoFingerprint);
  auto resolved = resolve_identity_path(identity.path);
  if (!resolved) return err(resolved.error());
  const PinnedDir& dir = resolved->dir;
  const std::string& name = resolved->name;
  ChildCheck check = fingerprint_child(dir, name, identity.fingerprint->text);
  switch (check.kind) {
    case ChildCheck::Kind::kMatch: {
      int e = remove_child(dir, name);
      // ENOENT means the file went between the check and the removal, which is the wanted end
      // state. The lookup below still reports an error if something occupies the name.
      if (e != 0 && e != ENOENT) return err("unlink child '" + name + "': " + UniqueFd::os_error_text(e));
      return verify_child_absent(dir, name);
    }
    case ChildCheck::Kind::kAbsent: return verify_child_absent(dir, name);
    case ChildCheck::Kind::kMismatch: return err("artifact identity mismatch before delete: " + check.text);
    case ChildCheck::Kind::kError: break;
  }
  return err(check.text);
}

}  // namespace vr::mic
