/*
 * Works out the user's folders from environment variables and judges whether a folder may hold
 * private files. One set of rules is applied to a stat result, reached by path or by open
 * descriptor, and the temporary folder must pass it before its path is handed out. The home and
 * data folders are returned as the environment gives them, with no test that they exist.
 */
#include "platform/paths.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vr {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The mask leaves at most four octal digits, which fit the buffer with their terminator.
std::string octal_mode(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// Whether a folder may hold our files: ours, a real directory, and writable by nobody
// else.
Status check_stat(const struct stat& st, const std::string& what, const std::string& shown) {
  const std::string named = what + " '" + shown + "'";
  if (S_ISLNK(st.st_mode)) return err(named + " is a link; refusing");
  if (!S_ISDIR(st.st_mode)) return err(named + " is not a directory");
  if (st.st_uid != getuid()) {
    return err(named + " belongs to another user (uid " + std::to_string(st.st_uid) + "); refusing");
  }
  // Either write bit is enough to refuse: 0775 fails, while 0755 passes because others may read.
  if ((st.st_mode & 0022) != 0) {
    return err(named + " is writable by other users (mode " + octal_mode(st.st_mode) + "); refusing");
  }
  return {};
}

bool usable_as_is(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && check_stat(st, "", path).ok();
}

}  // namespace

Status check_private_folder(const std::filesystem::path& folder, const std::string& what) {
  struct stat st {};
  // lstat describes the link itself; stat would follow it, and the link test could never match.
  if (::lstat(folder.c_str(), &st) != 0) return err("stat " + what + " '" + folder.string() + "': " + strerror(errno));
  return check_stat(st, what, folder.string());
}

Status check_private_folder_fd(int fd, const std::filesystem::path& shown, const std::string& what) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err("stat " + what + " '" + shown.string() + "': " + strerror(errno));
  return check_stat(st, what, shown.string());
}

Result<std::filesystem::path> temp_dir() {
  std::string base = env("TMPDIR");
  if (!base.empty() && usable_as_is(base)) return std::filesystem::path(base);
  if (base.empty()) base = "/tmp";
  const std::filesystem::path path = std::filesystem::path(base) / ("velmoranth-recorder-" + std::to_string(getuid()));
  // An existing folder gets through here only to be judged below, since mkdir leaves its owner and
  // mode as they were.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return err("create temp folder '" + path.string() + "': " + strerror(errno));
  }
  if (Status s = check_private_folder(path, "temp folder"); !s) return err(s.error());
  return path;
}

Result<std::filesystem::path> home_dir() {
  std::string h = env("HOME");
  if (h.empty()) return err("HOME is not set");
  return std::filesystem::path(h);
}

Result<std::filesystem::path> local_data_dir() {
  std::string x = env("XDG_DATA_HOME");
  if (!x.empty()) return std::filesystem::path(x);
  auto h = home_dir();
  if (!h) return err(h.error());
  return *h / ".local" / "share";
}

}  // namespace vr
