#include "shell/updater.h"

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
#include <thread>
#include <vector>

#include "build_settings.h"
#include "messages/json.h"
#include "platform/paths.h"
#include "shell/config.h"
#include "shell/minisign.h"

namespace vr::shell {

namespace fs = std::filesystem;
using messages::Json;

namespace {

void log_line(const std::string& text) { std::fprintf(stderr, "[updater] %s\n", text.c_str()); }

std::string errno_text() { return std::strerror(errno); }

Status write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return err(errno_text());
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

std::string progress_json(const char* event, const char* key, std::optional<uint64_t> value, bool with_data) {
  std::string s;
  messages::JsonWriter w(s);
  w.begin_object().key("event").string(event);
  if (with_data) {
    w.key("data").begin_object().key(key).opt_u64(value).end_object();
  }
  w.end_object();
  return s;
}

const Json* member(const Json& args, std::string_view key) { return args.is_object() ? args.find(key) : nullptr; }

Result<uint64_t> rid_arg(const Json& args, std::string_view key, std::string_view command) {
  const Json* v = member(args, key);
  if (v == nullptr || !v->is_u64()) {
    return err("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
               "`: expected a resource id");
  }
  return v->as_u64();
}

// Whether the relative link `target`, placed at `name` inside the folder, resolves to
// a place inside the folder (judged on the names alone).
bool link_stays_inside(const std::string& name, const std::string& target) {
  std::vector<std::string> at;
  auto walk = [&at](const std::string& path, bool drop_last) {
    size_t start = 0;
    std::vector<std::string> parts;
    while (start <= path.size()) {
      size_t slash = path.find('/', start);
      if (slash == std::string::npos) slash = path.size();
      parts.push_back(path.substr(start, slash - start));
      start = slash + 1;
    }
    if (drop_last && !parts.empty()) parts.pop_back();
    for (const auto& p : parts) {
      if (p.empty() || p == ".") continue;
      if (p == "..") {
        if (at.empty()) return false;
        at.pop_back();
      } else {
        at.push_back(p);
      }
    }
    return true;
  };
  return walk(name, true) && walk(target, false);
}

}  // namespace

UpdaterConfig default_updater_config() {
  UpdaterConfig c;
  c.endpoint = build_settings::kUpdateEndpoint;
  c.public_key = build_settings::kUpdatePublicKey;
  c.current_version = kVersion;
  c.manifest_fetch.what = "the update manifest";
  c.manifest_fetch.max_bytes = uint64_t{256} << 10;
  c.manifest_fetch.connect_timeout = std::chrono::seconds(30);
  c.manifest_fetch.stall_timeout = std::chrono::seconds(30);
  c.package_fetch.what = "the update package";
  c.package_fetch.max_bytes = uint64_t{1} << 30;
  c.package_fetch.connect_timeout = std::chrono::seconds(30);
  c.package_fetch.stall_timeout = std::chrono::seconds(60);
  c.download_folder = []() -> Result<std::string> {
    auto t = temp_dir();
    if (!t.ok()) return err(t.error());
    return t->string();
  };
  return c;
}

UpdaterPlugin::UpdaterPlugin(UpdaterConfig config, ProcessControl& process)
    : config_(std::move(config)), process_(process) {}

UpdaterPlugin::~UpdaterPlugin() { wait_idle(); }

uint64_t UpdaterPlugin::add(Resource r) {
  std::lock_guard<std::mutex> l(mu_);
  const uint64_t rid = next_rid_++;
  resources_.emplace(rid, std::move(r));
  return rid;
}

std::optional<UpdaterPlugin::Resource> UpdaterPlugin::get(uint64_t rid) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = resources_.find(rid);
  if (it == resources_.end()) return std::nullopt;
  return it->second;
}

void UpdaterPlugin::run(std::function<void()> body) {
  {
    std::lock_guard<std::mutex> l(mu_);
    ++running_;
  }
  std::thread([this, body = std::move(body)]() mutable {
    body();
    body = nullptr;  // what the call held goes before the plugin may
    std::lock_guard<std::mutex> l(mu_);
    --running_;
    idle_cv_.notify_all();
  }).detach();
}

void UpdaterPlugin::wait_idle() {
  std::unique_lock<std::mutex> l(mu_);
  idle_cv_.wait(l, [&] { return running_ == 0; });
}

bool UpdaterPlugin::call(std::string_view command, const Json& args, std::shared_ptr<lib::Responder> responder,
                         const lib::ChannelOpener& open_channel) {
  auto answer = [responder](Result<std::string> r) {
    if (r.ok()) {
      responder->resolve(std::move(*r));
    } else {
      responder->reject(r.error());
    }
  };
  if (command == "check") {
    run([this, answer] { answer(check()); });
    return true;
  }
  if (command == "download") {
    auto rid = rid_arg(args, "rid", command);
    if (!rid.ok()) {
      responder->reject(rid.error());
      return true;
    }
    ipc::ChannelPtr channel;
    if (const Json* ref = member(args, "onEvent"); ref != nullptr) {
      auto opened = open_channel(*ref);
      if (!opened.ok()) {
        responder->reject("invalid args `onEvent` for command `download`: " + opened.error());
        return true;
      }
      channel = *opened;
    }
    run([this, answer, rid = *rid, channel] { answer(download(rid, channel)); });
    return true;
  }
  if (command == "install") {
    auto update = rid_arg(args, "updateRid", command);
    auto bytes = rid_arg(args, "bytesRid", command);
    if (!update.ok() || !bytes.ok()) {
      responder->reject(!update.ok() ? update.error() : bytes.error());
      return true;
    }
    run([this, answer, u = *update, b = *bytes] {
      auto r = install(u, b);
      answer(r.ok() ? Result<std::string>(std::string("null")) : Result<std::string>(err(r.error())));
    });
    return true;
  }
  return false;
}

Result<std::string> UpdaterPlugin::check() {
  if (config_.public_key.empty()) return err(kUpdatesNotConfigured);
  auto key_text = minisign::decode_base64(config_.public_key);
  if (!key_text.ok()) return err("the update public key of this build is not usable: " + key_text.error());
  auto key = minisign::parse_public_key(*key_text);
  if (!key.ok()) return err("the update public key of this build is not usable: " + key.error());
  auto current = parse_version(config_.current_version);
  if (!current.ok()) return err("this build's version is not usable: " + current.error());

  std::string body;
  auto fetched = fetch(config_.endpoint, config_.manifest_fetch,
                       FetchSink{nullptr, [&body](const char* d, size_t n) {
                                   body.append(d, n);
                                   return true;
                                 }});
  if (!fetched.ok()) return err(fetched.error());
  auto manifest = parse_manifest(body, platform_key());
  if (!manifest.ok()) return err(manifest.error());
  if (compare_versions(manifest->version, *current) <= 0) return std::string("null");

  const std::string version = manifest->version.text;
  const std::string date = manifest->pub_date;
  const std::string notes = manifest->notes;
  const uint64_t rid = add(Update{std::move(*manifest)});
  std::string out;
  messages::JsonWriter w(out);
  w.begin_object().key("rid").u64(rid).key("currentVersion").string(config_.current_version);
  w.key("version").string(version).key("date").string(date).key("body").string(notes).end_object();
  return out;
}

Result<std::string> UpdaterPlugin::download(uint64_t rid, ipc::ChannelPtr progress) {
  auto res = get(rid);
  const Update* update = res ? std::get_if<Update>(&*res) : nullptr;
  if (update == nullptr) return err("the update package could not be downloaded: unknown update resource");
  // The key was read at the check; a signature file that cannot even be read is a
  // failed signature check.
  auto key_text = minisign::decode_base64(config_.public_key);
  auto key = key_text.ok() ? minisign::parse_public_key(*key_text) : Result<minisign::PublicKey>(err(key_text.error()));
  if (!key.ok()) return err("the update public key of this build is not usable: " + key.error());
  auto sig_text = minisign::decode_base64(update->manifest.signature);
  auto sig = sig_text.ok() ? minisign::parse_signature(*sig_text) : Result<minisign::Signature>(err("not base64 text"));
  if (!sig.ok()) return err("signature check failed: the release's signature file is not usable: " + sig.error());

  auto folder = config_.download_folder();
  if (!folder.ok()) return err("the update package could not be downloaded: " + folder.error());
  std::string path = *folder + "/update-XXXXXX";
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return err("the update package could not be downloaded: " + errno_text());
  auto drop = [&] {
    ::close(fd);
    ::unlink(path.c_str());
  };
  auto send = [&](std::string json) {
    if (progress) (void)progress->send(std::move(json));
  };
  auto fetched = fetch(update->manifest.url, config_.package_fetch,
                       FetchSink{[&](std::optional<uint64_t> len) { send(progress_json("Started", "contentLength", len, true)); },
                                 [&](const char* d, size_t n) {
                                   if (!write_all(fd, d, n).ok()) return false;
                                   send(progress_json("Progress", "chunkLength", n, true));
                                   return true;
                                 }});
  if (!fetched.ok()) {
    drop();
    return err(fetched.error());
  }
  if (::fsync(fd) != 0) {
    drop();
    return err("the update package could not be downloaded: " + errno_text());
  }
  send(progress_json("Finished", "", std::nullopt, false));
  if (auto checked = minisign::verify_file(*key, *sig, fd); !checked.ok()) {
    drop();
    return err(checked.error());
  }
  ::close(fd);
  return std::to_string(add(Package{path}));
}

Status UpdaterPlugin::install(uint64_t update_rid, uint64_t bytes_rid) {
  const std::string failed = "the update could not be installed: ";
  auto u = get(update_rid);
  auto b = get(bytes_rid);
  const Package* package = b ? std::get_if<Package>(&*b) : nullptr;
  if (!u || !std::holds_alternative<Update>(*u) || package == nullptr) return err(failed + "unknown update resource");
  auto forget_package = [&] {
    ::unlink(package->path.c_str());
    std::lock_guard<std::mutex> l(mu_);
    resources_.erase(bytes_rid);
  };

  auto exe = process_.executable_path();
  if (!exe.ok()) return err(failed + "the program's path is unknown: " + exe.error());
  const fs::path program(*exe);
  const fs::path install_dir = program.parent_path();
  const fs::path parent = install_dir.parent_path();
  if (install_dir.empty() || parent.empty() || install_dir == parent) {
    return err(failed + "the program's folder " + install_dir.string() + " cannot be replaced");
  }
  if (::faccessat(AT_FDCWD, install_dir.c_str(), W_OK, AT_EACCESS) != 0 ||
      ::faccessat(AT_FDCWD, parent.c_str(), W_OK, AT_EACCESS) != 0) {
    return err(std::string(kProductName) + " is installed in " + install_dir.string() +
               ", a folder you cannot write; update it with the system's package manager");
  }

  const int fd = ::open(package->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return err(failed + "the downloaded package is gone: " + errno_text());
  // What an interrupted install left beside the program goes first.
  const std::string staged_prefix = "." + install_dir.filename().string() + ".update-";
  std::error_code ec;
  for (auto it = fs::directory_iterator(parent, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code kind_ec;
    if (name.rfind(staged_prefix, 0) == 0 && it->is_directory(kind_ec) && !it->is_symlink(kind_ec)) {
      std::error_code rm_ec;
      fs::remove_all(it->path(), rm_ec);
      if (rm_ec) log_line("could not remove " + it->path().string() + ": " + rm_ec.message());
    }
  }
  ec.clear();
  std::string staged = (parent / (staged_prefix + "XXXXXX")).string();
  if (::mkdtemp(staged.data()) == nullptr) {
    ::close(fd);
    return err(failed + "no folder could be made beside " + install_dir.string() + ": " + errno_text());
  }
  auto unpacked = unpack_archive(fd, staged);
  ::close(fd);
  if (!unpacked.ok()) {
    fs::remove_all(staged, ec);
    return err(failed + unpacked.error());
  }
  struct stat st{};
  const fs::path new_program = fs::path(staged) / program.filename();
  if (::lstat(new_program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
    fs::remove_all(staged, ec);
    return err(failed + "the package holds no program named " + program.filename().string());
  }
  if (::stat(install_dir.c_str(), &st) == 0) ::chmod(staged.c_str(), st.st_mode & 01777);

  if (config_.before_swap) config_.before_swap();
  // Recorded first: once the folders are exchanged, /proc/self/exe names the old
  // program in its new place.
  process_.record_program_path(program.string());
  if (auto swapped = exchange_folders(staged, install_dir.string()); !swapped.ok()) {
    fs::remove_all(staged, ec);
    return err(failed + swapped.error());
  }
  forget_package();
  return {};
}

Status unpack_archive(int archive_fd, const std::string& dest) {
  struct archive* in = archive_read_new();
  archive_read_support_filter_all(in);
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
  if (real_ec) return done(err("the folder " + dest + " cannot be used: " + real_ec.message()));
  if (archive_read_open_fd(in, archive_fd, 1 << 16) != ARCHIVE_OK) {
    return done(err(std::string("the package is not a readable archive: ") + archive_error_string(in)));
  }
  size_t entries = 0;
  for (;;) {
    struct archive_entry* e = nullptr;
    const int r = archive_read_next_header(in, &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return done(err(std::string("the package archive is damaged: ") + archive_error_string(in)));
    std::string name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
    while (name.rfind("./", 0) == 0) name.erase(0, 2);
    if (name.empty() || name == ".") continue;  // the folder itself
    if (name[0] == '/' || name == ".." || name.rfind("../", 0) == 0 || name.find("/../") != std::string::npos ||
        (name.size() >= 3 && name.compare(name.size() - 3, 3, "/..") == 0)) {
      return done(err("the package holds a path outside its folder: " + name));
    }
    const auto type = archive_entry_filetype(e);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return done(err("the package holds an entry that is not a file, folder or link: " + name));
    }
    if (archive_entry_hardlink(e) != nullptr) return done(err("the package holds a hard link: " + name));
    if (type == AE_IFLNK) {
      const std::string target = archive_entry_symlink(e) ? archive_entry_symlink(e) : "";
      if (target.empty() || target[0] == '/' || !link_stays_inside(name, target)) {
        return done(err("the package holds a link that leaves its folder: " + name));
      }
    }
    archive_entry_set_pathname(e, (root + "/" + name).c_str());
    archive_entry_set_perm(e, archive_entry_perm(e) & 0755);
    if (archive_write_header(out, e) != ARCHIVE_OK) {
      return done(err(std::string("the package could not be unpacked: ") + archive_error_string(out)));
    }
    if (type == AE_IFREG) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      int rr;
      while ((rr = archive_read_data_block(in, &buf, &size, &offset)) == ARCHIVE_OK) {
        if (archive_write_data_block(out, buf, size, offset) != ARCHIVE_OK) {
          return done(err(std::string("the package could not be unpacked: ") + archive_error_string(out)));
        }
      }
      if (rr != ARCHIVE_EOF) return done(err(std::string("the package archive is damaged: ") + archive_error_string(in)));
    }
    if (archive_write_finish_entry(out) != ARCHIVE_OK) {
      return done(err(std::string("the package could not be unpacked: ") + archive_error_string(out)));
    }
    ++entries;
  }
  if (entries == 0) return done(err("the package is empty"));
  if (archive_write_close(out) != ARCHIVE_OK) {
    return done(err(std::string("the package could not be unpacked: ") + archive_error_string(out)));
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
  if (dir < 0) return err("the folder " + d.parent_path().string() + " cannot be opened: " + errno_text());
  const int r = ::renameat2(dir, s.filename().c_str(), dir, d.filename().c_str(), RENAME_EXCHANGE);
  const int saved = errno;
  if (r == 0) ::fsync(dir);
  ::close(dir);
  if (r != 0) return err("the folders could not be exchanged: " + std::string(std::strerror(saved)));
  // The old program now sits at the staged name; the running process keeps its files
  // open, so the folder can go.
  std::error_code ec;
  fs::remove_all(s, ec);
  if (ec) log_line("the old program's folder " + staged + " could not be removed: " + ec.message());
  return {};
}

}  // namespace vr::shell
