// Sets up crash reporting the way start-up does, plants secrets in the scope and
// then dies of the fatal error named by argv[1]:
//   startup    a fatal error stops start-up: reported, then the guard is released
//   terminate  an exception escapes: std::terminate
//   thread     a named thread ends by a fatal error, then the process ends normally
//   off        no fatal error; prints whether crash reporting is on
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "crash_report/crash_report.h"
#include "platform/fatal.h"
#include "platform/threads.h"

using vr::crash::Json;

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const std::string token = "vlmr_plantedSecret42";
  vr::crash::Guard guard = vr::crash::init();
  if (vr::crash::Client* c = vr::crash::current_client()) {
    c->add_breadcrumb(Json::object({{"category", Json::string("auth")},
                                    {"message", Json::string("sent Authorization: Bearer " + token)}}));
    c->set_extra("header", Json::string("bearer " + token));
    c->set_extra("nested", Json::object({{"list", Json::array({Json::string(token)})}}));
    c->set_tag("last_token", token);
    c->set_user(Json::object({{"id", Json::string("u-1")}, {"email", Json::string("a@b.example")}}));
  }
  if (mode == "off") {
    std::printf("crash reporting %s\n", guard.enabled() ? "on" : "off");
    return 0;
  }
  if (mode == "startup") {
    try {
      vr::fatal("building the application failed: token " + token);
    } catch (const vr::FatalInternalError& e) {
      std::fprintf(stderr, "%s\n", e.what());
      vr::crash::report_fatal(e.what());
      return 101;  // the guard is released here and sends what is queued
    }
  }
  if (mode == "terminate") throw std::runtime_error("uncaught with " + token);
  if (mode == "thread") {
    auto t = vr::spawn_thread<int>(vr::default_spawner(), "worker", []() -> int {
      vr::fatal("invariant broken near " + std::string("vlmr_plantedSecret42"));
    });
    if (t.ok()) t->join();
    if (vr::crash::Client* c = vr::crash::current_client()) c->flush(vr::crash::kShutdownTimeout);
    return 0;
  }
  return 2;
}
