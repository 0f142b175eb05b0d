// The window-overlay and ribbon-trace commands as the front end reaches them: JSON
// lines through the headless runner and the real dispatcher.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/runner_process.h"
#include "platform/env_guard.h"
#include "platform/temp_folder.h"

namespace {

using vr::testing_support::answers_by_id;
using vr::testing_support::run_runner;

// One table row. It holds no request id: the row's index becomes the id, so rows can be added or
// reordered freely.
struct Case {
  std::string cmd;
  std::string args;  // JSON object text
  std::string answer;  // the whole expected answer after {"id":N,
};

// Builds everything that follows the id in a refused answer. The three texts are pasted in without
// JSON escaping, so a caller whose reason contains quotes must pass them already escaped, as the
// row with \"yes\" does.
std::string arg_error(const std::string& key, const std::string& cmd, const std::string& why) {
  return R"("ok":false,"error":"invalid args `)" + key + "` for command `" + cmd + "`: " + why + "\"}";
}

// The key and the command each appear twice in the result: for grabY the text reads "invalid args
// `grabY` for command `start_pill_drag`: command start_pill_drag missing required key grabY".
std::string missing(const std::string& key, const std::string& cmd) {
  return arg_error(key, cmd, "command " + cmd + " missing required key " + key);
}

// The rows pin rules that differ between commands: a durationMs of 2.5 passes for
// set_frame_animated but is refused by set_window_alpha, which wants a u64. start_pill_drag
// without grabY reports the missing key and not the platform refusal, so arguments are read first.
// A null edge is accepted while an unknown word is not, and 18446744073709551615, the largest u64,
// still fits.
TEST(OverlayCommandsTest, ReadArgumentsInOrderAndAnswerNullOrTheMacOnlyRefusal) {
  const std::string null_ok = R"("ok":true,"value":null})";
  const std::vector<Case> cases = {
      {"main_thread_barrier", "{}", null_ok},
      {"cancel_pill_drag", R"({"anything":1})", null_ok},
      {"set_frame_animated", R"({"x":1,"y":2,"width":-5,"height":0,"animate":true})", null_ok},
      {"set_frame_animated", R"({"x":1,"y":2,"width":3,"height":4,"animate":false,"durationMs":null})", null_ok},
      {"set_frame_animated", R"({"x":1,"y":2,"width":3,"height":4,"animate":false,"durationMs":2.5})", null_ok},
      {"set_frame_animated", R"({"x":1,"y":2,"height":4,"animate":false})",
       missing("width", "set_frame_animated")},
      {"set_window_alpha", R"({"target":7})", null_ok},
      {"set_window_alpha", R"({"target":0.5,"durationMs":2.5})",
       arg_error("durationMs", "set_window_alpha", "invalid type: floating point `2.5`, expected u64")},
      {"set_window_alpha", R"({"target":0.5,"durationMs":-1})",
       arg_error("durationMs", "set_window_alpha", "invalid value: integer `-1`, expected u64")},
      {"start_pill_drag", R"({"grabX":1})", missing("grabY", "start_pill_drag")},
      {"start_pill_drag", R"({"grabX":1,"grabY":2})", R"("ok":false,"error":"pill drag is only supported on macOS"})"},
      {"set_pill_backplate", R"({"enabled":true,"edge":"top"})",
       arg_error("edge", "set_pill_backplate", "unknown variant `top`, expected `left` or `right`")},
      {"set_pill_backplate", R"({"enabled":true,"edge":null})", null_ok},
      {"set_pill_backplate", R"({"enabled":false,"edge":"right","entrySequence":3})", null_ok},
      {"set_hover_tracking", R"({"enabled":true,"restoreSequence":-1})",
       arg_error("restoreSequence", "set_hover_tracking", "invalid value: integer `-1`, expected u64")},
      {"set_hover_tracking", R"({"enabled":true,"restoreSequence":0})", null_ok},
      {"set_minimize_interception", R"({"enabled":"yes"})",
       arg_error("enabled", "set_minimize_interception", R"(invalid type: string \"yes\", expected a boolean)")},
      {"set_fullscreen_auxiliary", R"({"enabled":true,"restoreSequence":18446744073709551615})", null_ok},
  };
  // All rows go to one runner in a single input, with ids counting from 0.
  std::string input;
  for (size_t i = 0; i < cases.size(); ++i) {
    // The arguments are pasted in as they stand, so each must be valid JSON without a line break,
    // because a line break ends the request. Row 0 becomes
    // {"id":0,"cmd":"main_thread_barrier","args":{}}.
    input += R"({"id":)" + std::to_string(i) + R"(,"cmd":")" + cases[i].cmd + R"(","args":)" + cases[i].args + "}\n";
  }
  auto r = run_runner(input);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Looking answers up by id keeps the test independent of the order in which they are printed.
  auto by_id = answers_by_id(r);
  for (size_t i = 0; i < cases.size(); ++i) {
    // The whole line is compared, so an extra field or a changed key order fails too.
    const std::string want = R"({"id":)" + std::to_string(i) + "," + cases[i].answer;
    EXPECT_EQ(by_id[std::to_string(i)], want) << cases[i].cmd << " " << cases[i].args;
  }
}

// Each line keeps its line feed, which lets the test below check that a line really ends where it
// should.
std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::vector<std::string> lines;
  std::string text = vr::testing_support::read_text(p), cur;
  for (char c : text) {
    cur += c;
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    }
  }
  // An unfinished last line is returned as well, so it counts towards the size and fails a check
  // for a trailing line feed.
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

TEST(RibbonTraceRunnerTest, WritesTheLogUnderHomeAndNumbersLinesFromEachReplace) {
  vr::testing_support::TempFolder home;
  // HOME must be changed before the runner starts, or the log would not land in the temporary
  // folder. The guard is declared after the folder and is therefore destroyed before it.
  vr::testing_support::EnvGuard env("HOME", home.path().string());
  const std::string input =
      // No folder yet: appending writes nothing.
      R"({"id":1,"cmd":"write_ribbon_entry_trace","args":{"sequence":1,"operation":"op","phase":"a","replace":false}})"
      "\n"
      R"({"id":2,"cmd":"write_ribbon_entry_trace","args":{"sequence":7,"operation":"enter pill","phase":"before","replace":true}})"
      "\n"
      R"({"id":3,"cmd":"write_ribbon_entry_trace","args":{"sequence":7,"operation":"enter pill","phase":"after","replace":false}})"
      "\n"
      R"({"id":4,"cmd":"write_ribbon_entry_trace","args":{"sequence":8,"operation":"x","phase":"y"}})"
      "\n";
  auto r = run_runner(input);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto by_id = answers_by_id(r);
  // Request 1 is answered like the others although it wrote nothing: a skipped write is not
  // reported to the front end.
  for (const char* id : {"1", "2", "3"}) EXPECT_EQ(by_id[id], std::string(R"({"id":)") + id + R"(,"ok":true,"value":null})");
  // replace has no default; leaving it out refuses the command, and no line is logged for it.
  EXPECT_EQ(by_id["4"], std::string(R"({"id":4,)") +
                            missing("replace", "write_ribbon_entry_trace"));
  // Only requests 2 and 3 leave a line. The size is asserted because both lines are indexed below.
  auto lines = read_lines(home.path() / "Library/Logs/com.velmoranth.recorder/ribbon-restore-trace.log");
  ASSERT_EQ(lines.size(), 2u);
  // The spaces on both sides make the match exact, so order=10 would not pass for order=1.
  EXPECT_NE(lines[0].find(" order=1 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" sequence=7 direction=entry operation=enter pill phase=before\n"), std::string::npos);
  EXPECT_NE(lines[1].find(" order=2 "), std::string::npos) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(" phase=after\n"));
}

}  // namespace
