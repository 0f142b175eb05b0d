#pragma once
// What the window tests need around the real program: a private X server (Xvfb), a
// WebKitWebDriver on a free loopback port, and a small W3C WebDriver client.
// Everything runs in a private folder and is stopped when the harness ends.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "messages/json.h"
#include "platform/temp_folder.h"

extern char** environ;

namespace vr::testing_support {

using messages::Json;

// A child process with its own environment; its output goes to a file.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_changes,
        const std::filesystem::path& output, int extra_fd_to_keep = -1) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env_changes) {
      if (v.empty()) {
        env.erase(k);
      } else {
        env[k] = v;
      }
    }
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& s : argv_copy) args.push_back(s.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    (void)extra_fd_to_keep;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const int rc = posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << argv[0] << ": " << rc;
      pid_ = -1;
    }
  }
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  Child& operator=(Child&& o) noexcept {
    stop();
    pid_ = std::exchange(o.pid_, -1);
    return *this;
  }
  ~Child() { stop(); }
  pid_t pid() const { return pid_; }
  // Waits for the child to end on its own; its exit status (-1 when it was not
  // started or did not exit normally).
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Ends the child's process group and reaps the child.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Polls `ready` until it holds or `limit` passes (a guard against hangs, not a timer
// the test depends on).
inline bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ready();
}

// The live program that `parent` (the WebDriver) started: its child whose name starts
// with "velmoranth", or -1.
inline pid_t program_pid(pid_t parent) {
  pid_t found = -1;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid == parent && line.find("(velmoranth") != std::string::npos && state != 'Z') found = pid;
  }
  ::closedir(d);
  return found;
}

inline int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Xvfb on the first free display, found through -displayfd.
// What a shell command writes to its standard output.
inline std::string command_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

class Xvfb {
 public:
  explicit Xvfb(const std::filesystem::path& log) {
    int fds[2];
    if (::pipe2(fds, 0) != 0) return;
    const std::string fd_text = std::to_string(fds[1]);
    child_ = Child({"Xvfb", "-displayfd", fd_text, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, {}, log);
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  const std::string& display() const { return display_; }

  // A PNG of the top-level window titled `title` as the X server shows it, or nothing.
  // The program composites its page without GL, and in that mode WebKitWebDriver's own
  // screenshot never returns; this is what a person looking at the screen would see.
  std::optional<std::string> window_png(const std::string& title) const {
    const std::string at = command_output("DISPLAY=" + display_ + " timeout 10 xdotool search --sync --onlyvisible --name '^" +
                                        title + "$' getwindowgeometry --shell 2>/dev/null");
    std::map<std::string, int> g;
    std::istringstream lines(at);
    for (std::string line; std::getline(lines, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) g[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
    }
    if (g["WIDTH"] <= 0 || g["HEIGHT"] <= 0) return std::nullopt;
    std::string png = command_output("ffmpeg -loglevel error -f x11grab -draw_mouse 0 -video_size " + std::to_string(g["WIDTH"]) + "x" +
                                   std::to_string(g["HEIGHT"]) + " -i " + display_ + "+" + std::to_string(g["X"]) + "," +
                                   std::to_string(g["Y"]) + " -frames:v 1 -c:v png -f image2pipe - 2>/dev/null");
    if (png.rfind("\x89PNG", 0) != 0) return std::nullopt;
    return png;
  }

 private:
  Child child_;
  std::string display_;
};

class WebDriver {
 public:
  WebDriver(int port) : client_("127.0.0.1", port) {
    client_.set_read_timeout(std::chrono::seconds(60));
    client_.set_connection_timeout(std::chrono::seconds(5));
  }

  // The "value" of a command's answer; an HTTP or WebDriver error fails the test.
  std::optional<Json> call(const std::string& method, const std::string& path, const std::string& body = "{}") {
    httplib::Result r = method == "GET"      ? client_.Get(path)
                        : method == "DELETE" ? client_.Delete(path)
                                             : client_.Post(path, body, "application/json");
    if (!r) {
      last_error_ = "no answer from the driver for " + path;
      return std::nullopt;
    }
    auto parsed = messages::parse_json(r->body);
    if (!parsed.ok()) {
      last_error_ = "not JSON: " + r->body;
      return std::nullopt;
    }
    if (r->status != 200) {
      last_error_ = path + " -> " + std::to_string(r->status) + " " + r->body;
      return std::nullopt;
    }
    const Json* v = parsed->find("value");
    return v ? *v : Json();
  }
  bool ready() {
    auto r = client_.Get("/status");
    return r && r->status == 200;
  }
  bool new_session(const std::string& binary) {
    std::string body = R"({"capabilities":{"alwaysMatch":{"webkitgtk:browserOptions":{"binary":)";
    messages::append_json_string(body, binary);
    body += R"(,"args":["--automation"]}}}})";
    auto v = call("POST", "/session", body);
    if (!v) return false;
    session_ = v->find("sessionId")->as_string();
    return true;
  }
  void end_session() {
    if (!session_.empty()) call("DELETE", "/session/" + session_);
    session_.clear();
  }
  std::optional<Json> session_call(const std::string& method, const std::string& tail, const std::string& body = "{}") {
    return call(method, "/session/" + session_ + tail, body);
  }
  // Runs `script` (a function body) and returns its value.
  std::optional<Json> execute(const std::string& script) {
    std::string body = R"({"script":)";
    messages::append_json_string(body, script);
    body += R"(,"args":[]})";
    return session_call("POST", "/execute/sync", body);
  }
  // Runs `script`, which calls done(value) when it has finished.
  std::optional<Json> execute_async(const std::string& script) {
    std::string body = R"({"script":)";
    messages::append_json_string(body, "const done = arguments[arguments.length - 1];\n" + script);
    body += R"(,"args":[]})";
    return session_call("POST", "/execute/async", body);
  }
  const std::string& last_error() const { return last_error_; }

 private:
  httplib::Client client_;
  std::string session_;
  std::string last_error_;
};

}  // namespace vr::testing_support
