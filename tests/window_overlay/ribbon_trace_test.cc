/*
 * Checks the ribbon trace at three levels: the text of one line, the thread id that goes into it,
 * and the log file that RibbonTrace writes. Each trace is built from two folder sources, a
 * preferred one and a fallback, plus a clock, so the tests choose where the log lands and what
 * time it shows. Writing with replace set starts the file and its numbering afresh, while a plain
 * append relies on the folder being there already. The file is then read back and split into lines
 * for comparison.
 */
#include "window_overlay/ribbon_trace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/temp_folder.h"

namespace {

using vr::Result;
using vr::testing_support::read_text;
using vr::testing_support::TempFolder;
using vr::window_overlay::format_ribbon_line;
using vr::window_overlay::RibbonLine;
using vr::window_overlay::RibbonTrace;
namespace fs = std::filesystem;

TEST(RibbonLineTest, FillsTheTemplateInOrderWithTextUnquoted) {
  struct Case {
    RibbonLine line;
    std::string want;
  };
  // The rows cover the largest u64, empty texts, which leave nothing after the equals sign, and
  // texts with spaces, quotes, a tab and a non-ASCII letter, which come out unchanged.
  const std::vector<Case> cases = {
      {{1700000000123, 1, 42, "ThreadId(3)", 9, "enter pill", "before"},
       "timestamp_ms=1700000000123 order=1 pid=42 thread_id=ThreadId(3) sequence=9 direction=entry "
       "operation=enter pill phase=before\n"},
      {{0, 18446744073709551615ull, 1, "ThreadId(1)", 0, "", ""},
       "timestamp_ms=0 order=18446744073709551615 pid=1 thread_id=ThreadId(1) sequence=0 direction=entry "
       "operation= phase=\n"},
      {{5, 2, 3, "ThreadId(2)", 4, "a=b \"q\"", "ü\tx"},
       "timestamp_ms=5 order=2 pid=3 thread_id=ThreadId(2) sequence=4 direction=entry operation=a=b \"q\" "
       "phase=ü\tx\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_ribbon_line(c.line), c.want);
}

TEST(RibbonLineTest, ThreadIdsArePositiveStablePerThreadAndDistinct) {
  const std::string mine = vr::window_overlay::current_thread_id_text();
  EXPECT_EQ(mine, vr::window_overlay::current_thread_id_text());
  std::string other;
  // Joining at once ensures that the other thread has finished writing the captured string before
  // it is compared.
  std::thread([&] { other = vr::window_overlay::current_thread_id_text(); }).join();
  EXPECT_NE(mine, other);
  for (const auto& id : {mine, other}) {
    ASSERT_TRUE(id.starts_with("ThreadId(") && id.ends_with(")")) << id;
    // "ThreadId(" is nine characters long, so the number starts at index 9; stoull stops at the
    // closing bracket.
    EXPECT_GT(std::stoull(id.substr(9)), 0u);
  }
}

// The path is captured by value, so the source stays valid after the caller's argument is gone.
RibbonTrace::FolderSource folder(const fs::path& p) {
  return [p]() -> Result<fs::path> { return p; };
}
// A source that always fails: given first it forces the fallback, given second it leaves the trace
// with nowhere else to go.
RibbonTrace::FolderSource none() {
  return []() -> Result<fs::path> { return vr::err("no folder"); };
}

// Splits the log into lines with their line feeds kept, and fails the test if text is left over,
// as a half-written last line would be.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::string text = read_text(p), cur;
  for (char c : text) {
    cur += c;
    if (c == '\n') out.push_back(std::exchange(cur, {}));
  }
  EXPECT_TRUE(cur.empty()) << "text after the last line feed: " << cur;
  return out;
}

TEST(RibbonTraceTest, AppendNeedsTheFolderReplaceCreatesItAndRestartsTheOrder) {
  TempFolder tmp;
  // The fixed clock makes timestamp_ms=77 predictable, so whole lines can be compared.
  RibbonTrace trace(folder(tmp.path()), none(), [] { return uint64_t{77}; });
  const fs::path log = tmp.path() / "Library/Logs/com.velmoranth.recorder/ribbon-restore-trace.log";
  EXPECT_EQ(trace.log_path(), log);

  trace.write(1, "op", "p", false);  // no folder: nothing, counter unchanged
  EXPECT_FALSE(fs::exists(log));
  trace.write(2, "op", "one", true);
  trace.write(2, "op", "two", false);
  trace.write(2, "op", "three", false);
  auto lines = lines_of(log);
  ASSERT_EQ(lines.size(), 3u);
  // The process and thread ids are those of the test itself, since write is called on this thread.
  const std::string tail = " pid=" + std::to_string(::getpid()) + " thread_id=" +
                           vr::window_overlay::current_thread_id_text() + " sequence=2 direction=entry operation=op ";
  EXPECT_EQ(lines[0], "timestamp_ms=77 order=1" + tail + "phase=one\n");
  EXPECT_EQ(lines[2], "timestamp_ms=77 order=3" + tail + "phase=three\n");

  // A replace truncates the file and numbers from 1 again.
  trace.write(3, "again", "x", true);
  lines = lines_of(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("timestamp_ms=77 order=1 ")) << lines[0];
}

TEST(RibbonTraceTest, FallsBackToTheTemporaryFolderAndSwallowsEveryFailure) {
  TempFolder tmp;
  // The first source fails, so the log must appear under the second.
  RibbonTrace trace(none(), folder(tmp.path()), [] { return uint64_t{1}; });
  trace.write(1, "a", "b", true);
  EXPECT_EQ(lines_of(tmp.path() / "Library/Logs/com.velmoranth.recorder/ribbon-restore-trace.log").size(), 1u);

  // A plain file where a folder must go: creating folders fails and nothing happens.
  TempFolder blocked;
  vr::testing_support::write_text(blocked.path() / "Library", "file");
  RibbonTrace stuck(folder(blocked.path()), none(), [] { return uint64_t{1}; });
  stuck.write(1, "a", "b", true);
  stuck.write(1, "a", "b", false);
  // Reaching this line shows that neither write threw, and the blocking file was not replaced by a
  // folder.
  EXPECT_TRUE(fs::is_regular_file(blocked.path() / "Library"));
}

TEST(RibbonTraceTest, ConcurrentWritersNeverShareAnOrder) {
  TempFolder tmp;
  RibbonTrace trace(folder(tmp.path()), none(), [] { return uint64_t{1}; });
  // This replace creates the folder, without which the appends would be dropped, and takes order
  // 1.
  trace.write(0, "start", "x", true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) trace.write(1, "op", "p", false);
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> orders;
  for (const auto& line : lines_of(trace.log_path())) {
    auto at = line.find(" order=");
    // Cuts out the text from " order=" up to the next space, for example " order=17"; searching
    // from at + 1 skips the space it starts with.
    orders.insert(line.substr(at, line.find(' ', at + 1) - at));
  }
  // One starting line plus 4 threads times 50 appends makes 201. The set merges equal orders, so a
  // shared number or a lost line would give fewer.
  EXPECT_EQ(orders.size(), 201u);
}

}  // namespace
