/*
 * Runs the three update commands, each on a detached thread of its own, and passes results between
 * them as numbered entries in one map. A check that finds a newer release stores its manifest
 * under a new rid; a download takes that rid, fetches and verifies the package, and stores the
 * open file under another; an install needs both. The mutex guards the map, the rid counter and
 * the count of running commands, and is not held during transfers or unpacking. The destructor
 * waits for that count to reach zero, because the threads use the plugin through a bare pointer.
 */
#include "shell/updater.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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

// With `with_data` false the key and value are ignored, so the last message is just
// {"event":"Finished"}; an empty value stands for a length that is not known.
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

// Holds the lock that lets one install at a time work beside the install folder.
class InstallLock {
 public:
  // The lock belongs to this open of the folder, so two installs in one process exclude each other
  // just as two processes do. LOCK_NB makes a second install fail at once instead of waiting, and
  // O_CLOEXEC keeps a started program from inheriting the descriptor and with it the lock.
  explicit InstallLock(const fs::path& parent)
      : fd_(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~InstallLock() {
    if (fd_ >= 0) ::close(fd_);  // closing lets the lock go
  }
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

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
  c.manifest_fetch.deadline = std::chrono::minutes(2);
  c.package_fetch.what = "the update package";
  c.package_fetch.max_bytes = uint64_t{1} << 30;
  c.package_fetch.connect_timeout = std::chrono::seconds(30);
  c.package_fetch.stall_timeout = std::chrono::seconds(60);
  // Well inside the 12 hours between checks; 1 GiB at about 100 kB/s.
  c.package_fetch.deadline = std::chrono::hours(3);
  // Asked at each download, so a failure to find the temporary folder becomes that download's
  // answer.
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

// Hands out a copy, so the caller works without the lock. A copied Package shares its file, which
// therefore stays open for a running install even if a later download erases the map entry.
std::optional<UpdaterPlugin::Resource> UpdaterPlugin::get(uint64_t rid) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = resources_.find(rid);
  if (it == resources_.end()) return std::nullopt;
  return it->second;
}

// The count goes up on the caller's thread, before the new thread exists, so a wait_idle() that
// follows sees the command. The notify is sent under the lock, so the waiting destructor cannot go
// on and destroy the condition variable while it is still in use.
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

// True means that the command is known and gets its answer from here, also when its arguments are
// refused; false leaves the answer to the caller. Arguments are read and the channel opened before
// run(), since `args` and `open_channel` are references that the new thread must not rely on.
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

UpdaterPlugin::PackageFile::~PackageFile() {
  if (fd >= 0) ::close(fd);
}

// The key and version of this build are tested before the fetch, so a build that could not use an
// update makes no request. The result is JSON text: null, or the handle that download() and
// install() take.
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
  // An equal version is no update either. For a 2.4.10 build, 2.4.10 and 2.4.9 give null, while
  // 2.5.0 goes on because its minor number is higher.
  if (compare_versions(manifest->version, *current) <= 0) return std::string("null");

  // Copied first, because the manifest is moved into the map below. The entry stays there for the
  // plugin's life, so a handle from an earlier check still works after a new one.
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

// Refuses a bad rid, key or signature file before the transfer starts, so these cost no download.
// The package gets a rid only after the signature and the trusted comment have both passed;
// install() relies on that and does not check them again.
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
  auto file = std::make_shared<PackageFile>();
  // mkostemp writes the final name over the X characters in `path`, which is why the unlink below
  // can use the same string. `file` owns the descriptor from here, so the early returns close it.
  file->fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (file->fd < 0) return err("the update package could not be downloaded: " + errno_text());
  // The name goes at once: nothing else can put another file in its place, and
  // nothing is left behind whatever becomes of this process.
  ::unlink(path.c_str());
  const int fd = file->fd;
  auto send = [&](std::string json) {
    if (progress) (void)progress->send(std::move(json));
  };
  auto fetched = fetch(update->manifest.url, config_.package_fetch,
                       FetchSink{[&](std::optional<uint64_t> len) { send(progress_json("Started", "contentLength", len, true)); },
                                 [&](const char* d, size_t n) {
                                   if (!write_whole(fd, d, n).ok()) return false;
                                   send(progress_json("Progress", "chunkLength", n, true));
                                   return true;
                                 }});
  if (!fetched.ok()) return err(fetched.error());
  // Sent when the transfer ends but before the checks, so a page that has seen Finished can still
  // get a rejection.
  send(progress_json("Finished", "", std::nullopt, false));
  if (auto checked = minisign::verify_file(*key, *sig, fd); !checked.ok()) return err(checked.error());
  const std::string release = std::string(kPackageName) + " " + update->manifest.version.text;
  if (sig->trusted_comment != release) {
    return err("signature check failed: the trusted comment does not name the offered release (" + release + ")");
  }
  // add() is not used because it takes this same mutex, which a thread cannot lock twice. Erasing
  // and inserting under one lock leaves a single package even when two downloads finish together.
  std::lock_guard<std::mutex> l(mu_);
  // One package at a time: an earlier one of this process goes.
  for (auto it = resources_.begin(); it != resources_.end();) {
    it = std::holds_alternative<Package>(it->second) ? resources_.erase(it) : std::next(it);
  }
  const uint64_t package_rid = next_rid_++;
  resources_.emplace(package_rid, Package{std::move(file)});
  return std::to_string(package_rid);
}

// Works in the order refuse, stage, check, exchange; a failure once the package is being unpacked
// removes the staged folder again. `package` points into the local copy `b`, so the file stays
// open until this returns.
Status UpdaterPlugin::install(uint64_t update_rid, uint64_t bytes_rid) {
  const std::string failed = "the update could not be installed: ";
  auto u = get(update_rid);
  auto b = get(bytes_rid);
  const Package* package = b ? std::get_if<Package>(&*b) : nullptr;
  if (!u || !std::holds_alternative<Update>(*u) || package == nullptr) return err(failed + "unknown update resource");
  // A refused or failed install lets its package go ("Try again" downloads anew).
  auto forget_package = [&] {
    std::lock_guard<std::mutex> l(mu_);
    resources_.erase(bytes_rid);
  };
  auto refuse = [&](std::string text) -> Status {
    forget_package();
    return err(std::move(text));
  };

  // As root the write check below cannot tell a folder the system's package manager
  // owns.
  if (::geteuid() == 0) return refuse(package_manager_text("does not update itself when it runs as root"));
  auto exe = process_.executable_path();
  if (!exe.ok()) return refuse(failed + "the program's path is unknown: " + exe.error());
  const fs::path program(*exe);
  const fs::path install_dir = program.parent_path();
  const fs::path parent = install_dir.parent_path();
  // A program at /app gives the folder /, whose parent is / again, and a relative path such as
  // bin/app gives an empty parent; neither leaves a place beside the folder to unpack into.
  if (install_dir.empty() || parent.empty() || install_dir == parent) {
    return refuse(failed + "the program's folder " + install_dir.string() + " cannot be replaced");
  }
  // Write access to the parent is needed to make the staged folder and to exchange the two names.
  // AT_EACCESS tests the effective user, whose rights those steps use.
  if (::faccessat(AT_FDCWD, install_dir.c_str(), W_OK, AT_EACCESS) != 0 ||
      ::faccessat(AT_FDCWD, parent.c_str(), W_OK, AT_EACCESS) != 0) {
    return refuse(package_manager_text("is installed in " + install_dir.string() + ", a folder you cannot write"));
  }
  InstallLock lock(parent);
  if (!lock.held()) return err(failed + "another install is under way");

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
    return refuse(failed + "no folder could be made beside " + install_dir.string() + ": " + errno_text());
  }
  // The package is read from the file that was checked, never again by a name.
  std::vector<std::string> names;
  auto unpacked = unpack_archive(package->file->fd, staged, &names);
  if (unpacked.ok()) unpacked = write_release_file_list(staged, names);
  if (!unpacked.ok()) {
    fs::remove_all(staged, ec);
    return refuse(failed + unpacked.error());
  }
  // Only a folder that is the program's own is replaced (judged once the package's
  // names are known, for a folder that has no list).
  if (auto own = check_install_folder(install_dir.string(), &names); !own.ok()) {
    fs::remove_all(staged, ec);
    return refuse(own.error());
  }
  struct stat st{};
  // lstat does not follow links, so a link under the program's name is refused too.
  const fs::path new_program = fs::path(staged) / program.filename();
  if (::lstat(new_program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
    fs::remove_all(staged, ec);
    return refuse(failed + "the package holds no program named " + program.filename().string());
  }
  // mkdtemp makes a folder that only its owner can enter, so the old folder's mode is copied. The
  // mask drops the set-user-ID and set-group-ID bits: 02775 becomes 0775.
  if (::stat(install_dir.c_str(), &st) == 0) ::chmod(staged.c_str(), st.st_mode & 01777);

  if (config_.before_swap) config_.before_swap();
  // Recorded first: once the folders are exchanged, /proc/self/exe names the old
  // program in its new place.
  process_.record_program_path(program.string());
  if (auto swapped = exchange_folders(staged, install_dir.string()); !swapped.ok()) {
    fs::remove_all(staged, ec);
    return refuse(failed + swapped.error());
  }
  // Only the package entry goes; the update handle stays. The folder exchanged out still holds the
  // running program and is not removed here; its name starts with the staging prefix, so the sweep
  // of a later install finds it.
  forget_package();
  return {};
}

}  // namespace vr::shell
