/*
 * Keeps the signed-in user's credentials in one JSON file, with the token sealed on disk and plain
 * in memory. Storing seals a copy, makes the folder private, swaps in a new file and reads it back
 * for the trace. Reading collects the file's bytes and hands them to parse_credentials, which
 * checks, decodes and unseals them. The operations share no state but the sealer and the file
 * itself.
 */
#include "auth/credentials.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "platform/fd.h"
#include "platform/paths.h"
#include "platform/utf8.h"

namespace vr::auth {

namespace fs = std::filesystem;

namespace {

// Creates every missing folder of `dir` with mode 0700; errors are left to the file
// operation that follows.
void make_private_dirs(const fs::path& dir) {
  fs::path built;
  for (const auto& part : dir) {
    built /= part;
    // For /a/b the loop builds "/", which is skipped, then "/a" and "/a/b". A folder that exists
    // already keeps its mode.
    if (built.empty() || built == built.root_path()) continue;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

std::string os_error(int e) { return UniqueFd::os_error_text(e); }

// "Ok(true)", "Ok(false)" or Err("...") with quotes and backslashes escaped.
std::string verify_value(const Result<std::optional<messages::StoredCredentials>>& r) {
  if (r.ok()) return *r ? "Ok(true)" : "Ok(false)";
  std::string out = "Err(\"";
  for (char c : r.error()) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\")";
}

Status write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(os_error(errno));
    // write may take only a part: if 4 of 10 bytes went out, the next round sends the other 6.
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Replaces `path` with `text`: a new 0600 file beside it, synced, renamed over it, and
// the folder synced so the rename itself survives a crash.
Status replace_file(const fs::path& path, const std::string& text) {
  // The temporary file sits in the target's folder because rename cannot cross file systems.
  // mkostemp fills in the X's in place, so `tmpl` then holds the real name for the rename or the
  // unlink.
  std::string tmpl = path.string() + ".XXXXXX";
  UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd) return err(os_error(errno));
  // The error number comes in as an argument, read before unlink can overwrite errno.
  auto fail = [&](int e) -> Status {
    ::unlink(tmpl.c_str());
    return err(os_error(e));
  };
  if (::fchmod(fd.get(), 0600) != 0) return fail(errno);
  if (Status w = write_all(fd.get(), text); !w.ok()) {
    ::unlink(tmpl.c_str());
    return w;
  }
  // The content has to reach the disk before the rename; otherwise a crash could leave the final
  // name on an incomplete file.
  if (::fsync(fd.get()) != 0) return fail(errno);
  fd.reset();
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return fail(errno);
  UniqueFd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failure here is not reported, as the new file is already in place under its name.
  if (dir) ::fsync(dir.get());
  return {};
}

}  // namespace

void auth_trace(const std::string& message) {
  std::string line = "[auth][pid=" + std::to_string(::getpid()) + "] " + message + "\n";
  std::string_view rest(line);
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A trace that cannot be written is dropped, so tracing never fails the operation it
    // describes.
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// The app folder may exist already with another's mode (the web view creates it with
// the default one for its own data): it is made private before a secret goes in.
static Status make_folder_private(const fs::path& dir) {
  // The mode is checked and changed through one descriptor, so both steps concern the same folder
  // even if the path is renamed meanwhile.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return err(os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(os_error(errno));
  // Mode 0755 has 055 in the group and other bits, so it becomes 0700. Owner bits are only kept,
  // never added: 0550 becomes 0500.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), st.st_mode & 0700) != 0) return err(os_error(errno));
  return {};
}

// Creates the folder for reads and deletes as well, since every operation comes through here.
fs::path CredentialStore::resolve_credentials_path() const {
  auto base = local_data_dir();
  fs::path dir = (base.ok() ? *base : fs::path(".")) / kAppFolderName;
  make_private_dirs(dir);
  return dir / kCredentialsFileName;
}

Result<std::optional<messages::StoredCredentials>> CredentialStore::read_credentials() const {
  const fs::path path = resolve_credentials_path();
  auto fail = [](const std::string& why) -> Result<std::optional<messages::StoredCredentials>> {
    auth_trace("read_credentials: error = " + why);
    return err("Failed to read credentials: " + why);
  };
  // O_NOFOLLOW refuses a symbolic link as the last part of the path. O_NONBLOCK keeps the open
  // from waiting on a FIFO, which the file type test below then turns away.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    // Only a missing file means that nothing is stored; any other failure to open is an error, so
    // it is not mistaken for being signed out.
    if (errno == ENOENT) {
      auth_trace("read_credentials: file not found");
      return std::optional<messages::StoredCredentials>();
    }
    return fail(os_error(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno));
  // A folder can be opened read-only, so it is caught here and given the system's own error text.
  if (S_ISDIR(st.st_mode)) return fail(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  auto creds = parse_credentials(text);
  if (!creds.ok()) {
    static const std::string kReadFailure = "Failed to read credentials: ";
    // The prefix is cut off because the trace line has its own wording before the reason.
    if (creds.error().rfind(kReadFailure, 0) == 0) {
      auth_trace("read_credentials: error = " + creds.error().substr(kReadFailure.size()));
    }
    return err(creds.error());
  }
  auth_trace("read_credentials: found (user=" + creds->user.email + ")");
  return std::optional<messages::StoredCredentials>(std::move(*creds));
}

Result<messages::StoredCredentials> CredentialStore::parse_credentials(const std::string& text) const {
  if (!is_valid_utf8(text)) return err("Failed to read credentials: stream did not contain valid UTF-8");
  auto creds = messages::JsonRead<messages::StoredCredentials>::read_text(text);
  if (!creds.ok()) return err("Deserialize error: " + creds.error());
  // When unsealing fails no credentials are returned at all, so a caller never gets the sealed
  // text in place of the token.
  auto token = sealer_->unseal(creds->token);
  if (!token.ok()) return err("Failed to read credentials: cannot open the sealed device token: " + token.error());
  creds->token = std::move(*token);
  return std::move(*creds);
}

Status CredentialStore::store_credentials(const messages::StoredCredentials& credentials) const {
  const fs::path path = resolve_credentials_path();
  // Sealing comes before any change to the file, so a failure here leaves the previous credentials
  // as they were.
  auto sealed = sealer_->seal(credentials.token);
  if (!sealed.ok()) return err("Failed to protect credentials: " + sealed.error());
  // Only this copy gets the sealed token; the caller's object keeps the plain one.
  messages::StoredCredentials on_disk = credentials;
  on_disk.token = std::move(*sealed);
  const std::string text = messages::to_pretty_json(on_disk);
  if (Status p = make_folder_private(path.parent_path()); !p.ok()) {
    return err("Failed to write credentials: " + p.error());
  }
  if (Status w = replace_file(path, text); !w.ok()) return err("Failed to write credentials: " + w.error());
  // The read-back serves the trace alone: its outcome does not change the returned status.
  auto back = read_credentials();
  auth_trace("store_credentials: stored to " + path.string() + ", round-trip verify = " + verify_value(back));
  return {};
}

Status CredentialStore::delete_credentials() const {
  const fs::path path = resolve_credentials_path();
  auth_trace("delete_credentials: deleting " + path.string());
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return err("Failed to delete credentials: " + os_error(errno));
  }
  return {};
}

}  // namespace vr::auth
