// arm_session_limit through the real ipc-runner, with the durations shortened: both
// events arrive as event lines, in order, after the arming's answer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "messages/json.h"

extern char** environ;

namespace {

using vr::messages::Json;

// Owns one child process and the two pipes to its stdin and stdout. Tests write a request line,
// read lines back, then close the input and collect the exit code.
class Runner {
 public:
  explicit Runner(std::vector<std::string> args) {
    int in[2], out[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 as 0
    // and 1 lose that flag. Were the child to inherit the write end of its own stdin, closing ours
    // would never give it end of file.
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    args.insert(args.begin(), VR_IPC_RUNNER_PATH);
    std::vector<char*> argv;
    // These pointers lead into the strings of args, so args must not change between here and the
    // spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, VR_IPC_RUNNER_PATH, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  // The input is closed before waiting, because the wait has no time bound and the runner exits on
  // end of input. After wait_exit() pid_ is -1, so the child isn't waited for twice.
  ~Runner() {
    close_input();
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  void send(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // The next output line, or "" when none comes within the bound.
  std::string next_line(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
      // One read may bring several lines or a part of one, so buffered text is served before
      // polling again.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{out_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the top, where the time left decides.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      // End of output also gives "", without using up the bound.
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  int wait_exit() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // -1 stands for a child that didn't exit normally, such as one ended by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
};

TEST(SessionLimitRunner, BothEventsArriveInOrderAsEventLines) {
  Runner r({"--session-limit-warn-ms", "30", "--session-limit-limit-ms", "60"});
  r.send(R"({"id":1,"cmd":"arm_session_limit","args":{"sessionId":"s-1"}})");
  EXPECT_EQ(r.next_line(), R"({"id":1,"ok":true,"value":{"sessionId":"s-1","generation":1,"phase":"armed"}})");
  EXPECT_EQ(r.next_line(),
            R"({"event":"session-limit-warning","payload":{"sessionId":"s-1","generation":1,"phase":"warned"}})");
  EXPECT_EQ(r.next_line(),
            R"({"event":"session-limit-reached","payload":{"sessionId":"s-1","generation":1,"phase":"limitReached"}})");
  // Reaching the limit doesn't drop the session: it can still be queried, and disarming it still
  // answers true.
  r.send(R"({"id":2,"cmd":"get_session_limit_state","args":{"sessionId":"s-1","generation":1}})");
  EXPECT_EQ(r.next_line(), R"({"id":2,"ok":true,"value":{"sessionId":"s-1","generation":1,"phase":"limitReached"}})");
  r.send(R"({"id":3,"cmd":"disarm_session_limit","args":{"sessionId":"s-1","generation":1}})");
  EXPECT_EQ(r.next_line(), R"({"id":3,"ok":true,"value":true})");
  r.close_input();
  EXPECT_EQ(r.wait_exit(), 0);
}

TEST(SessionLimitRunner, DefaultDurationsEmitNothingSoonAndTheRunnerExitsWhileArmed) {
  Runner r({});
  r.send(R"({"id":1,"cmd":"arm_session_limit","args":{"sessionId":"s-1"}})");
  EXPECT_EQ(r.next_line(), R"({"id":1,"ok":true,"value":{"sessionId":"s-1","generation":1,"phase":"armed"}})");
  // The supervisor's thread ends with the process: input closed, the runner exits.
  r.close_input();
  // Passes on end of output as the runner exits; an event line emitted in the meantime would be
  // returned here and fail the test.
  EXPECT_EQ(r.next_line(), "");
  EXPECT_EQ(r.wait_exit(), 0);
}

TEST(SessionLimitRunner, ABadOptionIsRefused) {
  Runner r({"--session-limit-warn-ms", "x"});
  r.close_input();
  EXPECT_EQ(r.wait_exit(), 2);
}

}  // namespace
