// The real program under Xvfb, driven by WebKitWebDriver: the window, the bridge,
// the command gate, the page's policy, resizing and a restart. The program is built
// with the small test front end of tests/fixtures/shell-page.
#include <sys/prctl.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>

#include <fstream>
#include <set>
#include <sstream>

#include "fixtures/fake_service.h"
#include "shell/window_fixture.h"
// Last: it brings Xlib's macros.
#include "shell/x_window.h"

namespace {

using vr::messages::Json;
using namespace vr::testing_support;

TEST_F(WindowTest, OpensTheTitledWindowAndAnswersCallsThroughTheGate) {
  start_program();
  auto rect = wd_->session_call("GET", "/window/rect");
  ASSERT_TRUE(rect) << wd_->last_error();
  EXPECT_EQ(rect->find("width")->as_f64(), 400);
  EXPECT_EQ(rect->find("height")->as_f64(), 440);
  EXPECT_EQ(json(*wd_->execute("return [location.href, innerWidth, innerHeight];")),
            R"(["app://localhost/index.html",400,440])");
  EXPECT_EQ(json(settle("plugin:window|title")), R"([true,"Velmoranth Recorder"])");
  EXPECT_EQ(json(*wd_->execute("return /^[0-9a-f-]{36}$/.test(crypto.randomUUID());")), "true");

  // Own commands reach the dispatcher; refusals reject with the bare string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("open_screen_recording_settings", {})", R"([true,null])"},
      {R"("set_window_alpha", {"target": 1, "durationMs": 2.5})",
       R"([false,"invalid args `durationMs` for command `set_window_alpha`: invalid type: floating point `2.5`, expected u64","string"])"},
      {R"("start_pill_drag", {"grabX": 1, "grabY": 2})",
       R"([false,"pill drag is only supported on macOS","string"])"},
      {R"("no_such_command", {})", R"([false,"Command no_such_command not found","string"])"},
      {R"("plugin:window|close", {})",
       R"([false,"Command plugin:window|close not allowed by ACL","string"])"},
      {R"("plugin:opener|open_path", {"path": "/"})",
       R"([false,"Command plugin:opener|open_path not allowed by ACL","string"])"},
      // The updater answers from its own thread; this build has no release key.
      {R"("plugin:updater|check", {})", R"([false,"updates are not configured for this build","string"])"},
      {R"("plugin:updater|download", {"rid": 1, "onEvent": {"__channel": 5}})",
       R"([false,"the update package could not be downloaded: unknown update resource","string"])"},
      {R"("plugin:opener|open_url", {"url": "file:///etc/passwd"})",
       R"([false,"Not allowed to open url file:///etc/passwd","string"])"},
      {R"("plugin:store|load", {"path": "../escape.json"})",
       R"([false,"store path must be a plain file name: ../escape.json","string"])"},
  };
  for (const auto& [call, want] : cases) {
    auto v = wd_->execute_async("vt.settle(" + call + ").then(done);");
    ASSERT_TRUE(v) << wd_->last_error();
    EXPECT_EQ(json(*v), want) << call;
  }

  // Events reach the page in the order they were emitted, interleaved with answers.
  auto events = wd_->execute_async(R"(
    const calls = [];
    for (let i = 0; i < 30; i++) calls.push(vt.invoke("plugin:event|emit", {event: "tick", payload: i}));
    Promise.all(calls).then(() => vt.invoke("main_thread_barrier")).then(
      () => done(vtEvents.filter(e => e.event === "tick").map(e => e.payload)));
  )");
  ASSERT_TRUE(events) << wd_->last_error();
  std::string want = "[";
  for (int i = 0; i < 30; ++i) want += (i ? "," : "") + std::to_string(i);
  EXPECT_EQ(json(*events), want + "]");

  auto shot = x_->window_png("Velmoranth Recorder");
  ASSERT_TRUE(shot);
  EXPECT_GT(shot->size(), 100u);
}

TEST_F(WindowTest, PolicyBlocksForeignRequestsAndNavigationAndForgedMessages) {
  start_program();
  // A fetch to a foreign origin is refused by the policy; a data: image loads.
  auto r = wd_->execute_async(R"(
    fetch("https://foreign.invalid/x").then(() => "loaded", () => "refused").then((fetched) => {
      const img = new Image();
      const seen = () => vtViolations.map((v) => v.directive + " " + v.blocked);
      img.onload = () => done([fetched, img.naturalWidth, seen()]);
      img.onerror = () => done([fetched, "error", seen()]);
      img.src = "data:image/gif;base64,R0lGODlhAQABAAAAACH5BAEKAAEALAAAAAABAAEAAAICTAEAOw==";
    });
  )");
  ASSERT_TRUE(r) << wd_->last_error();
  EXPECT_EQ(json(*r),
            R"(["refused",1,["connect-src https://foreign.invalid/x"]])");

  // A message posted without the bridge's token is dropped with one line.
  wd_->execute(R"(window.webkit.messageHandlers.vlIpc.postMessage(
      JSON.stringify({token: "guess", id: 1, message: {id: 1, cmd: "open_screen_recording_settings"}}));)");
  EXPECT_TRUE(wait_until([&] { return text_of(log_path()).find("dropped a message: message without a valid token") !=
                                      std::string::npos; }))
      << text_of(log_path());

  // Navigating the page away is refused and the page stays.
  wd_->execute("window.vtMarker = 42; location.href = 'https://example.invalid/elsewhere';");
  EXPECT_TRUE(wait_until([&] {
    return text_of(log_path()).find("refused navigation to https://example.invalid/elsewhere") != std::string::npos;
  })) << text_of(log_path());
  EXPECT_EQ(json(*wd_->execute("return [location.href, window.vtMarker];")), R"(["app://localhost/index.html",42])");
  // window.open makes no new web view.
  EXPECT_EQ(json(*wd_->execute("return window.open('app://localhost/index.html') === null;")), "true");
  // The page still answers.
  EXPECT_EQ(json(settle("open_screen_recording_settings")), R"([true,null])");
}

TEST_F(WindowTest, SetSizeGrowsAndShrinksTheFixedWindow) {
  start_program();
  for (int height : {600, 440}) {
    auto r = settle("plugin:window|set_size",
                    R"({"value": {"width": 400, "height": )" + std::to_string(height) + "}}");
    EXPECT_EQ(json(r), R"([true,null])");
    EXPECT_TRUE(wait_until([&] {
      auto v = wd_->execute("return innerHeight;");
      return v && v->as_f64() == height;
    })) << "height " << height;
    auto rect = wd_->session_call("GET", "/window/rect");
    ASSERT_TRUE(rect);
    EXPECT_EQ(rect->find("height")->as_f64(), height);
    EXPECT_EQ(rect->find("width")->as_f64(), 400);
  }
}

// Links to other sites open in the system browser (here a stand-in launcher that
// writes down its argument), never in the window.
class WindowOpenerTest : public WindowTest {
 protected:
  std::map<std::string, std::string> extra_env() const override {
    std::filesystem::create_directories(dir_ / "bin");
    const auto launcher = dir_ / "bin" / "xdg-open";
    write_text(launcher, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$(dirname \"$0\")/opened\"\n");
    std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    return {{"PATH", (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}};
  }
  std::string opened() const { return text_of(dir_ / "bin" / "opened"); }

  void click(const std::string& css) {
    auto el = wd_->session_call("POST", "/element", R"({"using":"css selector","value":)" + quoted(css) + "}");
    ASSERT_TRUE(el && el->is_object()) << wd_->last_error();
    const std::string id = el->members().front().second.as_string();
    ASSERT_TRUE(wd_->session_call("POST", "/element/" + id + "/click")) << wd_->last_error();
  }
};

TEST_F(WindowOpenerTest, OutsideLinksAndOpenUrlGoToTheSystemBrowserInScope) {
  start_program();
  EXPECT_EQ(json(settle("plugin:opener|open_url", R"({"url": "mailto:help@example.invalid"})")), "[true,null]");
  EXPECT_EQ(json(settle("plugin:opener|open_url", R"j({"url": "javascript:alert(1)"})j")),
            R"j([false,"Not allowed to open url javascript:alert(1)","string"])j");
  click("#outside-blank");
  click("#outside-plain");
  // Each launcher runs on its own, so they may finish in any order.
  const std::set<std::string> want = {"mailto:help@example.invalid", "https://example.invalid/help",
                                      "https://example.invalid/plain"};
  auto lines = [&] {
    std::set<std::string> got;
    std::istringstream in(opened());
    for (std::string line; std::getline(in, line);) got.insert(line);
    return got;
  };
  EXPECT_TRUE(wait_until([&] { return lines() == want; })) << opened() << "\n" << text_of(log_path());
  EXPECT_EQ(json(*wd_->execute("return location.href;")), R"("app://localhost/index.html")");
}

// Processes whose parent is this test (adopted as the nearest subreaper).
std::vector<pid_t> adopted_programs() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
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
    const std::string comm = line.substr(line.find('(') + 1, close - line.find('(') - 1);
    if (ppid == ::getpid() && comm.rfind("velmoranth", 0) == 0 && state != 'Z') out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

// The X windows that are mapped and override-redirect (popup menus) on `display`.
std::vector<std::string> viewable_popups(const std::string& display) {
  auto lines_of = [](const std::string& command) {
    std::vector<std::string> lines;
    std::istringstream out(command_output(command));
    for (std::string line; std::getline(out, line);) lines.push_back(line + "\n");
    return lines;
  };
  std::vector<std::string> popups;
  for (const auto& line : lines_of("xwininfo -display " + display + " -root -children 2>/dev/null")) {
    // Child lines start with the window's id; the header lines name the root and parent.
    const size_t at = line.find_first_not_of(' ');
    if (at == std::string::npos || line.compare(at, 2, "0x") != 0) continue;
    const std::string id = line.substr(at, line.find_first_of(" \n", at) - at);
    bool viewable = false, override_redirect = false;
    for (const auto& l : lines_of("xwininfo -display " + display + " -id " + id + " 2>/dev/null")) {
      viewable = viewable || l.find("Map State: IsViewable") != std::string::npos;
      override_redirect = override_redirect || l.find("Override Redirect State: yes") != std::string::npos;
    }
    if (viewable && override_redirect) popups.push_back(id);
  }
  return popups;
}

// A right click on the middle of the element that `css` selects, through the X server
// as the user's mouse gives it (WebDriver's own pointer actions never reach the
// window's context menu).
bool right_click(WebDriver& wd, const std::string& display, const std::string& css) {
  auto element = wd.session_call("POST", "/element", R"({"using":"css selector","value":")" + css + R"("})");
  if (!element || !element->is_object() || element->members().empty()) return false;
  const std::string id = element->members().front().second.as_string();
  auto rect = wd.session_call("GET", "/element/" + id + "/rect");
  if (!rect) return false;
  const int x = static_cast<int>(rect->find("x")->as_f64() + rect->find("width")->as_f64() / 2);
  const int y = static_cast<int>(rect->find("y")->as_f64() + rect->find("height")->as_f64() / 2);
  const std::string command = "DISPLAY=" + display + " xdotool search --sync --name '^Velmoranth Recorder$' " +
                              "mousemove --window %1 " + std::to_string(x) + " " + std::to_string(y) +
                              " click 3 >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// A desktop window, not a browser: its first paint follows the stored theme, the page
// gets no browser menu (a text field keeps its editing menu), the app data folder is
// private, and the store keeps to a folder of its own, having carried the settings
// of an older version over.
TEST_F(WindowTest, StartsInTheStoredThemeWithoutBrowserMenuAndKeepsTheStoreApart) {
  const auto app = dir_ / "data" / "com.velmoranth.recorder";
  std::filesystem::create_directories(app);
  ::chmod(app.c_str(), 0755);
  write_text(app / "session-defaults.json", R"({"themeMode":"dark"})");
  start_program();

  EXPECT_EQ(json(*wd_->execute("return window.vtRootClassAtStart;")), R"("dark")");
  struct stat st {};
  ASSERT_EQ(::stat(app.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto store = wd_->execute_async(R"(
    vt.invoke("plugin:store|load", {path: "session-defaults.json", options: {defaults: {}, autoSave: true}})
      .then((rid) => vt.invoke("plugin:store|get", {rid, key: "themeMode"}))
      .then((theme) => vt.invoke("plugin:store|load", {path: "credentials.json"})
        .then((rid) => vt.invoke("plugin:store|set", {rid, key: "token", value: "vlmr_planted"}))
        .then(() => done(theme)))
      .catch((e) => done(String(e)));
  )");
  ASSERT_TRUE(store) << wd_->last_error();
  EXPECT_EQ(json(*store), R"(["dark",true])");
  EXPECT_FALSE(std::filesystem::exists(app / "credentials.json"));
  EXPECT_FALSE(std::filesystem::exists(app / "session-defaults.json"));
  EXPECT_TRUE(std::filesystem::exists(app / "store" / "session-defaults.json"));

  // A right click on the page: by the time the main loop has answered a barrier
  // behind it, a menu would have been shown.
  ASSERT_TRUE(right_click(*wd_, x_->display(), "#status")) << wd_->last_error();
  ASSERT_TRUE(wd_->execute_async("vt.invoke('main_thread_barrier').then(() => done(true));"));
  EXPECT_TRUE(viewable_popups(x_->display()).empty());
  // In a text field the editing menu opens.
  ASSERT_TRUE(right_click(*wd_, x_->display(), "#field")) << wd_->last_error();
  EXPECT_TRUE(wait_until([&] { return !viewable_popups(x_->display()).empty(); })) << text_of(log_path());
}

TEST_F(WindowTest, LocalStorageAndTheStoreSurviveRestartApp) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  start_program();
  auto put = wd_->execute_async(R"(
    localStorage.setItem("velmoranth:test", "kept");
    vt.invoke("plugin:store|load", {path: "session-defaults.json", options: {defaults: {}, autoSave: true}})
      .then((rid) => vt.invoke("plugin:store|set", {rid, key: "themeMode", value: "dark"}))
      .then(() => done("stored"), (e) => done(e));
  )");
  ASSERT_TRUE(put) << wd_->last_error();
  EXPECT_EQ(json(*put), R"("stored")");

  // restart_app: a new instance starts, this one ends, and no answer comes.
  wd_->execute("vt.invoke('restart_app').then(() => {}, () => {});");
  std::vector<pid_t> successors;
  ASSERT_TRUE(wait_until([&] {
    successors = adopted_programs();
    return !successors.empty();
  })) << text_of(log_path());
  for (pid_t pid : successors) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  wd_->end_session();

  // A new run reads both values back.
  start_program();
  auto got = wd_->execute_async(R"(
    vt.invoke("plugin:store|load", {path: "session-defaults.json", options: {defaults: {}, autoSave: true}})
      .then((rid) => vt.invoke("plugin:store|get", {rid, key: "themeMode"}))
      .then((stored) => done([localStorage.getItem("velmoranth:test"), stored]), (e) => done(e));
  )");
  ASSERT_TRUE(got) << wd_->last_error();
  EXPECT_EQ(json(*got), R"(["kept",["dark",true]])");
}

// With nothing recording, the window's close button ends the program at once.
TEST_F(WindowTest, ClosingTheWindowWithNothingRecordingEndsTheProgram) {
  start_program();
  const pid_t program = program_pid(driver_.pid());
  ASSERT_GT(program, 0);
  ASSERT_TRUE(close_program_window(x_->display(), program));
  EXPECT_TRUE(wait_until([&] { return !alive(program); })) << text_of(log_path());
  EXPECT_EQ(text_of(log_path()).find("window closed during a recording"), std::string::npos);
}

// What the page wrote to its storage just before the close button was pressed is
// there at the next start (the page keeps state there that must outlive the process,
// such as a system-audio cleanup record).
TEST_F(WindowTest, LocalStorageWrittenJustBeforeTheCloseButtonSurvives) {
  start_program();
  wd_->execute("localStorage.setItem('velmoranth:test', 'kept');");
  const pid_t program = program_pid(driver_.pid());
  ASSERT_GT(program, 0);
  ASSERT_TRUE(close_program_window(x_->display(), program));
  ASSERT_TRUE(wait_until([&] { return !alive(program); })) << text_of(log_path());
  wd_->end_session();

  start_program();
  auto got = wd_->execute("return localStorage.getItem('velmoranth:test');");
  ASSERT_TRUE(got) << wd_->last_error();
  EXPECT_EQ(vr::messages::to_json(*got), R"("kept")");
}

// The program against the stand-in service, signed in with a token it accepts.
class WindowServiceTest : public WindowTest {
 protected:
  std::map<std::string, std::string> extra_env() const override {
    return {{"VELMORANTH_API_URL", service_.base_url()}};
  }
  void sign_in() {
    service_.accept_token("vlmr_windowtest0");
    const auto app = dir_ / "data" / "com.velmoranth.recorder";
    std::filesystem::create_directories(app);
    write_text(app / "credentials.json",
               R"({"token":"vlmr_windowtest0","user":{"id":"u-1","name":"Ada","email":"ada@example.com"}})");
  }
  FakeService service_;
};

// What the service answers reaches the page as text, whatever bytes it is made of: a
// body that is not UTF-8 still settles the call (its bad bytes as U+FFFD), and the
// messages handed over with it are not lost.
TEST_F(WindowServiceTest, AServiceErrorBodyThatIsNotUtf8StillAnswersThePage) {
  sign_in();
  start_program();
  struct Case {
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no such language", R"([false,"Session creation failed (HTTP 400 Bad Request): no such language","string"])"},
      {"bad \xff\xfe byte",
       "[false,\"Session creation failed (HTTP 400 Bad Request): bad \xEF\xBF\xBD\xEF\xBF\xBD byte\",\"string\"]"},
  };
  for (const auto& c : cases) {
    service_.script(FakeService::Endpoint::kSessions, {FakeService::Reply{400, c.body}});
    // An unanswered call shows as "unanswered" long after an answer would have come.
    auto v = wd_->execute_async(R"(
      const call = vt.settle("create_session", {sessionId: "s-1", startedAt: "2026-01-01T00:00:00Z",
        tabR2Key: "k/tab", targetLanguage: "es", participatingStreams: ["tab"], tabDurationSecs: 10,
        tabBytes: 1000});
      Promise.race([call, new Promise((r) => setTimeout(() => r("unanswered"), 20000))]).then(done);
    )");
    ASSERT_TRUE(v) << wd_->last_error();
    EXPECT_EQ(json(*v), c.want) << c.body << "\n" << text_of(log_path());
  }
  EXPECT_EQ(service_.count(FakeService::Endpoint::kSessions), cases.size());
}

}  // namespace
