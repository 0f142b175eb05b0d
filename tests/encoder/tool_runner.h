#pragma once
// Runs build/bin/webm-tool (WEBM_TOOL_PATH, set by the test's build rule), or another
// program, as a child process and collects its exit code and what it printed.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace vr::testing_support {

struct ToolOutcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs `args` (the program is looked up in PATH) under timeout(1), so a program that
// hangs fails the test (exit 124) instead of stalling it. Its output goes through
// "stdout.txt" and "stderr.txt" in `dir`.
inline ToolOutcome run_program(const std::filesystem::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"timeout", "60"});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto out_path = dir / "stdout.txt";
  const auto err_path = dir / "stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  ToolOutcome o;
  const int rc = posix_spawnp(&pid, "timeout", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << args[2];
    return o;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  o.out = slurp(out_path);
  o.err = slurp(err_path);
  return o;
}

// build/bin/webm-tool with `args`.
inline ToolOutcome run_webm_tool(const std::filesystem::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), WEBM_TOOL_PATH);
  return run_program(dir, std::move(args));
}

}  // namespace vr::testing_support
