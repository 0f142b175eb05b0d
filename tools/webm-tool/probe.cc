// webm-tool probe: runs the read-back probe on a file and prints its verdict as JSON
// (the ProbeResult wire form). Exit 0 when valid, 1 otherwise, 2 when the file cannot
// be opened.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "encoder/probe/probe.h"
#include "messages/json.h"
#include "messages/signal.h"
#include "platform/clock.h"
#include "platform/fd.h"
#include "subcommands.h"

namespace webm_tool {

int run_probe(const std::vector<std::string>& args) {
  if (args.size() != 1 || (args[0].size() > 1 && args[0][0] == '-')) return usage_error("probe: expected FILE");
  const std::string& path = args[0];
  // Non-blocking, so that a fifo at the path is refused below instead of waiting for a
  // writer; reads of a regular file are unaffected.
  vr::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return usage_error("probe: cannot open '" + path + "': " + vr::UniqueFd::os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return usage_error("probe: '" + path + "' is not a regular file");
  }
  const vr::MonotonicClock& clock = vr::system_monotonic_clock();
  const vr::messages::ProbeResult result =
      vr::encoder::probe_artifact_handle(fd, clock.now() + std::chrono::minutes(5), clock);
  std::string out;
  vr::messages::JsonWriter w(out);
  vr::messages::write_json(w, result);
  std::printf("%s\n", out.c_str());
  return result.kind == vr::messages::ProbeResult::Kind::kValid ? 0 : kExitFailed;
}

}  // namespace webm_tool
