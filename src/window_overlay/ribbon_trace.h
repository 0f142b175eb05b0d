#pragma once
// The ribbon trace log: one line per write_ribbon_entry_trace call, in
// <home>/Library/Logs/com.velmoranth.recorder/ribbon-restore-trace.log (the temporary
// folder stands in for a missing home folder). Writing never fails visibly: every
// error is swallowed and the command answers null.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "lib/dispatcher.h"
#include "platform/result.h"

namespace vr::window_overlay {

inline constexpr const char* kRibbonLogRelativePath = "Library/Logs/com.velmoranth.recorder/ribbon-restore-trace.log";

// "ThreadId(N)": N is positive, fixed for a thread and different between threads.
std::string current_thread_id_text();

struct RibbonLine {
  uint64_t timestamp_ms;
  uint64_t order;
  uint64_t pid;
  std::string thread_id;
  uint64_t sequence;
  std::string_view operation;
  std::string_view phase;
};
// The line, ended by a single line feed; operation and phase go in byte for byte.
std::string format_ribbon_line(const RibbonLine& line);

class RibbonTrace {
 public:
  using FolderSource = std::function<Result<std::filesystem::path>()>;
  // Defaults: the real home and temporary folders and the wall clock.
  RibbonTrace();
  RibbonTrace(FolderSource home, FolderSource temp, std::function<uint64_t()> wall_clock_ms);

  std::filesystem::path log_path() const;
  // One call of the command; every failure is ignored.
  void write(uint64_t sequence, std::string_view operation, std::string_view phase, bool replace);

 private:
  FolderSource home_;
  FolderSource temp_;
  std::function<uint64_t()> wall_clock_ms_;
  std::atomic<uint64_t> order_{0};
};

void register_ribbon_trace_command(lib::Dispatcher& dispatcher, std::shared_ptr<RibbonTrace> trace);

}  // namespace vr::window_overlay
