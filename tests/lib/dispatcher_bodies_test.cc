#include "lib/dispatcher_bodies.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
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
  void select_device(std::optional<std::string> id) { selected_ = std::move(id); }
  std::optional<std::string> selected() const { return selected_; }

 private:
  std::optional<std::string> selected_;
};

// A device whose id and name read as given; a null one cannot be read.
FakeDeviceSpec spec(const char* id, const char* name) {
  FakeDeviceSpec s;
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

std::shared_ptr<FakeInputDevice> device(const char* id, const char* name) {
  return std::make_shared<FakeInputDevice>(spec(id, name));
}

TEST(DescribeInputDeviceTest, IdThenNameThenUnknown) {
  EXPECT_EQ(describe_input_device(*device("alsa_input.usb", "USB Mic")), "alsa_input.usb");
  EXPECT_EQ(describe_input_device(*device(nullptr, "USB Mic")), "USB Mic");
  EXPECT_EQ(describe_input_device(*device(nullptr, nullptr)), "Unknown");
  EXPECT_EQ(describe_input_device(*device("", "USB Mic")), "");
}

TEST(ListMicDevicesTest, Table) {
  struct Case {
    const char* label;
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
    if (c.default_device) host.set_default(std::make_shared<FakeInputDevice>(*c.default_device));
    for (const auto& d : c.devices) host.add_device(d);
    host.fail_enumeration(c.enumeration_error);
    Answer r = list_mic_devices(host);
    ASSERT_EQ(r.ok(), c.ok) << c.label;
    EXPECT_EQ(r.ok() ? *r : r.error(), c.text) << c.label;
  }
}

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

class FakeOpener final : public UrlOpener {
 public:
  Status open(const std::string& uri) override {
    uris.push_back(uri);
    if (error) return err(*error);
    return {};
  }
  std::vector<std::string> uris;
  std::optional<std::string> error;
};

TEST(OpenSettingsTest, MicSettingsGoThroughTheOpener) {
  FakeOpener opener;
  Answer ok = open_mic_settings(opener);
  EXPECT_EQ(*ok, "null");
  opener.error = "xdg-open exited with status 4";
  Answer failed = open_mic_settings(opener);
  EXPECT_EQ(failed.error(), "Failed to open Settings: xdg-open exited with status 4");
  EXPECT_EQ(opener.uris, (std::vector<std::string>{"ms-settings:privacy-microphone",
                                                    "ms-settings:privacy-microphone"}));
  EXPECT_EQ(*open_screen_recording_settings(), "null");
}

// A stand-in launcher: records its arguments, prints to stdout (which must not reach
// ours) and exits with the code in its name.
class LauncherScript {
 public:
  explicit LauncherScript(int exit_code) {
    char tmpl[] = "/tmp/vr-launcher-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/launch";
    log_ = dir_ + "/args";
    std::ofstream(path_) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << log_ << "'\necho noise\nexit " << exit_code
                         << "\n";
    chmod(path_.c_str(), 0700);
  }
  ~LauncherScript() {
    unlink(log_.c_str());
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }
  std::string args() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string dir_, path_, log_;
};

TEST(XdgUrlOpenerTest, PassesTheUriAsOneArgumentAndReportsTheExitStatus) {
  {
    LauncherScript ok(0);
    testing::internal::CaptureStdout();
    Status s = XdgUrlOpener(ok.path()).open("ms-settings:privacy-microphone; echo x");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(ok.args(), "ms-settings:privacy-microphone; echo x\n");
  }
  {
    LauncherScript failing(4);
    Status s = XdgUrlOpener(failing.path()).open("ms-settings:privacy-microphone");
    EXPECT_EQ(s.error(), failing.path() + " exited with status 4");
  }
  Status missing = XdgUrlOpener("/nonexistent/launcher").open("x:");
  EXPECT_EQ(missing.error(), "/nonexistent/launcher: No such file or directory (os error 2)");
}

TEST(RegisterDispatcherBodiesTest, WiresTheFourBodies) {
  rt::Runtime rt(rt::Runtime::Options{.worker_threads = 1});
  Dispatcher d(rt);
  auto host = std::make_shared<FakeAudioHost>();
  host->add_device(spec("a", "A"));
  host->set_default(device("a", "A"));
  auto opener = std::make_shared<FakeOpener>();
  MicSelection selection;
  register_dispatcher_bodies(d, DispatcherBodyDeps{host, [&](auto id) { selection.select_device(id); }, opener});
  auto run = [&](const char* name, const char* payload) {
    auto r = std::make_shared<RecordingResponder>();
    EXPECT_TRUE(d.dispatch(Call{name, *messages::parse_json(payload), r, {}, nullptr}));
    EXPECT_EQ(r->count(), 1) << name;  // inline: answered before dispatch returned
    return r->reply().value_or(Reply{});
  };
  EXPECT_EQ(run("list_mic_devices", "{}").text, R"([{"id":"a","name":"A","is_default":true}])");
  EXPECT_EQ(run("select_mic_device", R"({"deviceId":"a"})").text, "null");
  EXPECT_EQ(selection.selected(), "a");
  EXPECT_EQ(run("select_mic_device", R"({"deviceId":null})").text,
            "invalid args `deviceId` for command `select_mic_device`: invalid type: null, expected a string");
  EXPECT_EQ(selection.selected(), "a");
  EXPECT_EQ(run("open_mic_settings", "{}").text, "null");
  EXPECT_EQ(opener->uris.size(), 1u);
  EXPECT_EQ(run("open_screen_recording_settings", R"({"ignored":1})").text, "null");
}

}  // namespace
}  // namespace vr::lib
