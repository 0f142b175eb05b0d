// Runs build/bin/webm-tool probe as a child process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "encoder/tool_runner.h"
#include "platform/temp_folder.h"
#include "probe/webm_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace fx = vr::fixture;

using Outcome = vr::testing_support::ToolOutcome;

// Runs the webm-tool probe command on files built in a temporary folder and compares exit code,
// stdout and stderr. Each test writes its input through the fixture, passes the path to the tool
// and checks the captured outcome. A file that was read gives one JSON line on stdout, with exit 0
// for a valid verdict and 1 for others; arguments that cannot be used give exit 2 and a message on
// stderr only.
class ProbeToolTest : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const fx::Bytes& bytes) {
    fs::path p = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the tool opens the file. Opening also truncates, so a shorter case leaves no tail from a
    // longer one.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
    return p;
  }

  Outcome run(std::vector<std::string> args) { return vr::testing_support::run_webm_tool(dir_, std::move(args)); }

  vr::testing_support::TempFolder tmp_;
  // Refers into tmp_, so it must stay declared after it: members are initialized in declaration
  // order.
  const fs::path& dir_ = tmp_.path();
};

TEST_F(ProbeToolTest, PrintsTheVerdictInItsWireForm) {
  fx::Spec whole_second = fx::valid_spec(50);
  // 50 packets of 960 samples make exactly 1 second at 48 kHz; the default pre-skip of 312 would
  // give 0.9935.
  whole_second.tracks[0].codec_private = fx::opus_head(0);  // no pre-skip: 48,000 samples
  fx::Bytes valid = fx::build(whole_second);
  fx::Spec short_spec = fx::valid_spec(2);
  fx::Bytes two_frames = fx::build(short_spec);
  fx::Spec wrong_rate = fx::valid_spec(2);
  wrong_rate.tracks[0].rate = 44100.0;
  struct Case {
    const char* name;
    fx::Bytes bytes;
    int exit_code;
    std::string json;
  };
  // Byte counts come from the built files, so a fixture change does not break them. The duration
  // 0.0335 is 1,608 / 48,000.
  const Case cases[] = {
      {"whole seconds keep .0", valid, 0,
       R"({"kind":"valid","container":"webm","codec":"opus","frames":50,"bytes":)" + std::to_string(valid.size()) +
           R"(,"durationSecs":1.0})"},
      {"shortest fraction", two_frames, 0,
       R"({"kind":"valid","container":"webm","codec":"opus","frames":2,"bytes":)" +
           std::to_string(two_frames.size()) + R"(,"durationSecs":0.0335})"},  // 1,920 - 312 samples
      {"malformed", fx::build(wrong_rate), 1, R"({"kind":"malformed","detail":"Opus track must be 48 kHz mono"})"},
      {"empty", {}, 1, R"({"kind":"empty","detail":"artifact handle is empty"})"},
  };
  for (const Case& c : cases) {
    fs::path file = write("f.webm", c.bytes);
    Outcome o = run({"probe", file.string()});
    EXPECT_EQ(o.exit_code, c.exit_code) << c.name << "\n" << o.err;
    // An exact match, so key order, spacing and the final newline are all part of the check.
    EXPECT_EQ(o.out, c.json + "\n") << c.name;
    EXPECT_EQ(o.err, "") << c.name;
  }
}

TEST_F(ProbeToolTest, ParserErrorsAreReportedNotCrashedOn) {
  fs::path file = write("junk.webm", fx::Bytes(1000, 0));
  Outcome o = run({"probe", file.string()});
  EXPECT_EQ(o.exit_code, 1);
  // rfind with position 0 can match only at the start, so the parser's own detail text stays free
  // to vary.
  EXPECT_EQ(o.out.rfind(R"({"kind":"parserError","detail":")", 0), 0u) << o.out;
}

TEST_F(ProbeToolTest, UnusableArgumentsGiveOneLineAndExit2) {
  fs::create_directory(dir_ / "folder");
  const std::string fifo = (dir_ / "fifo.webm").string();
  // Stops the test here on failure, since the fifo case below would otherwise probe a path that
  // does not exist.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = (dir_ / "missing.webm").string();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"probe", missing}, "webm-tool: probe: cannot open '" + missing + "': No such file or directory (os error 2)\n"},
      {{"probe"}, "webm-tool: probe: expected FILE\n"},
      {{"probe", "a", "b"}, "webm-tool: probe: expected FILE\n"},
      {{"probe", (dir_ / "folder").string()},
       "webm-tool: probe: '" + (dir_ / "folder").string() + "' is not a regular file\n"},
      // Opening a fifo must not wait for a writer.
      {{"probe", fifo}, "webm-tool: probe: '" + fifo + "' is not a regular file\n"},
      {{"probe", "/dev/zero"}, "webm-tool: probe: '/dev/zero' is not a regular file\n"},
  };
  for (const Case& c : cases) {
    Outcome o = run(c.args);
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }
}

}  // namespace
