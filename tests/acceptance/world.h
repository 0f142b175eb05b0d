#pragma once
// Everything around the real program that the acceptance suite and the soak need,
// each part private to one run and stopped when the run ends:
// - a PulseAudio server (tests/pulse/pulse-server.sh): the null sink "vr_speakers" is
//   the default output (the tutor's side), the virtual microphone "vr_virtual_mic" is
//   the default input and hears whatever is played into "vr_mic_feed";
// - a D-Bus session of its own (no activatable services, so no desktop portal can
//   stall the web view) with an unlocked gnome-keyring as the secret store;
// - the fake service, reached through VELMORANTH_API_URL;
// - desktop settings (mimeapps.list in XDG_CONFIG_HOME) that make xdg-open hand web
//   addresses to the fake browser, which follows redirects and logs the final page;
// - Xvfb and WebKitWebDriver, which start build/bin/velmoranth-recorder --automation.
// The page is driven through WebDriver like a person would: clicks, typing, reading
// what is shown, and a screenshot of each view.
#include <sodium.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/fake_service.h"
#include "shell/window_harness.h"

namespace vr::acceptance {

using messages::Json;
using testing_support::Child;
using testing_support::read_text;
using testing_support::wait_until;
using testing_support::write_text;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Wall-clock milliseconds (CLOCK_REALTIME), the clock that file birth times use.
inline double wall_ms() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Runs a program to its end (no shell); its exit status. Output goes to `log`.
inline int run_program(const std::vector<std::string>& argv, const fs::path& log,
                       const std::map<std::string, std::string>& env = {}) {
  Child child(argv, env, log);
  return child.wait();
}

inline std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[sizeof digest * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// A recording file as it was on disk at one moment.
struct FileSnapshot {
  fs::path path;
  std::string bytes;
  std::string sha256;
  double birth_ms = 0;  // creation time (statx), wall-clock milliseconds
};

inline std::optional<FileSnapshot> snapshot(const fs::path& path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &stx) != 0) return std::nullopt;
  FileSnapshot s;
  s.path = path;
  s.bytes = read_text(path);
  s.sha256 = sha256_hex(s.bytes);
  if (stx.stx_mask & STATX_BTIME) s.birth_ms = stx.stx_btime.tv_sec * 1e3 + stx.stx_btime.tv_nsec / 1e6;
  return s;
}

// The private PulseAudio server.
class SoundServer {
 public:
  SoundServer(fs::path state, fs::path log) : state_(std::move(state)), log_(std::move(log)) {
    if (run_program({"bash", VR_PULSE_SCRIPT, "start", state_.string()}, log_) != 0) return;
    const std::string env = read_text(state_ / "env");
    const std::string key = "PULSE_SERVER=";
    const auto at = env.find(key);
    if (at == std::string::npos) return;
    server_ = env.substr(at + key.size(), env.find('\n', at) - at - key.size());
  }
  ~SoundServer() {
    if (!server_.empty()) run_program({"bash", VR_PULSE_SCRIPT, "stop", state_.string()}, log_);
  }
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  bool ok() const { return !server_.empty(); }
  const std::string& address() const { return server_; }

  // Plays a sound file into a sink; the returned child ends when it has been played.
  Child play(const std::string& sink, const fs::path& file) const {
    return Child({"paplay", "--device=" + sink, file.string()}, {{"PULSE_SERVER", server_}}, log_);
  }
  // pactl against this server; its standard output, or nothing when it failed.
  std::optional<std::string> pactl(const std::vector<std::string>& args) const {
    const fs::path out = state_.parent_path() / "pactl.out";
    std::vector<std::string> argv = {"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    fs::remove(out);
    if (run_program(argv, out, {{"PULSE_SERVER", server_}}) != 0) return std::nullopt;
    std::string text = read_text(out);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

 private:
  fs::path state_;
  fs::path log_;
  std::string server_;
};

// Records a device of the sound server (a sink's monitor, the virtual microphone) as
// 48 kHz mono f32 and keeps when its data arrived, so that a sound found in it can be
// dated: the moment the server played or heard it.
class Listener {
 public:
  Listener(const std::string& server, const std::string& device, fs::path file)
      : file_(std::move(file)),
        child_({"parec", "--device=" + device, "--latency-msec=10", "--format=float32le", "--rate=48000",
                "--channels=1", "--raw", "--record"},
               {{"PULSE_SERVER", server}}, file_) {
    watcher_ = std::thread([this] {
      while (!stop_) {
        std::error_code ec;
        const auto bytes = fs::file_size(file_, ec);
        const double now = wall_ms();
        if (!ec && bytes > 0) {
          const double offset = now - static_cast<double>(bytes / sizeof(float)) * 1000.0 / 48000;
          std::lock_guard<std::mutex> l(mu_);
          // Data can arrive late, never before it was played: the earliest offset
          // is the closest to the truth.
          if (offset < offset_) offset_ = offset;
        }
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~Listener() { finish(); }
  // Stops recording; the samples heard.
  std::vector<float> finish() {
    if (watcher_.joinable()) {
      stop_ = true;
      watcher_.join();
      child_.stop();
    }
    const std::string bytes = read_text(file_);
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
  }
  // The wall-clock time at which sample `ms` (milliseconds from the first) was heard.
  double wall_at(double ms) const {
    std::lock_guard<std::mutex> l(mu_);
    return offset_ + ms;
  }

 private:
  fs::path file_;
  Child child_;
  std::thread watcher_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  double offset_ = 1e300;
};

// A D-Bus session bus with an unlocked gnome-keyring on it (password "test").
class SecretStore {
 public:
  SecretStore(const fs::path& dir, const std::map<std::string, std::string>& user_env) {
    fs::create_directories(dir);
    const fs::path socket = dir / "bus";
    const fs::path config = dir / "bus.conf";
    // A session bus with no service folders: nothing can be activated on it.
    write_text(config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                       " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                       "<busconfig><type>session</type><listen>unix:path=" + socket.string() +
                           "</listen><auth>EXTERNAL</auth>"
                           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    bus_ = Child({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile"}, {}, dir / "bus.log");
    if (!wait_until([&] { return fs::exists(socket); }, 10s)) return;
    address_ = "unix:path=" + socket.string();
    std::map<std::string, std::string> env = user_env;
    env["DBUS_SESSION_BUS_ADDRESS"] = address_;
    keyring_ = Child({"sh", "-c", "printf test | exec gnome-keyring-daemon --foreground --unlock --components=secrets"},
                     env, dir / "keyring.log");
    const fs::path answer = dir / "owner.out";
    ready_ = wait_until(
        [&] {
          fs::remove(answer);
          run_program({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                       "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
                      answer, {{"DBUS_SESSION_BUS_ADDRESS", address_}});
          return read_text(answer).find("boolean true") != std::string::npos;
        },
        20s);
  }
  ~SecretStore() {
    keyring_.stop();
    bus_.stop();
  }
  bool ok() const { return ready_; }
  const std::string& address() const { return address_; }

 private:
  Child bus_;
  Child keyring_;
  std::string address_;
  bool ready_ = false;
};

// The program in its window and everything around it. `name` names the folder of
// the run's screenshots (under $VR_ACCEPTANCE_OUTPUT, else the run's own folder).
// `temp` and `data`, when given, are the program's temporary folder ($TMPDIR, where it
// writes its recordings) and its user's data folder ($XDG_DATA_HOME: the credentials,
// the page's storage, the keyring) in place of the run's own folders.
class World {
 public:
  explicit World(const std::string& name, fs::path temp = {}, fs::path data = {})
      : temp_(temp.empty() ? dir_.path() : std::move(temp)), data_(data.empty() ? dir_ / "data" : std::move(data)) {
    const char* out = std::getenv("VR_ACCEPTANCE_OUTPUT");
    shots_ = out != nullptr && *out != '\0' ? fs::path(out) / name : dir_.path() / "shots";
    fs::remove_all(shots_);
    fs::create_directories(shots_);
    for (const char* sub : {"home", "cache", "config", "run"}) fs::create_directories(dir_ / sub);
    fs::create_directories(data_ / "applications");
    fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);

    sound_ = std::make_unique<SoundServer>(dir_ / "pulse", dir_ / "pulse.log");
    if (!sound_->ok()) {
      fail("no sound server: " + read_text(dir_ / "pulse.log"));
      return;
    }

    std::map<std::string, std::string> user = {{"HOME", (dir_ / "home").string()},
                                               {"XDG_DATA_HOME", data_.string()},
                                               {"XDG_CACHE_HOME", (dir_ / "cache").string()},
                                               {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                                               {"XDG_RUNTIME_DIR", (dir_ / "run").string()}};
    secrets_ = std::make_unique<SecretStore>(dir_ / "dbus", user);
    if (!secrets_->ok()) {
      fail("no secret store: " + read_text(dir_ / "dbus" / "keyring.log"));
      return;
    }

    // The desktop's choice of web browser: the fake one.
    write_text(dir_ / "config" / "mimeapps.list",
               "[Default Applications]\nx-scheme-handler/http=velmoranth-test-browser.desktop\n"
               "x-scheme-handler/https=velmoranth-test-browser.desktop\n");
    write_text(data_ / "applications" / "velmoranth-test-browser.desktop",
               std::string("[Desktop Entry]\nType=Application\nName=Test browser\nExec=") + VR_FAKE_BROWSER_PATH +
                   " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");

    service_ = std::make_unique<testing_support::FakeService>();

    x_ = std::make_unique<testing_support::Xvfb>(dir_ / "xvfb.log");
    if (x_->display().empty()) {
      fail("no X server: " + read_text(dir_ / "xvfb.log"));
      return;
    }

    std::map<std::string, std::string> env = user;
    env["DISPLAY"] = x_->display();
    env["TMPDIR"] = temp_.string();
    env["DBUS_SESSION_BUS_ADDRESS"] = secrets_->address();
    env["PULSE_SERVER"] = sound_->address();
    env["VELMORANTH_API_URL"] = service_->base_url();
    env["VR_FAKE_BROWSER_LOG"] = browser_log().string();
    env["NO_AT_BRIDGE"] = "1";
    // Nothing of the desktop this runs in reaches the program.
    for (const char* name : {"BROWSER", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "PULSE_RUNTIME_PATH",
                             "PULSE_COOKIE", "XDG_CONFIG_DIRS", "WAYLAND_DISPLAY"})
      env[name] = "";
    env_ = env;
    const int port = testing_support::free_loopback_port();
    driver_ = Child({"WebKitWebDriver", "--port=" + std::to_string(port)}, env, program_log());
    wd_ = std::make_unique<testing_support::WebDriver>(port);
    if (!wait_until([&] { return wd_->ready(); })) {
      fail("no WebDriver: " + read_text(program_log()));
      return;
    }
    ready_ = true;
  }
  ~World() {
    if (wd_) wd_->end_session();
    driver_.stop();
    if (other_wd_) other_wd_->end_session();
    other_driver_.stop();
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  bool ready() const { return ready_; }
  const std::string& problem() const { return problem_; }

  const fs::path& dir() const { return dir_.path(); }
  fs::path program_log() const { return dir_ / "program.log"; }
  fs::path browser_log() const { return dir_ / "browser.log"; }
  const fs::path& shots() const { return shots_; }
  SoundServer& sound() { return *sound_; }
  testing_support::FakeService& service() { return *service_; }
  testing_support::WebDriver& driver() { return *wd_; }

  // The program's recordings: system audio directly in its temporary folder, the
  // microphone in its "velmoranth-recordings" folder.
  std::vector<fs::path> tab_files() const { return files_in(temp_, "-tab.webm"); }
  std::vector<fs::path> mic_files() const { return files_in(temp_ / "velmoranth-recordings", ".webm"); }

  // Starts the program and waits until its page shows a screen. VR_SOAK_PROGRAM, when
  // set, names another build of the program (the soak compares two builds with it).
  bool start_program() {
    const char* other = std::getenv("VR_SOAK_PROGRAM");
    if (!wd_->new_session(other != nullptr && *other != '\0' ? other : VR_PROGRAM)) {
      problem_ = "no session: " + wd_->last_error() + "\n" + read_text(program_log());
      return false;
    }
    return wait_for(".sign-in-btn, .setup-view, .session-view", 30s);
  }
  pid_t program_pid() const { return testing_support::program_pid(driver_.pid()); }
  const std::string& display() const { return x_->display(); }
  // SIGKILL to the program; its WebDriver session ends with it.
  bool kill_program() {
    const pid_t pid = program_pid();
    if (pid <= 0 || ::kill(pid, SIGKILL) != 0) return false;
    const bool gone = wait_until([&] { return program_pid() != pid; });
    wd_->end_session();
    return gone;
  }

  // A second start of the program beside the first, by the same user with the same
  // desktop, driven by a WebDriver of its own (its output goes to "program-2.log").
  // `use_other()` turns every helper below to the other instance and back.
  bool start_second_program() {
    const int port = testing_support::free_loopback_port();
    other_driver_ = Child({"WebKitWebDriver", "--port=" + std::to_string(port)}, env_, dir_ / "program-2.log");
    other_wd_ = std::make_unique<testing_support::WebDriver>(port);
    if (!wait_until([&] { return other_wd_->ready(); })) {
      problem_ = "no second WebDriver: " + read_text(dir_ / "program-2.log");
      return false;
    }
    use_other();
    const bool started = start_program();
    use_other();
    return started;
  }
  void use_other() {
    std::swap(wd_, other_wd_);
    std::swap(driver_, other_driver_);
  }

  // --- The page, as a person sees and uses it.
  std::optional<Json> js(const std::string& body) { return wd_->execute(body); }
  bool exists(const std::string& css) {
    auto v = js("return document.querySelector(" + quoted(css) + ") !== null;");
    return v && v->is_bool() && v->as_bool();
  }
  bool wait_for(const std::string& css, std::chrono::milliseconds limit = 20s) {
    return wait_until([&] { return exists(css); }, limit);
  }
  // The shown text of the first match, or nothing.
  std::optional<std::string> text(const std::string& css) {
    auto v = js("const e = document.querySelector(" + quoted(css) + "); return e ? e.innerText : null;");
    if (!v || !v->is_string()) return std::nullopt;
    return v->as_string();
  }
  std::vector<std::string> texts(const std::string& css) {
    std::vector<std::string> out;
    auto v = js("return [...document.querySelectorAll(" + quoted(css) + ")].map((e) => e.innerText);");
    if (v && v->is_array())
      for (const auto& item : v->items()) out.push_back(item.as_string());
    return out;
  }
  // A WebDriver click on the first element that `using` ("css selector" or "xpath")
  // finds, retried while the element is missing or covered (views fade in).
  bool click(const std::string& selector, const std::string& using_ = "css selector") {
    return wait_until([&] {
      auto el = wd_->session_call("POST", "/element",
                                  R"({"using":)" + quoted(using_) + R"(,"value":)" + quoted(selector) + "}");
      if (!el || !el->is_object() || el->members().empty()) return false;
      const std::string id = el->members().front().second.as_string();
      return wd_->session_call("POST", "/element/" + id + "/click").has_value();
    });
  }
  bool click_text(const std::string& text) {
    return click("//*[(self::button or @role='option') and contains(normalize-space(.), " + quoted_xpath(text) + ")]",
                 "xpath");
  }
  bool type(const std::string& css, const std::string& text) {
    auto el = wd_->session_call("POST", "/element", R"({"using":"css selector","value":)" + quoted(css) + "}");
    if (!el || !el->is_object() || el->members().empty()) return false;
    const std::string id = el->members().front().second.as_string();
    return wd_->session_call("POST", "/element/" + id + "/value", R"({"text":)" + quoted(text) + "}").has_value();
  }
  // Waits until no transition or finite animation of the page is running (views
  // fade and move into place).
  bool settle(std::chrono::milliseconds limit = 5s) {
    return wait_until(
        [&] {
          auto v = js("return document.getAnimations().every((a) => a.playState !== 'running' || "
                      "a.effect.getComputedTiming().iterations === Infinity);");
          return v && v->is_bool() && v->as_bool();
        },
        limit);
  }
  // Saves the window, once it has settled, as "NN-name.png" in the run's screenshot
  // folder.
  bool shot(const std::string& name, std::chrono::milliseconds settle_limit = 5s) {
    settle(settle_limit);
    // Two frames, so that what the page holds has been painted.
    wd_->execute_async("requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    auto png = x_->window_png("Velmoranth Recorder");
    if (!png) return false;
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%02d-", ++shot_count_);
    write_text(shots_ / (prefix + name + ".png"), *png);
    return true;
  }

  static std::string quoted(const std::string& s) {
    std::string out;
    messages::append_json_string(out, s);
    return out;
  }

 private:
  static std::string quoted_xpath(const std::string& s) { return "'" + s + "'"; }
  static std::vector<fs::path> files_in(const fs::path& dir, const std::string& suffix) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      const std::string name = e.path().filename().string();
      if (e.is_regular_file() && name.size() > suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  void fail(std::string why) { problem_ = std::move(why); }

  testing_support::TempFolder dir_;
  fs::path temp_;
  fs::path data_;
  fs::path shots_;
  int shot_count_ = 0;
  std::unique_ptr<SoundServer> sound_;
  std::unique_ptr<SecretStore> secrets_;
  std::unique_ptr<testing_support::FakeService> service_;
  std::unique_ptr<testing_support::Xvfb> x_;
  Child driver_;
  std::unique_ptr<testing_support::WebDriver> wd_;
  std::map<std::string, std::string> env_;
  Child other_driver_;
  std::unique_ptr<testing_support::WebDriver> other_wd_;
  bool ready_ = false;
  std::string problem_;
};

}  // namespace vr::acceptance
