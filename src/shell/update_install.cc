#include "shell/update_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>

#include "shell/config.h"

namespace vr::shell {

namespace fs = std::filesystem;

namespace {

void log_install_line(const std::string& text) { std::fprintf(stderr, "[updater] %s\n", text.c_str()); }

std::string system_error_text() { return std::strerror(errno); }


// The parts of a folder-relative path, without empty parts and "."; nullopt when a
// part is "..".
std::optional<std::vector<std::string>> parts_of(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view p = path.substr(start, slash - start);
    if (p == "..") return std::nullopt;
    if (!p.empty() && p != ".") parts.emplace_back(p);
    start = slash + 1;
  }
  return parts;
}

std::string joined(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += (i == 0 ? "" : "/") + parts[i];
  return out;
}

// libarchive may fail without saying why.
std::string archive_text(struct archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr && *text != '\0' ? std::string(text) : std::string("no reason given");
}

// The links of a package, judged as they arrive: a link's target is relative, has no
// "..", and no part of the path it names (the link's own folder and the target) is
// another link of the package, whichever of the two comes first.
class LinkCheck {
 public:
  // `name`: the entry's parts; false when the link is refused.
  bool add(const std::vector<std::string>& name, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    auto target_parts = parts_of(target);
    if (!target_parts) return false;
    std::vector<std::string> resolved(name.begin(), name.end() - 1);
    resolved.insert(resolved.end(), target_parts->begin(), target_parts->end());
    const std::string self = joined(name, name.size());
    for (size_t n = 1; n <= resolved.size(); ++n) {
      if (links_.count(joined(resolved, n)) != 0) return false;  // through an earlier link
    }
    for (const auto& t : targets_) {
      if (t == self || t.rfind(self + "/", 0) == 0) return false;  // an earlier link goes through this one
    }
    const std::string whole = joined(resolved, resolved.size());
    if (whole == self || whole.rfind(self + "/", 0) == 0) return false;  // through itself
    links_.insert(self);
    targets_.push_back(whole);
    return true;
  }

 private:
  std::set<std::string> links_;
  std::vector<std::string> targets_;
};

bool read_small_file(int dir_fd, const char* name, size_t limit, std::string& out) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st{};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= limit;
  char buf[1 << 14];
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
    ok = out.size() <= limit;
  }
  ::close(fd);
  return ok;
}

// The names and every folder above them.
std::set<std::string> with_folders(const std::vector<std::string>& names) {
  std::set<std::string> all;
  for (const auto& n : names) {
    for (size_t slash = n.find('/'); slash != std::string::npos; slash = n.find('/', slash + 1)) {
      all.insert(n.substr(0, slash));
    }
    all.insert(n);
  }
  return all;
}

}  // namespace

Status write_whole(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return err(system_error_text());
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

std::string package_manager_text(const std::string& why) {
  return std::string(kProductName) + " " + why + "; update it with the system's package manager";
}

Status check_install_folder(const std::string& install_dir, const std::vector<std::string>* package_names) {
  const std::string here = "is installed in " + install_dir + ", ";
  const int dir = ::open(install_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string list;
  const bool has_list = dir >= 0 && read_small_file(dir, kReleaseFileList, size_t{4} << 20, list);
  if (dir >= 0) ::close(dir);
  if (!has_list && package_names == nullptr) {
    return err(package_manager_text(here + "a folder without the list of the program's files (" +
                                    std::string(kReleaseFileList) + ")"));
  }
  // Without a list (a release unpacked by hand that shipped none), the folder may hold
  // only what the new package holds.
  std::set<std::string> listed = has_list ? std::set<std::string>() : with_folders(*package_names);
  size_t start = 0;
  while (has_list && start < list.size()) {
    size_t nl = list.find('\n', start);
    if (nl == std::string::npos) nl = list.size();
    auto parts = parts_of(std::string_view(list).substr(start, nl - start));
    if (parts && !parts->empty()) listed.insert(joined(*parts, parts->size()));
    start = nl + 1;
  }
  // Links are not followed: a listed link is one entry, whatever it names.
  std::error_code ec;
  const fs::path root(install_dir);
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).generic_string();
    if (rel == kReleaseFileList || listed.count(rel) != 0) continue;
    return err(package_manager_text(here + "a folder that also holds " + rel + ", which is not one of its files"));
  }
  if (ec) return err(package_manager_text(here + "a folder that cannot be read through (" + ec.message() + ")"));
  return {};
}

// Writes the list of the unpacked entries, and every folder above them, into `dest`.
Status write_release_file_list(const std::string& dest, const std::vector<std::string>& names) {
  std::set<std::string> all = with_folders(names);
  all.erase(kReleaseFileList);
  std::string text;
  for (const auto& n : all) text += n + "\n";
  const std::string path = dest + "/" + kReleaseFileList;
  ::unlink(path.c_str());  // a list the package carried is replaced by what it held
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return err("the list of the program's files could not be written: " + system_error_text());
  Status written = write_whole(fd, text.data(), text.size());
  if (written.ok() && ::fsync(fd) != 0) written = err(system_error_text());
  ::close(fd);
  if (!written.ok()) return err("the list of the program's files could not be written: " + written.error());
  return {};
}

Status unpack_archive(int archive_fd, const std::string& dest, std::vector<std::string>* names) {
  // Only what the publishing recipe makes: tar with gzip, read by the library itself
  // (other filters may run an outside program found on PATH).
  unsigned char magic[2] = {0, 0};
  if (::pread(archive_fd, magic, 2, 0) != 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
    return err("the package is not a gzip-compressed tar archive");
  }
  if (::lseek(archive_fd, 0, SEEK_SET) != 0) return err("the package cannot be read: " + system_error_text());
  struct archive* in = archive_read_new();
  const int gzip = archive_read_support_filter_gzip(in);
  archive_read_support_format_tar(in);
  archive_read_support_format_gnutar(in);
  struct archive* out = archive_write_disk_new();
  // Entries are written under the folder's real path (no link above it), so the
  // writer's own link check refuses only a link inside the package; the names are
  // checked here before that.
  std::error_code real_ec;
  const std::string root = fs::canonical(dest, real_ec).string();
  archive_write_disk_set_options(out, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                          ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
  auto done = [&](Status s) {
    archive_read_free(in);
    archive_write_free(out);
    return s;
  };
  if (gzip != ARCHIVE_OK) return done(err("the package cannot be read: gzip is not built into the archive library"));
  if (real_ec) return done(err("the folder " + dest + " cannot be used: " + real_ec.message()));
  if (archive_read_open_fd(in, archive_fd, 1 << 16) != ARCHIVE_OK) {
    return done(err("the package is not a readable archive: " + archive_text(in)));
  }
  LinkCheck links;
  size_t entries = 0;
  for (;;) {
    struct archive_entry* e = nullptr;
    const int r = archive_read_next_header(in, &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return done(err("the package archive is damaged: " + archive_text(in)));
    if (archive_filter_count(in) != 2 || archive_filter_code(in, 0) != ARCHIVE_FILTER_GZIP) {
      return done(err("the package is not a gzip-compressed tar archive"));
    }
    std::string name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
    while (name.rfind("./", 0) == 0) name.erase(0, 2);
    if (name.empty() || name == ".") continue;  // the folder itself
    auto parts = parts_of(name);
    if (name[0] == '/' || !parts) return done(err("the package holds a path outside its folder: " + name));
    if (parts->empty()) continue;
    const auto type = archive_entry_filetype(e);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return done(err("the package holds an entry that is not a file, folder or link: " + name));
    }
    if (archive_entry_hardlink(e) != nullptr) return done(err("the package holds a hard link: " + name));
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(e);
      if (!links.add(*parts, target != nullptr ? target : "")) {
        return done(err("the package holds a link that may leave its folder: " + name));
      }
    }
    archive_entry_set_pathname(e, (root + "/" + name).c_str());
    archive_entry_set_perm(e, archive_entry_perm(e) & 0755);
    if (archive_write_header(out, e) != ARCHIVE_OK) {
      return done(err("the package could not be unpacked: " + archive_text(out)));
    }
    if (type == AE_IFREG) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      int rr;
      while ((rr = archive_read_data_block(in, &buf, &size, &offset)) == ARCHIVE_OK) {
        if (archive_write_data_block(out, buf, size, offset) != ARCHIVE_OK) {
          return done(err("the package could not be unpacked: " + archive_text(out)));
        }
      }
      if (rr != ARCHIVE_EOF) return done(err("the package archive is damaged: " + archive_text(in)));
    }
    if (archive_write_finish_entry(out) != ARCHIVE_OK) {
      return done(err("the package could not be unpacked: " + archive_text(out)));
    }
    if (names != nullptr) names->push_back(joined(*parts, parts->size()));
    ++entries;
  }
  if (entries == 0) return done(err("the package is empty"));
  if (archive_write_close(out) != ARCHIVE_OK) {
    return done(err("the package could not be unpacked: " + archive_text(out)));
  }
  // The new files reach the disk before the folders are exchanged.
  if (const int d = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    ::syncfs(d);
    ::close(d);
  }
  return done({});
}

Status exchange_folders(const std::string& staged, const std::string& install_dir) {
  const fs::path s(staged), d(install_dir);
  if (s.parent_path() != d.parent_path()) return err("the new folder is not beside the old one");
  const int dir = ::open(d.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return err("the folder " + d.parent_path().string() + " cannot be opened: " + system_error_text());
  const int r = ::renameat2(dir, s.filename().c_str(), dir, d.filename().c_str(), RENAME_EXCHANGE);
  const int saved = errno;
  if (r == 0) ::fsync(dir);
  ::close(dir);
  if (r != 0) return err("the folders could not be exchanged: " + std::string(std::strerror(saved)));
  // The old program now sits at the staged name; the running process keeps its files
  // open, so the folder can go.
  std::error_code ec;
  fs::remove_all(s, ec);
  if (ec) log_install_line("the old program's folder " + staged + " could not be removed: " + ec.message());
  return {};
}

}  // namespace vr::shell
