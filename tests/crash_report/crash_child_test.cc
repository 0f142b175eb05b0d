// A child process that dies of a fatal error sends one scrubbed envelope to a fake
// envelope endpoint on 127.0.0.1; with no DSN nothing is sent.
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "messages/json.h"

extern char** environ;

namespace {

using vr::messages::Json;

struct Received {
  std::string path;
  std::string auth;
  std::string content_type;
  std::string body;
};

class FakeEnvelopeEndpoint {
 public:
  FakeEnvelopeEndpoint() {
    server_.Post(R"(/api/(\d+)/envelope/)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> l(mu_);
      received_.push_back({req.path, req.get_header_value("X-Sentry-Auth"), req.get_header_value("Content-Type"),
                           req.body});
      res.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~FakeEnvelopeEndpoint() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<Received> received() {
    std::lock_guard<std::mutex> l(mu_);
    return received_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Received> received_;
};

struct ChildExit {
  bool signaled = false;
  int code = -1;
  std::string out;
};

ChildExit run_child(const std::string& mode, const std::vector<std::string>& dsn_env) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    if (v.rfind("VELMORANTH_SENTRY_DSN=", 0) == 0 || v.rfind("VITE_SENTRY_DSN_DESKTOP=", 0) == 0 ||
        v.rfind("SENTRY_DSN=", 0) == 0) {
      continue;
    }
    env.push_back(v);
  }
  env.insert(env.end(), dsn_env.begin(), dsn_env.end());
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string path = VR_CRASH_CHILD_PATH;
  std::vector<char*> argv = {path.data(), const_cast<char*>(mode.c_str()), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ChildExit r;
  char buf[256];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.signaled = WIFSIGNALED(status);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status);
  return r;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The envelope's three lines: header, item header, event.
std::vector<std::string> lines_of(const std::string& body) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = body.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(body.substr(start, nl - start));
  }
  if (start < body.size()) lines.push_back(body.substr(start));
  return lines;
}

TEST(CrashChild, EachFatalErrorSendsOneScrubbedEnvelopeBeforeTheProcessEnds) {
  struct Case {
    std::string mode;
    bool signaled;
    int code;
    std::string exception_type;
  };
  for (const Case& c : std::vector<Case>{{"startup", false, 101, "FatalInternalError"},
                                         {"terminate", true, SIGABRT, "std::runtime_error"},
                                         {"thread", false, 0, "FatalInternalError"}}) {
    SCOPED_TRACE(c.mode);
    FakeEnvelopeEndpoint endpoint;
    auto exit = run_child(
        c.mode, {"VELMORANTH_SENTRY_DSN=http://pubkey@127.0.0.1:" + std::to_string(endpoint.port()) + "/42"});
    EXPECT_EQ(exit.signaled, c.signaled);
    EXPECT_EQ(exit.code, c.code);
    // The child waited for the send before it ended.
    auto got = endpoint.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, "/api/42/envelope/");
    EXPECT_EQ(got[0].content_type, "application/x-sentry-envelope");
    EXPECT_NE(got[0].auth.find("sentry_key=pubkey"), std::string::npos) << got[0].auth;
    EXPECT_EQ(lower(got[0].body).find("plantedsecret42"), std::string::npos) << got[0].body;

    auto lines = lines_of(got[0].body);
    ASSERT_EQ(lines.size(), 3u);
    auto item = vr::messages::parse_json(lines[1]);
    ASSERT_TRUE(item.ok());
    EXPECT_EQ(item->find("type")->as_string(), "event");
    EXPECT_EQ(item->find("length")->as_u64(), lines[2].size());
    auto event = vr::messages::parse_json(lines[2]);
    ASSERT_TRUE(event.ok()) << lines[2];
    EXPECT_EQ(event->find("release")->as_string(), "velmoranth-recorder@2.4.10");
    EXPECT_EQ(event->find("environment")->as_string(), "production");
    EXPECT_EQ(event->find("level")->as_string(), "fatal");
    const Json& ex = event->find("exception")->find("values")->items().at(0);
    EXPECT_EQ(ex.find("type")->as_string(), c.exception_type);
    EXPECT_EQ(ex.find("value")->as_string(), "[REDACTED]");
    EXPECT_EQ(event->find("extra")->find("header")->as_string(), "[REDACTED]");
    EXPECT_EQ(event->find("tags")->find("last_token")->as_string(), "[REDACTED]");
    const Json& crumb = event->find("breadcrumbs")->find("values")->items().at(0);
    EXPECT_EQ(crumb.find("message")->as_string(), "[REDACTED]");
    EXPECT_EQ(crumb.find("category")->as_string(), "auth");
    const Json* user = event->find("user");
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->find("id")->as_string(), "u-1");
    EXPECT_EQ(user->find("email"), nullptr);
  }
}

TEST(CrashChild, WithNoDsnNothingIsSent) {
  FakeEnvelopeEndpoint endpoint;
  const std::string unused = "http://pubkey@127.0.0.1:" + std::to_string(endpoint.port()) + "/42";
  struct Case {
    std::vector<std::string> env;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{
           {{}, "crash reporting off\n"},
           // Our variable wins even when empty; the front end's is then not read.
           {{"VELMORANTH_SENTRY_DSN=", "VITE_SENTRY_DSN_DESKTOP=" + unused}, "crash reporting off\n"},
           {{"VELMORANTH_SENTRY_DSN=not a dsn"}, "crash reporting off\n"},
           // ... but the service's standard variable still supplies one.
           {{"VELMORANTH_SENTRY_DSN=not a dsn", "SENTRY_DSN=" + unused}, "crash reporting on\n"},
       }) {
    auto exit = run_child("off", c.env);
    EXPECT_EQ(exit.out, c.out);
    EXPECT_EQ(exit.code, 0);
  }
  for (const char* mode : {"startup", "terminate"}) {
    run_child(mode, {});
  }
  EXPECT_TRUE(endpoint.received().empty());
}

}  // namespace
