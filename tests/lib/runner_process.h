#pragma once
// Runs the built ipc-runner binary through pipes: input lines in, output lines, the
// standard error text and the exit code out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "messages/json.h"


extern char** environ;

namespace vr::testing_support {

using vr::messages::Json;

struct RunResult {
  std::vector<std::string> out_lines;
  std::string err;
  int exit_code = -1;
  long peak_kb = 0;  // the runner's peak resident memory (see run_runner_fed)
};

inline std::string drain(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// Runs the runner at `path` with `args`, writing its standard input in pieces from
// `next` (false when there is no more), so that a huge input need never be held by the
// test: a child's peak memory counts its parent's memory at the moment it started.
inline RunResult run_runner_fed(const std::function<bool(std::string&)>& next, std::vector<std::string> args = {},
                                const char* path = VR_IPC_RUNNER_PATH) {
  int in[2], out[2], err[2];
  EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> argv = {const_cast<char*>(path)};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  RunResult r;
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << path << ": " << rc;
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return r;
  }
  std::string out_text, err_text;
  std::thread out_reader([&] { out_text = drain(out[0]); });
  std::thread err_reader([&] { err_text = drain(err[0]); });
  std::string input;
  bool writing = true;
  while (writing && next(input)) {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = ::write(in[1], input.data() + off, input.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        writing = false;
        break;
      }
      off += static_cast<size_t>(n);
    }
  }
  ::close(in[1]);
  out_reader.join();
  err_reader.join();
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  r.peak_kb = usage.ru_maxrss;
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.err = err_text;
  std::istringstream lines(out_text);
  for (std::string line; std::getline(lines, line);) r.out_lines.push_back(line);
  return r;
}

// The same with the whole input at once.
inline RunResult run_runner_with(const std::string& input, std::vector<std::string> args,
                                 const char* path = VR_IPC_RUNNER_PATH) {
  bool given = false;
  return run_runner_fed(
      [&](std::string& piece) {
        if (given) return false;
        piece = input;
        given = true;
        return true;
      },
      std::move(args), path);
}

// Runs the runner at `path` (the built one by default) with `input` on standard input.
inline RunResult run_runner(const std::string& input, const char* path = VR_IPC_RUNNER_PATH) {
  return run_runner_with(input, {}, path);
}

// Answers by id (the text of the id value); a second answer for an id fails.
inline std::map<std::string, std::string> answers_by_id(const RunResult& r) {
  std::map<std::string, std::string> by_id;
  for (const auto& line : r.out_lines) {
    auto v = vr::messages::parse_json(line);
    EXPECT_TRUE(v.ok()) << "not one JSON value: " << line;
    if (!v.ok()) continue;
    const Json* id = v->find("id");
    EXPECT_NE(id, nullptr) << line;
    if (id == nullptr) continue;
    std::string key = vr::messages::to_json(*id);
    EXPECT_EQ(by_id.count(key), 0u) << "answered twice: " << line;
    by_id[key] = line;
  }
  return by_id;
}

}  // namespace vr::testing_support
