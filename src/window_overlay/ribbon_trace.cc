/*
 * Appends trace lines to a log file, opening and closing it on every call so that no descriptor is
 * held between calls. The registered command passes its arguments to RibbonTrace::write, which
 * finds the path, opens the file, takes the next order number and writes the formatted line. The
 * order counter lives in the RibbonTrace object and restarts when a call replaces the log.
 */
#include "window_overlay/ribbon_trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "platform/clock.h"
#include "platform/paths.h"

namespace vr::window_overlay {

namespace {
std::atomic<uint64_t> g_next_thread_number{1};
}  // namespace

std::string current_thread_id_text() {
  // Taken at a thread's first call, so numbers follow the order of first use, not of thread
  // creation.
  thread_local const uint64_t number = g_next_thread_number.fetch_add(1);
  return "ThreadId(" + std::to_string(number) + ")";
}

std::string format_ribbon_line(const RibbonLine& l) {
  std::string s;
  s.reserve(128 + l.operation.size() + l.phase.size());
  s += "timestamp_ms=" + std::to_string(l.timestamp_ms);
  s += " order=" + std::to_string(l.order);
  s += " pid=" + std::to_string(l.pid);
  s += " thread_id=" + l.thread_id;
  s += " sequence=" + std::to_string(l.sequence);
  s += " direction=entry operation=";
  s.append(l.operation);
  s += " phase=";
  s.append(l.phase);
  s += '\n';
  return s;
}

RibbonTrace::RibbonTrace() : RibbonTrace(home_dir, temp_dir, wall_clock_unix_ms) {}

RibbonTrace::RibbonTrace(FolderSource home, FolderSource temp, std::function<uint64_t()> wall_clock_ms)
    : home_(std::move(home)), temp_(std::move(temp)), wall_clock_ms_(std::move(wall_clock_ms)) {}

std::filesystem::path RibbonTrace::log_path() const {
  auto base = home_();
  if (!base.ok()) base = temp_();
  // With neither folder the relative path stands alone, as the joined path would.
  std::filesystem::path root = base.ok() ? *base : std::filesystem::path();
  return root / kRibbonLogRelativePath;
}

void RibbonTrace::write(uint64_t sequence, std::string_view operation, std::string_view phase, bool replace) {
  const std::filesystem::path path = log_path();
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  // Only a replacing call creates the folders. Until they exist, an appending call fails to open
  // the file and its line is dropped.
  if (replace) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return;
    flags |= O_TRUNC;
  } else {
    flags |= O_APPEND;
  }
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return;
  // Reset only after the open succeeded, so a failed replace keeps the old numbering. The line
  // written next gets order=1.
  if (replace) order_.store(0);
  const uint64_t now = wall_clock_ms_();
  const uint64_t order = order_.fetch_add(1) + 1;
  const std::string line = format_ribbon_line(RibbonLine{now, order, static_cast<uint64_t>(::getpid()),
                                                         current_thread_id_text(), sequence, operation, phase});
  // One write; a short or failed write is left as it is.
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

void register_ribbon_trace_command(lib::Dispatcher& d, std::shared_ptr<RibbonTrace> trace) {
  // The captured shared_ptr keeps the trace alive for as long as the handler is registered.
  d.set_inline("write_ribbon_entry_trace", [trace](const lib::Invocation& inv) -> lib::Answer {
    trace->write(inv.args.u64("sequence"), inv.args.string("operation"), inv.args.string("phase"),
                 inv.args.boolean("replace"));
    return lib::null_answer();
  });
}

}  // namespace vr::window_overlay
