#pragma once
// A test fixture around the real program: a private Xvfb and WebKitWebDriver per
// test, the program started through a WebDriver session, and the page's invoke.
#include <map>
#include <memory>
#include <string>

#include "shell/window_harness.h"

namespace vr::testing_support {

inline std::string text_of(const std::filesystem::path& p) { return read_text(p); }

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    x_ = std::make_unique<Xvfb>(dir_ / "xvfb.log");
    ASSERT_FALSE(x_->display().empty()) << text_of(dir_ / "xvfb.log");
    std::filesystem::create_directories(dir_ / "home");
    port_ = free_loopback_port();
    // No session bus: a desktop portal that cannot start would stall the web view.
    std::map<std::string, std::string> env = {{"DISPLAY", x_->display()},
                                              {"HOME", (dir_ / "home").string()},
                                              {"XDG_DATA_HOME", (dir_ / "data").string()},
                                              {"XDG_CACHE_HOME", (dir_ / "cache").string()},
                                              {"XDG_RUNTIME_DIR", ""},
                                              {"DBUS_SESSION_BUS_ADDRESS", ""},
                                              {"TMPDIR", dir_.path().string()}};
    for (const auto& [k, v] : extra_env()) env[k] = v;
    driver_ = Child({"WebKitWebDriver", "--port=" + std::to_string(port_)}, env, log_path());
    wd_ = std::make_unique<WebDriver>(port_);
    ASSERT_TRUE(wait_until([&] { return wd_->ready(); })) << text_of(log_path());
  }
  void TearDown() override {
    if (wd_) wd_->end_session();
    driver_.stop();
  }

  // Variables the program gets besides the private folders.
  virtual std::map<std::string, std::string> extra_env() const { return {}; }

  std::filesystem::path log_path() const { return dir_ / "program.log"; }

  void start_program() {
    ASSERT_TRUE(wd_->new_session(VR_TEST_PROGRAM)) << wd_->last_error() << "\n" << text_of(log_path());
    ASSERT_TRUE(wait_until([&] {
      auto v = wd_->execute("return document.readyState === 'complete' && typeof window.vt === 'object';");
      return v && v->is_bool() && v->as_bool();
    })) << text_of(log_path());
  }

  // The page's invoke of `cmd`, settled: [true, value] or [false, error, its type].
  Json settle(const std::string& cmd, const std::string& args_json = "{}") {
    auto v = wd_->execute_async("vt.settle(" + quoted(cmd) + ", " + args_json + ").then(done);");
    EXPECT_TRUE(v.has_value()) << wd_->last_error();
    return v ? *v : Json();
  }
  static std::string quoted(const std::string& s) {
    std::string out;
    vr::messages::append_json_string(out, s);
    return out;
  }
  static std::string json(const Json& v) { return vr::messages::to_json(v); }

  TempFolder dir_;
  std::unique_ptr<Xvfb> x_;
  int port_ = 0;
  Child driver_;
  std::unique_ptr<WebDriver> wd_;
};

}  // namespace vr::testing_support
