#pragma once
// The updater plugin: check, download and install, in place of the platform's own.
//
// - check: GETs the release manifest from the one endpoint and answers null when the
//   offered version is not newer than this build's, else an update handle
//   {"rid","currentVersion","version","date","body"}. With no public key configured
//   it refuses with "updates are not configured for this build" and fetches nothing.
// - download {rid, onEvent}: streams the package into a private file (progress on
//   the channel: {"event":"Started","data":{"contentLength":N|null}}, then
//   {"event":"Progress","data":{"chunkLength":N}}..., then {"event":"Finished"}),
//   then checks its minisign signature against the configured key, and that the
//   signature's trusted comment is exactly "velmoranth-recorder VERSION" for the
//   offered version (so a genuine older package cannot be offered as a newer one). It
//   answers the resource id of the checked package; a failed check refuses with a
//   text that names the signature. The file has no name once it is made: the plugin
//   keeps it open, installs from what it checked, and the system frees it when the
//   plugin lets it go (a refused install, a newer download, the end of the process).
//   Every transfer has an overall deadline beside its stall limit.
// - install {updateRid, bytesRid}: the package is a gzip-compressed tar archive (no
//   other compression) of the program's install folder (the folder that holds the
//   running executable). Only a folder that is the program's own is replaced: it must
//   hold nothing that the list of the installed release's files (kReleaseFileList,
//   one folder-relative path a line) does not name, or, when it has no list (a first
//   release unpacked by hand that shipped none), nothing the new package does not
//   hold; otherwise, and whenever the process runs as root or cannot write the
//   folder, the install is refused with a text that says to use the system's package
//   manager, and nothing in the folder is touched. The package is unpacked beside that folder (regular
//   files, folders and links whose target is relative, has no ".." and passes through
//   no other link), the list of what it held is written into it, and the two folders
//   are exchanged in one atomic rename, so the install path always holds a whole
//   program (a folder that an interrupted install left there is removed first). One
//   install at a time, across processes too (a lock on the folder that holds the
//   install folder). The executable's path is recorded with the process control
//   first, so the restart starts the new program rather than the old one that
//   /proc/self/exe then names. A refused or failed install lets the package go.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "lib/dispatcher.h"
#include "platform/result.h"
#include "shell/relaunch.h"
#include "shell/update_fetch.h"
#include "shell/update_install.h"
#include "shell/update_manifest.h"

namespace vr::shell {

inline constexpr const char* kUpdatesNotConfigured = "updates are not configured for this build";

struct UpdaterConfig {
  std::string endpoint;
  std::string public_key;  // base64 of a whole minisign public-key file; "" = none
  std::string current_version;
  FetchOptions manifest_fetch;
  FetchOptions package_fetch;
  // Where downloaded packages wait for their install (a private folder).
  std::function<Result<std::string>()> download_folder;
  // Called after the package is unpacked and before the folders are exchanged.
  std::function<void()> before_swap;
};

// The program's configuration: the build settings' endpoint and key, https only,
// limits of 256 KiB (manifest) and 1 GiB (package).
UpdaterConfig default_updater_config();

class UpdaterPlugin {
 public:
  UpdaterPlugin(UpdaterConfig config, ProcessControl& process);
  ~UpdaterPlugin();

  // Runs one command of the plugin ("check", "download", "install") on a thread of
  // its own and answers through `responder`. False for a command the plugin does not
  // have (nothing is answered then).
  bool call(std::string_view command, const messages::Json& args, std::shared_ptr<lib::Responder> responder,
            const lib::ChannelOpener& open_channel);

  // Waits until every started command has answered.
  void wait_idle();

  // The parts, callable directly (blocking).
  Result<std::string> check();
  Result<std::string> download(uint64_t rid, ipc::ChannelPtr progress);
  Status install(uint64_t update_rid, uint64_t bytes_rid);

 private:
  struct Update {
    ReleaseManifest manifest;
  };
  // A checked package: an open file without a name.
  struct PackageFile {
    int fd = -1;
    ~PackageFile();
  };
  struct Package {
    std::shared_ptr<PackageFile> file;
  };
  using Resource = std::variant<Update, Package>;

  uint64_t add(Resource r);
  std::optional<Resource> get(uint64_t rid);
  void run(std::function<void()> body);

  UpdaterConfig config_;
  ProcessControl& process_;
  std::mutex mu_;
  std::condition_variable idle_cv_;
  size_t running_ = 0;
  uint64_t next_rid_ = 1;
  std::map<uint64_t, Resource> resources_;
};

}  // namespace vr::shell
