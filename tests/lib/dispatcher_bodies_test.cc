/*
 * Runs the bodies that list and select microphones and open sound settings, first directly against
 * fakes and then through a Dispatcher, and starts real child processes for the PATH launcher and
 * the URL opener. A fake audio host supplies the devices and counts enumerations, a checked
 * selection reaches MicSelection through a callback, and FakeSettingsSystem says which programs
 * are installed and records the launches. Answers are compared as exact text: JSON on success, the
 * message on failure. The tests with real processes write scripts into temporary directories, and
 * one of them changes environment variables of the whole test process while it runs.
 */
#include "lib/dispatcher_bodies.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <chrono>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/fake_audio.h"
#include "lib/dispatcher_test_support.h"
#include "messages/json.h"
#include "mic/describe_device.h"

namespace vr::lib {

using mic::describe_input_device;
namespace {

using namespace testing_support;
using audio::fake::FakeAudioHost;
using audio::fake::FakeDeviceSpec;
using audio::fake::FakeInputDevice;

// Where the bodies store a checked selection (the controller in the program).
class MicSelection {
 public:
  // An empty optional clears the selection, which is a different outcome from this not being
  // called at all.
  void select_device(std::optional<std::string> id) { selected_ = std::move(id); }
  std::optional<std::string> selected() const { return selected_; }

 private:
  std::optional<std::string> selected_;
};

// A device whose id and name read as given; a null one cannot be read.
FakeDeviceSpec spec(const char* id, const char* name) {
  FakeDeviceSpec s;
  // A null pointer and an empty string differ here: null makes the read fail, while "" is an id
  // that reads successfully and happens to be empty.
  if (id) {
    s.id = id;
  } else {
    s.id_error = "no id";
  }
  if (name) {
    s.name = name;
  } else {
    s.name_error = "no name";
  }
  return s;
}

// For the callers that need a device object; the host's device list takes the bare spec instead.
std::shared_ptr<FakeInputDevice> device(const char* id, const char* name) {
  return std::make_shared<FakeInputDevice>(spec(id, name));
}

// The last line sets the boundary: an id that reads as "" is still used, so only a failed read
// moves on to the name.
TEST(DescribeInputDeviceTest, IdThenNameThenUnknown) {
  EXPECT_EQ(describe_input_device(*device("alsa_input.usb", "USB Mic")), "alsa_input.usb");
  EXPECT_EQ(describe_input_device(*device(nullptr, "USB Mic")), "USB Mic");
  EXPECT_EQ(describe_input_device(*device(nullptr, nullptr)), "Unknown");
  EXPECT_EQ(describe_input_device(*device("", "USB Mic")), "");
}

TEST(ListMicDevicesTest, Table) {
  struct Case {
    const char* label;
    // Built as a device object of its own, apart from the list, so a mark in the answer has to
    // come from comparing ids. In the first case the default is called "other name" and still
    // marks b.
    std::optional<FakeDeviceSpec> default_device;
    std::vector<FakeDeviceSpec> devices;
    std::optional<std::string> enumeration_error;
    bool ok;
    std::string text;
  };
  const FakeDeviceSpec a = spec("a", "Mic A");
  const FakeDeviceSpec b = spec("b", "Mic B");
  const std::vector<Case> cases = {
      {"default marked", spec("b", "other name"), {a, b}, std::nullopt, true,
       R"([{"id":"a","name":"Mic A","is_default":false},{"id":"b","name":"Mic B","is_default":true}])"},
      {"no default", std::nullopt, {a, b}, std::nullopt, true,
       R"([{"id":"a","name":"Mic A","is_default":false},{"id":"b","name":"Mic B","is_default":false}])"},
      {"no devices", a, {}, std::nullopt, true, "[]"},
      {"unreadable id and name",
       spec(nullptr, "Named"),
       {spec(nullptr, "Named"), spec(nullptr, nullptr), spec("x\"y", nullptr)},
       std::nullopt,
       true,
       R"([{"id":"Named","name":"Named","is_default":true},{"id":"Unknown","name":"Unknown","is_default":false},)"
       R"({"id":"x\"y","name":"Unknown","is_default":false}])"},
      {"default compared byte for byte", spec("A", "Mic"), {a}, std::nullopt, true,
       R"([{"id":"a","name":"Mic A","is_default":false}])"},
      {"enumeration fails", a, {a}, "server gone", false, "Failed to enumerate input devices: server gone"},
  };
  for (const auto& c : cases) {
    FakeAudioHost host;
    // Without this call the host has no default, which is how the "no default" case gets false for
    // both devices.
    if (c.default_device) host.set_default(std::make_shared<FakeInputDevice>(*c.default_device));
    for (const auto& d : c.devices) host.add_device(d);
    host.fail_enumeration(c.enumeration_error);
    Answer r = list_mic_devices(host);
    ASSERT_EQ(r.ok(), c.ok) << c.label;
    // One column serves both outcomes, the JSON on success and the error text on failure; the
    // check on ok above keeps one from passing for the other.
    EXPECT_EQ(r.ok() ? *r : r.error(), c.text) << c.label;
  }
}

// Each case fixes three results together: the answer, the stored selection and the number of
// enumerations. The empty id shows why: its host would fail with "server gone", yet the answer is
// null with 0 enumerations, so clearing works while the audio server is down.
TEST(SelectMicDeviceTest, Table) {
  struct Case {
    const char* label;
    std::vector<FakeDeviceSpec> devices;
    std::optional<std::string> enumeration_error;
    std::string requested;
    std::optional<std::string> answer_error;
    std::optional<std::string> selection_after;  // starting from "old"
    int enumerations;
  };
  const std::vector<Case> cases = {
      {"match by id", {spec("a", "A"), spec("b", "B")}, std::nullopt, "b", std::nullopt, "b", 1},
      {"match by name when the id is unreadable", {spec(nullptr, "Mic")}, std::nullopt, "Mic", std::nullopt,
       "Mic", 1},
      {"empty clears without enumerating, even with no devices", {}, "server gone", "", std::nullopt,
       std::nullopt, 0},
      {"unknown id keeps the old selection", {spec("a", "A")}, std::nullopt, "zz",
       "Invalid device ID: 'zz' not found in available input devices", "old", 1},
      {"letter case counts", {spec("a", "A")}, std::nullopt, "A",
       "Invalid device ID: 'A' not found in available input devices", "old", 1},
      {"enumeration fails", {}, "server gone", "a", "Failed to enumerate input devices: server gone", "old", 1},
  };
  for (const auto& c : cases) {
    FakeAudioHost host;
    for (const auto& d : c.devices) host.add_device(d);
    host.fail_enumeration(c.enumeration_error);
    MicSelection selection;
    // Starting from a value makes the outcomes distinct: "old" means the callback did not run, an
    // empty optional means it cleared the selection.
    selection.select_device("old");
    Answer r = select_mic_device(host, [&](std::optional<std::string> id) { selection.select_device(id); },
                                 c.requested);
    if (c.answer_error) {
      ASSERT_FALSE(r.ok()) << c.label;
      EXPECT_EQ(r.error(), *c.answer_error) << c.label;
    } else {
      ASSERT_TRUE(r.ok()) << c.label;
      EXPECT_EQ(*r, "null") << c.label;
    }
    EXPECT_EQ(selection.selected(), c.selection_after) << c.label;
    EXPECT_EQ(host.enumerations(), c.enumerations) << c.label;
  }
}

// A system with some settings programs installed, each answering as scripted.
struct FakeSettingsSystem {
  std::string desktop;
  std::map<std::string, std::optional<std::string>> installed;  // program -> its failure, if any
  std::vector<std::vector<std::string>> launched;

  // The three functions keep a pointer to this object, so it has to outlive the launcher and must
  // not be moved while one is in use.
  SoundSettingsLauncher launcher() {
    return SoundSettingsLauncher{
        [this] { return desktop; },
        [this](const std::string& program) { return installed.count(program) > 0; },
        [this](const std::vector<std::string>& argv) -> Status {
          // Recorded before the outcome is looked up, so a failed attempt appears in the list too;
          // the fallback cases depend on that.
          launched.push_back(argv);
          // at() throws for a program that is not in the map, so launching something reported as
          // not installed cannot pass unnoticed.
          if (const auto& failure = installed.at(argv.front())) return err(*failure);
          return {};
        },
    };
  }
};

using Argv = std::vector<std::string>;

// The desktop is a colon-separated list whose entries count in order: "Budgie:GNOME" puts Budgie's
// program first, GNOME's second and pavucontrol third. Letter case is as the cases give it, for
// example "x-cinnamon".
TEST(OpenSettingsTest, CandidatesPutTheDesktopsOwnSettingsFirstThenTheMixersThenTheRest) {
  struct Case {
    std::string desktop;
    std::vector<Argv> first;  // the leading candidates, in order
  };
  const std::vector<Case> cases = {
      {"GNOME", {{"gnome-control-center", "sound"}, {"pavucontrol"}, {"pavucontrol-qt"}}},
      {"ubuntu:GNOME", {{"gnome-control-center", "sound"}, {"pavucontrol"}}},
      {"KDE", {{"systemsettings", "kcm_pulseaudio"}, {"systemsettings5", "kcm_pulseaudio"}, {"pavucontrol"}}},
      {"x-cinnamon", {{"cinnamon-settings", "sound"}, {"pavucontrol"}}},
      {"MATE", {{"mate-volume-control"}, {"pavucontrol"}}},
      {"LXQt", {{"pavucontrol-qt"}, {"pavucontrol"}, {"gnome-control-center", "sound"}}},
      {"XFCE", {{"pavucontrol"}, {"pavucontrol-qt"}, {"gnome-control-center", "sound"}}},
      {"", {{"pavucontrol"}, {"pavucontrol-qt"}, {"gnome-control-center", "sound"}}},
      {"Budgie:GNOME", {{"budgie-control-center", "sound"}, {"gnome-control-center", "sound"}, {"pavucontrol"}}},
  };
  for (const auto& c : cases) {
    const auto all = sound_settings_candidates(c.desktop);
    // The range below takes c.first.size() elements from the start, so the list has to be at least
    // that long.
    ASSERT_GE(all.size(), c.first.size()) << c.desktop;
    EXPECT_EQ(std::vector<Argv>(all.begin(), all.begin() + static_cast<long>(c.first.size())), c.first) << c.desktop;
    // Every known program once, whatever the desktop.
    EXPECT_EQ(all.size(), sound_settings_candidates("").size()) << c.desktop;
  }
}

// Failed programs are passed over until one starts. If none does, the first failure is reported:
// with status 1 from gnome-control-center and signal 11 from pavucontrol, the text names status 1,
// the desktop's own program.
TEST(OpenSettingsTest, OpensTheFirstInstalledSettingsAndReportsAFailureWithTheLaunchersText) {
  using Installed = std::map<std::string, std::optional<std::string>>;
  struct Case {
    std::string label;
    std::string desktop;
    Installed installed;
    std::vector<Argv> launched;
    std::string expected;  // "null" or the error text
  };
  // Empty, which in the installed map means that the program starts without a failure.
  const std::optional<std::string> ok;
  const std::vector<Case> cases = {
      {"the desktop's own", "GNOME", {{"gnome-control-center", ok}, {"pavucontrol", ok}},
       {{"gnome-control-center", "sound"}}, "null"},
      {"a mixer where the desktop has none", "XFCE", {{"gnome-control-center", ok}, {"pavucontrol", ok}},
       {{"pavucontrol"}}, "null"},
      {"the next one after a failure", "GNOME",
       {{"gnome-control-center", "gnome-control-center exited with status 1"}, {"pavucontrol", ok}},
       {{"gnome-control-center", "sound"}, {"pavucontrol"}}, "null"},
      {"every one fails: the first failure", "GNOME",
       {{"gnome-control-center", "gnome-control-center exited with status 1"},
        {"pavucontrol", "pavucontrol was ended by signal 11"}},
       {{"gnome-control-center", "sound"}, {"pavucontrol"}},
       "Failed to open Settings: gnome-control-center exited with status 1"},
      {"none installed", "GNOME", {}, {},
       "Failed to open Settings: no sound settings program is installed (for example pavucontrol)"},
  };
  for (const auto& c : cases) {
    FakeSettingsSystem system{c.desktop, c.installed, {}};
    Answer a = open_mic_settings(system.launcher());
    EXPECT_EQ(a.ok() ? *a : a.error(), c.expected) << c.label;
    EXPECT_EQ(system.launched, c.launched) << c.label;
  }
  EXPECT_EQ(*open_screen_recording_settings(), "null");
}

// The system's launcher: a program found on PATH, started with its arguments, whose
// failing exit is reported.
TEST(OpenSettingsTest, TheSystemLauncherFindsTheProgramOnPathAndReportsItsExitStatus) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/vr-settings-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string program = dir + "/pavucontrol", log = dir + "/args";
  // The script logs its own path and its arguments one to a line, then exits with 4. The stream is
  // a temporary, so the file is written and closed by the end of this statement, before it is made
  // executable and run.
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" << log << "'\nexit 4\n";
  chmod(program.c_str(), 0700);
  // Kept because PATH is about to hold the temporary directory alone. That keeps the settings
  // programs of the machine out of the search; the script still runs, as its shell is named by an
  // absolute path.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", dir.c_str(), 1);
  ::setenv("XDG_CURRENT_DESKTOP", "XFCE", 1);
  Answer a = open_mic_settings(system_sound_settings_launcher());
  ::chmod(program.c_str(), 0600);  // no longer executable: not installed
  Answer none = open_mic_settings(system_sound_settings_launcher());
  ::setenv("PATH", old_path.c_str(), 1);
  ::unsetenv("XDG_CURRENT_DESKTOP");
  std::stringstream args;
  args << std::ifstream(log).rdbuf();
  // The files are removed and the environment is restored before the first check, and the checks
  // below do not end the test early.
  for (const std::string& f : {program, log}) unlink(f.c_str());
  rmdir(dir.c_str());

  EXPECT_EQ(a.ok() ? *a : a.error(), "Failed to open Settings: pavucontrol exited with status 4");
  // One line only: the program was started by its full path and, as XFCE's first candidate, with
  // no arguments.
  EXPECT_EQ(args.str(), program + "\n");
  EXPECT_EQ(none.ok() ? *none : none.error(),
            "Failed to open Settings: no sound settings program is installed (for example pavucontrol)");
}

// A stand-in launcher: records its arguments, prints to stdout (which must not reach
// ours), then stays in the foreground as a browser would until the test releases it
// (5 s at most), and leaves a mark when it ends.
class LauncherScript {
 public:
  // Prepares the directory, the pipe and the script but starts nothing. The pipe has to exist
  // before the script runs, because the script opens it. Opening it for both reading and writing
  // does not block, so the script gets as far as its read, where the 5 second limit applies.
  LauncherScript() {
    char tmpl[] = "/tmp/vr-launcher-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/launch";
    log_ = dir_ + "/args";
    fifo_ = dir_ + "/release";
    done_ = dir_ + "/done";
    mkfifo(fifo_.c_str(), 0600);
    std::ofstream(path_) << "#!/bin/bash\nprintf '%s\\n' \"$@\" > '" << log_ << "'\necho noise\nexec 3<>'" << fifo_
                         << "'\nread -t 5 x <&3\ntouch '" << done_ << "'\n";
    chmod(path_.c_str(), 0700);
  }
  // Lets the script finish and waits for its mark, up to 500 times 10 ms, before removing
  // anything; a script still running could create its mark afterwards and keep the directory from
  // being removed.
  ~LauncherScript() {
    release();
    for (int i = 0; i < 500 && !ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const std::string& f : {log_, path_, fifo_, done_}) unlink(f.c_str());
    rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }
  bool ended() const { return access(done_.c_str(), F_OK) == 0; }
  // Non-blocking, because opening a pipe for writing would otherwise wait for a reader. With no
  // reader the open fails and nothing is written, so this may be called before the script has
  // opened the pipe or after it has ended.
  void release() {
    int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
      (void)!::write(fd, "\n", 1);
      ::close(fd);
    }
  }
  // The script runs on its own time, so this polls for up to 5 s. The shell creates the file
  // before printf fills it, so an empty file counts as not written yet.
  std::string args() const {
    for (int i = 0; i < 500; ++i) {
      std::ifstream in(log_);
      std::stringstream ss;
      ss << in.rdbuf();
      if (!ss.str().empty()) return ss.str();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }

 private:
  std::string dir_, path_, log_, fifo_, done_;
};

// The opener starts the launcher and returns while it still runs; only a launcher
// that cannot be started is an error.
TEST(XdgUrlOpenerTest, StartsTheLauncherWithTheUriAsOneArgumentAndNeverWaitsForIt) {
  LauncherScript launcher;
  testing::internal::CaptureStdout();
  // The space and the semicolon would split the text if a shell read it; the log has to show it
  // whole, on one line.
  Status s = XdgUrlOpener(launcher.path()).open("ms-settings:privacy-microphone; echo x");
  EXPECT_TRUE(s.ok()) << s.error();
  EXPECT_FALSE(launcher.ended());  // still in the foreground
  EXPECT_EQ(launcher.args(), "ms-settings:privacy-microphone; echo x\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  Status missing = XdgUrlOpener("/nonexistent/launcher").open("x:");
  EXPECT_EQ(missing.error(), "/nonexistent/launcher: No such file or directory (os error 2)");
}

// The same bodies reached by command name, with the arguments read from JSON. What the direct
// calls cannot show is tested here: which key is read, how a null id is refused, and on which
// thread the answer comes.
TEST(RegisterDispatcherBodiesTest, WiresTheFourBodies) {
  rt::Runtime rt(rt::Runtime::Options{.worker_threads = 1});
  Dispatcher d(rt);
  auto host = std::make_shared<FakeAudioHost>();
  host->add_device(spec("a", "A"));
  host->set_default(device("a", "A"));
  FakeSettingsSystem settings{"", {{"pavucontrol", "pavucontrol exited with status 1"}}, {}};
  MicSelection selection;
  register_dispatcher_bodies(d, rt,
                             DispatcherBodyDeps{host, [&](auto id) { selection.select_device(id); },
                                                settings.launcher()});
  // For inline commands only: it reads the reply without waiting, so a command run as a task would
  // fail the count.
  auto run = [&](const char* name, const char* payload) {
    auto r = std::make_shared<RecordingResponder>();
    EXPECT_TRUE(d.dispatch(Call{name, *messages::parse_json(payload), r, {}, nullptr}));
    EXPECT_EQ(r->count(), 1) << name;  // inline: answered before dispatch returned
    return r->reply().value_or(Reply{});
  };
  EXPECT_EQ(run("list_mic_devices", "{}").text, R"([{"id":"a","name":"A","is_default":true}])");
  EXPECT_EQ(run("select_mic_device", R"({"deviceId":"a"})").text, "null");
  EXPECT_EQ(selection.selected(), "a");
  // A null id is refused while the arguments are read, before the body runs, and so does not clear
  // the selection as an empty string would.
  EXPECT_EQ(run("select_mic_device", R"({"deviceId":null})").text,
            "invalid args `deviceId` for command `select_mic_device`: invalid type: null, expected a string");
  EXPECT_EQ(selection.selected(), "a");
  EXPECT_EQ(run("open_screen_recording_settings", R"({"ignored":1})").text, "null");

  // The settings wait for their launcher off the dispatching thread.
  auto opened = std::make_shared<RecordingResponder>();
  EXPECT_TRUE(d.dispatch(Call{"open_mic_settings", *messages::parse_json("{}"), opened, {}, nullptr}));
  // The wait comes before any look at settings.launched, since the launch happens on another
  // thread.
  auto reply = opened->wait();
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(reply->ok);
  EXPECT_EQ(reply->text, "Failed to open Settings: pavucontrol exited with status 1");
  EXPECT_NE(reply->thread, std::this_thread::get_id());
  EXPECT_EQ(settings.launched, (std::vector<Argv>{{"pavucontrol"}}));
}

}  // namespace
}  // namespace vr::lib
