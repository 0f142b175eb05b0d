// dev-fake-service: starts the tests' fake service (tests/fixtures/fake_service.h) on an
// ephemeral 127.0.0.1 port, prints the environment that points the program and the
// runner at it, then logs every request it answers (one line each, on standard
// error) until it gets SIGINT or SIGTERM.
//
//   build/bin/dev-fake-service [--env-file FILE]
//
// The first lines on standard output are shell assignments, e.g.
//   export VELMORANTH_API_URL=http://127.0.0.1:41234
// and, with --env-file, the same lines are written to FILE for another shell to
// source. Sign-in needs no browser: the runner's `--url-opener build/tests/fake-browser`
// follows the sign-in page's redirect to the runner's callback.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "fixtures/fake_service.h"

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop = true; }

const char* endpoint_name(vr::testing_support::FakeService::Endpoint e) {
  using E = vr::testing_support::FakeService::Endpoint;
  switch (e) {
    case E::kAuthDesktop: return "sign-in page";
    case E::kExchange: return "code exchange";
    case E::kPresign: return "presign";
    case E::kUpload: return "upload";
    case E::kSessions: return "session";
    case E::kTelemetry: return "telemetry";
    case E::kOther: return "other";
  }
  return "other";
}

}  // namespace

int main(int argc, char** argv) {
  std::string env_file;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--env-file") == 0 && i + 1 < argc) {
      env_file = argv[++i];
    } else {
      std::fprintf(stderr, "usage: dev-fake-service [--env-file FILE]\n");
      return 2;
    }
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  vr::testing_support::FakeService service;
  const std::string env = "export VELMORANTH_API_URL=" + service.base_url() + "\n";
  std::fputs(env.c_str(), stdout);
  std::fflush(stdout);
  if (!env_file.empty()) {
    std::ofstream out(env_file, std::ios::trunc);
    out << env;
    if (!out) {
      std::fprintf(stderr, "dev-fake-service: cannot write %s\n", env_file.c_str());
      return 1;
    }
  }
  std::fprintf(stderr, "dev-fake-service: listening on %s (end with Ctrl-C)\n", service.base_url().c_str());

  size_t shown = 0;
  while (!g_stop) {
    ::poll(nullptr, 0, 100);
    const auto requests = service.requests();
    for (; shown < requests.size(); ++shown) {
      const auto& r = requests[shown];
      std::fprintf(stderr, "dev-fake-service: %d %s %s (%s, %llu bytes)\n", r.status, r.method.c_str(), r.target.c_str(),
                   endpoint_name(r.endpoint), static_cast<unsigned long long>(r.body_bytes));
    }
  }
  std::fprintf(stderr, "dev-fake-service: stopping\n");
  return 0;
}
