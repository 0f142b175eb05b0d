#include "platform/paths.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace vr {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

Result<std::filesystem::path> private_temp_folder() {
  std::string path = "/tmp/velmoranth-recorder-" + std::to_string(getuid());
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return err("create temp folder '" + path + "': " + strerror(errno));
  }
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return err("stat temp folder '" + path + "': " + strerror(errno));
  if (S_ISLNK(st.st_mode)) return err("temp folder '" + path + "' is a link; refusing");
  if (!S_ISDIR(st.st_mode)) return err("temp folder '" + path + "' is not a directory");
  if (st.st_uid != getuid()) return err("temp folder '" + path + "' belongs to another user; refusing");
  if ((st.st_mode & 0077) != 0) return err("temp folder '" + path + "' is open to other users; refusing");
  return std::filesystem::path(path);
}

}  // namespace

Result<std::filesystem::path> temp_dir() {
  std::string t = env("TMPDIR");
  if (!t.empty()) return std::filesystem::path(t);
  return private_temp_folder();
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
