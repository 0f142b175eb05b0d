/*
 * Spawns a program with piped standard streams and lets a test exchange JSON lines with it. Two
 * reader threads fill the line list and the error text under one mutex, and wait_for sleeps on the
 * condition variable until a line matches, output ends or time runs out. Requests are written from
 * the caller's thread, and answers are matched by id, so ids must not repeat within one runner.
 * Shutdown closes the input first, then joins the readers, then reaps the child; the destructor
 * does the same.
 */
#pragma once
// Drives a child process line by line: requests go to its standard input, its
// standard output is collected as lines that the test can wait for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vr::testing_support {

class RunnerDriver {
 public:
  // `env` entries replace or add to the test's own environment ("NAME=value").
  RunnerDriver(std::vector<std::string> argv, const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      const size_t eq = kv.find('=');
      // An entry without '=' is kept under its whole text with an empty value.
      all[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) all[k] = v;
    std::vector<std::string> env_text;
    for (const auto& [k, v] : all) env_text.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    // These pointers refer into env_text and argv, so neither vector may change until posix_spawn
    // has returned.
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);
    int in[2], out[2], err[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // dup2 clears close-on-exec on 0, 1 and 2, while the original pipe ends vanish at exec.
    // Otherwise the child would hold the write end of its own input and never see it end.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    const int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
    // The parent's copies of the child's ends are closed next; with out[1] or err[1] still open
    // here, the readers would never reach end of file and finish() would hang.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    // The readers start even after a failed spawn: they meet end of file at once, closed_ is set,
    // and waits return without using up their timeout.
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << argv[0] << ": " << rc;
      pid_ = -1;
    }
    out_reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
    err_reader_ = std::thread([this, fd = err[0]] {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        std::lock_guard<std::mutex> l(mu_);
        err_.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
    });
  }
  ~RunnerDriver() { finish(); }

  void send(const std::string& line) {
    std::string text = line + "\n";
    size_t off = 0;
    // A pipe may accept only part of a long line, so writing resumes at off.
    while (off < text.size()) {
      ssize_t n = ::write(in_, text.data() + off, text.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  // The first line (after `from`) that contains `needle`, waiting up to `timeout`.
  std::optional<std::string> wait_for(const std::string& needle, size_t from = 0,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> l(mu_);
    std::optional<std::string> found;
    // Lines are scanned before closed_ is consulted, so a match in the last output still counts
    // after the child has ended.
    cv_.wait_for(l, timeout, [&] {
      for (size_t i = from; i < lines_.size(); ++i) {
        if (lines_[i].find(needle) != std::string::npos) {
          found = lines_[i];
          return true;
        }
      }
      return closed_;
    });
    if (!found) ADD_FAILURE() << "no line with " << needle << "; stderr:\n" << err_;
    return found;
  }
  // An answer line by request id.
  std::optional<std::string> answer(int id) { return wait_for("{\"id\":" + std::to_string(id) + ",\"ok\":"); }
  // Sends one request (a line that starts with {"id":N) and returns its answer line.
  std::string call(const std::string& line) {
    const std::string prefix = "{\"id\":";
    if (line.rfind(prefix, 0) != 0) {
      ADD_FAILURE() << "a call needs an id first: " << line;
      return "<no id>";
    }
    send(line);
    // stoi stops at the first non-digit, so {"id":12,"cmd" gives 12.
    return answer(std::stoi(line.substr(prefix.size()))).value_or("<no reply>");
  }

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  size_t line_count() const {
    std::lock_guard<std::mutex> l(mu_);
    return lines_.size();
  }
  pid_t pid() const { return pid_; }
  std::string stderr_text() const {
    std::lock_guard<std::mutex> l(mu_);
    return err_;
  }

  // Closes standard input, waits for the process and returns its exit code.
  int finish() {
    // Each step checks and then resets its own state, so a second call just returns the stored
    // exit code.
    if (in_ >= 0) {
      ::close(in_);
      in_ = -1;
    }
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      // A child ended by a signal has no exit code and is reported as -1.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      pid_ = -1;
    }
    return exit_code_;
  }

 private:
  void read_lines(int fd) {
    std::string pending;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
      pending.append(buf, static_cast<size_t>(n));
      std::lock_guard<std::mutex> l(mu_);
      // A read can end in the middle of a line: "ab\ncd" stores "ab" and keeps "cd" until its
      // newline arrives.
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        lines_.push_back(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
      cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int exit_code_ = -1;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string err_;
  bool closed_ = false;
  std::thread out_reader_, err_reader_;
};

}  // namespace vr::testing_support
