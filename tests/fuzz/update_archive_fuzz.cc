// Fuzz target: the bytes of an update package, unpacked as the updater's install
// unpacks it, into a fresh folder (in /dev/shm where there is one). Whatever is
// refused or unpacked, nothing may land outside the folder, and no link may lead out
// of it.
// Built by `make fuzz` with libFuzzer, or with the plain driver beside it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "shell/update_install.h"

namespace fs = std::filesystem;

namespace {

// A private folder for the run, removed at its end.
struct Base {
  fs::path path;
  Base() {
    std::string t = (fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) / "vr-archive-fuzz-XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    path = t;
  }
  ~Base() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path& base() {
  static const Base b;
  return b.path;
}

bool inside(const fs::path& p, const fs::path& root) {
  const std::string s = p.lexically_normal().string(), r = root.string();
  return s == r || s.rfind(r + "/", 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = ::memfd_create("package", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  for (size_t at = 0; at < size;) {
    const ssize_t n = ::write(fd, data + at, size - at);
    if (n <= 0) std::abort();
    at += static_cast<size_t>(n);
  }
  const fs::path dest = base() / "out";
  fs::create_directory(dest);
  std::vector<std::string> names;
  (void)vr::shell::unpack_archive(fd, dest.string(), &names);
  ::close(fd);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code link_ec;
    if (!it->is_symlink(link_ec)) continue;
    const fs::path resolved = fs::weakly_canonical(it->path(), link_ec);
    if (!link_ec && !inside(resolved, fs::canonical(dest))) __builtin_trap();
  }
  // Only the folder's own content: nothing else beside it.
  for (auto& e : fs::directory_iterator(base())) {
    if (e.path() != dest) __builtin_trap();
  }
  fs::remove_all(dest, ec);
  return 0;
}
