// The account and upload commands through the headless runner, against the fake
// service: sign-in with a fake browser, upload of real recordings, session creation
// and deletion of the session's files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fixtures/fake_service.h"
#include "messages/json.h"
#include "platform/temp_folder.h"
#include "tests/account/runner_driver.h"

namespace vr {
namespace {

namespace fs = std::filesystem;
using testing_support::FakeService;
using testing_support::read_text;
using testing_support::RunnerDriver;
using testing_support::TempFolder;
using E = FakeService::Endpoint;

// Private folders for one runner: home, data, runtime and temporary folders.
struct RunnerHome {
  // Members are destroyed in reverse order, so the service goes before the folder. The tests in
  // turn declare the runner after this struct, so the child is finished while both still exist.
  TempFolder root;
  FakeService service;

  RunnerHome() {
    // "tmp" is listed ahead of its subfolder on purpose: create_directories would make the missing
    // parent as well, but only the folders named here get mode 0700.
    for (const char* d : {"home", "data", "run", "tmp", "tmp/velmoranth-recordings"}) {
      fs::create_directories(root / d);
      ::chmod((root / d).c_str(), 0700);
    }
  }
  fs::path tmp() const { return root / "tmp"; }
  fs::path recordings() const { return root / "tmp" / "velmoranth-recordings"; }
  fs::path credentials() const { return root / "data" / "com.velmoranth.recorder" / "credentials.json"; }
  // RunnerDriver lays these entries over the test's own environment, so the child reads and writes
  // below root and talks to the fake service, while variables not named here are inherited
  // unchanged.
  std::map<std::string, std::string> env() const {
    return {{"HOME", (root / "home").string()},
            {"XDG_DATA_HOME", (root / "data").string()},
            {"XDG_RUNTIME_DIR", (root / "run").string()},
            {"TMPDIR", tmp().string()},
            {"VELMORANTH_API_URL", service.base_url()},
            {"VR_FAKE_BROWSER_LOG", (root / "browser.log").string()}};
  }
  std::vector<std::string> runner_argv() const {
    return {VR_IPC_RUNNER_PATH, "--url-opener", VR_FAKE_BROWSER_PATH};
  }
};

// A one-second tone encoded by the project's own encoder into `out`.
void make_recording(const fs::path& out, double hz) {
  // The raw samples lie beside the recording until the encoder has run; removing them at the end
  // leaves only the .webm file in the folder.
  const fs::path raw = out.string() + ".f32";
  {
    // The inner block closes the stream, and so flushes it, before the encoder opens the file.
    std::ofstream f(raw, std::ios::binary);
    // 48000 samples at 48000 per second make one second; at 440 Hz that is 440 full cycles with a
    // peak of 0.3, stored as 4-byte floats, 192000 bytes in all.
    for (int i = 0; i < 48000; ++i) {
      const float s = static_cast<float>(0.3 * std::sin(2 * M_PI * hz * i / 48000.0));
      f.write(reinterpret_cast<const char*>(&s), sizeof s);
    }
  }
  RunnerDriver tool({VR_WEBM_TOOL_PATH, "encode", "--rate", "48000", "--channels", "1", raw.string(), out.string()},
                    {});
  // A failed ASSERT returns from this helper only; the calling test carries on, and its later
  // checks then run without a proper recording.
  ASSERT_EQ(tool.finish(), 0) << tool.stderr_text();
  fs::remove(raw);
}

TEST(AccountRunnerTest, SignInUploadRegisterAndCleanUpEndToEnd) {
  RunnerHome home;
  // The whole runner command is passed as arguments to this first program, which is therefore the
  // process that the driver spawns and whose exit code finish() returns.
  std::vector<std::string> argv = {VR_KEYRING_SESSION_PATH};
  for (auto& a : home.runner_argv()) argv.push_back(a);
  RunnerDriver runner(argv, home.env());

  // Sign-in: the command answers at once; the browser follows the service's redirect.
  runner.send(R"({"id":1,"cmd":"start_auth"})");
  EXPECT_EQ(runner.answer(1), R"({"id":1,"ok":true,"value":null})");
  // The search starts at the first collected line, so the event is found whether it was printed
  // before or after the answer. Comparing the entire line also fixes the order of the fields.
  EXPECT_EQ(runner.wait_for("\"auth-success\""),
            R"({"event":"auth-success","payload":{"id":"u-1","name":"Ada Student","email":"ada@example.com","image":null}})");
  runner.send(R"({"id":2,"cmd":"check_auth_status"})");
  EXPECT_EQ(runner.answer(2),
            R"({"id":2,"ok":true,"value":{"authenticated":true,"user":{"id":"u-1","name":"Ada Student","email":"ada@example.com","image":null}}})");
  ASSERT_EQ(home.service.issued_tokens().size(), 1u);
  const std::string token = home.service.issued_tokens()[0];
  EXPECT_EQ(token.rfind("vlmr_", 0), 0u);
  runner.send(R"({"id":3,"cmd":"get_device_token"})");
  EXPECT_EQ(runner.answer(3), R"({"id":3,"ok":true,"value":")" + token + "\"}");
  // The command above returned the token in plain text, while the file must hold it only in sealed
  // form. The search is repeated without the five characters of "vlmr_", so a file that merely
  // dropped the prefix would fail too.
  const std::string on_disk = read_text(home.credentials());
  EXPECT_EQ(on_disk.find(token), std::string::npos) << on_disk;
  EXPECT_EQ(on_disk.find(token.substr(5)), std::string::npos) << "not even the token's body";
  EXPECT_NE(on_disk.find("\"token\": \"sealed:v1:"), std::string::npos) << on_disk;

  // Upload of two real recordings.
  const fs::path tab = home.tmp() / "s1-1-tab.webm";
  const fs::path mic = home.recordings() / "s1-mic-1.webm";
  make_recording(tab, 440);
  make_recording(mic, 220);
  // One file of session s2 in each folder, named in the same pattern as those of s1, shows later
  // that deletion goes by session and does not empty the folders.
  for (const auto& other : {home.tmp() / "s2-1-tab.webm", home.recordings() / "s2-mic-1.webm"}) {
    testing_support::write_text(other, "another session");
  }
  // The count is taken before the request is sent, so that no step printed in reply can fall
  // before the start of the search.
  const size_t before_upload = runner.line_count();
  runner.send(R"({"id":4,"cmd":"start_upload","args":{"sessionId":"s1","tabPath":")" + tab.string() +
              R"(","micPath":")" + mic.string() + R"("}})");
  auto upload = runner.answer(4);
  EXPECT_EQ(upload,
            R"({"id":4,"ok":true,"value":{"tab_r2_key":"sessions/s1/tab-1.webm","mic_r2_key":"sessions/s1/mic-2.webm"}})");
  std::vector<std::string> steps;
  // Lines keep the order in which they were printed, so once answer 4 is here, each step printed
  // ahead of it has been collected too. The comparison needs all three steps by now, with
  // upload_complete among them.
  for (size_t i = before_upload; i < runner.line_count(); ++i) {
    const std::string line = runner.lines()[i];
    if (line.rfind("{\"event\":", 0) == 0) steps.push_back(line);
  }
  EXPECT_EQ(steps, (std::vector<std::string>{
                       R"({"event":"upload-step","payload":{"step":"uploading_tab"}})",
                       R"({"event":"upload-step","payload":{"step":"uploading_mic"}})",
                       R"({"event":"upload-step","payload":{"step":"upload_complete","tabR2Key":"sessions/s1/tab-1.webm","micR2Key":"sessions/s1/mic-2.webm"}})"}));
  EXPECT_EQ(home.service.object("sessions/s1/tab-1.webm"), read_text(tab));
  EXPECT_EQ(home.service.object("sessions/s1/mic-2.webm"), read_text(mic));

  // Session creation.
  const auto tab_bytes = fs::file_size(tab), mic_bytes = fs::file_size(mic);
  // Both waits below start at this index, so steps printed during the upload cannot satisfy them.
  const size_t before_session = runner.line_count();
  // The keys are those the upload returned, the byte counts come from the real files, and 1.0
  // second is the length make_recording produces.
  runner.send(R"({"id":5,"cmd":"create_session","args":{"sessionId":"s1","startedAt":"2026-12-17T06:00:00Z",)"
              R"("tabR2Key":"sessions/s1/tab-1.webm","micR2Key":"sessions/s1/mic-2.webm","targetLanguage":"fr",)"
              R"("participatingStreams":["tab","mic"],"tabDurationSecs":1.0,"tabBytes":)" +
              std::to_string(tab_bytes) + R"(,"micDurationSecs":1.0,"micBytes":)" + std::to_string(mic_bytes) + "}}");
  EXPECT_EQ(runner.answer(5), R"({"id":5,"ok":true,"value":"sess-3"})");
  EXPECT_EQ(runner.wait_for("creating_session", before_session),
            R"({"event":"upload-step","payload":{"step":"creating_session"}})");
  EXPECT_EQ(runner.wait_for("\"done\"", before_session),
            R"({"event":"upload-step","payload":{"step":"done","detail":"sess-3"}})");
  auto sessions = home.service.requests(E::kSessions);
  // This has to be an ASSERT, because the next check indexes the first element.
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].header("authorization"), "Bearer " + token);
  EXPECT_EQ(home.service.duplicate_sessions(), 0u);

  // Deletion of this session's files only.
  runner.send(R"({"id":6,"cmd":"delete_session_files","args":{"sessionId":"s1"}})");
  EXPECT_EQ(runner.answer(6), R"({"id":6,"ok":true,"value":null})");
  EXPECT_FALSE(fs::exists(tab));
  EXPECT_FALSE(fs::exists(mic));
  EXPECT_TRUE(fs::exists(home.tmp() / "s2-1-tab.webm"));
  EXPECT_TRUE(fs::exists(home.recordings() / "s2-mic-1.webm"));

  runner.send(R"({"id":7,"cmd":"sign_out"})");
  EXPECT_EQ(runner.answer(7), R"({"id":7,"ok":true,"value":null})");
  // finish() joins the thread that reads standard error, so the trace examined below is complete;
  // a search for the token in a partial trace would prove little.
  EXPECT_EQ(runner.finish(), 0);
  EXPECT_FALSE(fs::exists(home.credentials()));
  // The browser was shown success only after the credentials were stored.
  EXPECT_EQ(read_text(home.root / "browser.log").substr(0, 4), "200 ");
  EXPECT_NE(read_text(home.root / "browser.log").find("Signed in successfully"), std::string::npos);
  const std::string trace = runner.stderr_text();
  EXPECT_EQ(trace.find(token), std::string::npos) << "the token is never written to standard error";
  EXPECT_NE(trace.find("store_credentials: stored to " + home.credentials().string() +
                       ", round-trip verify = Ok(true)"),
            std::string::npos)
      << trace;
}

// Another account on the machine reads the sign-in address (port, state, challenge)
// from the launcher's command line, and its browser, signed in to the service as
// someone else, visits it first. The sign-in stays this user's: that browser is turned
// away, and the user's own browser completes it.
TEST(AccountRunnerTest, AnotherAccountsBrowserCannotTakeTheSignIn) {
  // Only root may switch to user 65534, as the launcher script does, so the test is skipped before
  // anything is set up.
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
  RunnerHome home;
  const fs::path launcher = home.root / "two-browsers.sh";
  const std::string browser = VR_FAKE_BROWSER_PATH;
  // The first browser runs as user 65534 and the shell waits for it to end, which fixes the order
  // of the visits. Its log variable is removed, so browser.log can come only from the second run,
  // which replaces the shell through exec.
  testing_support::write_text(launcher, "#!/bin/sh\n"
                                        "env -u VR_FAKE_BROWSER_LOG setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                            browser + " \"$1\"\n"
                                                      "exec " +
                                            browser + " \"$1\"\n");
  ::chmod(launcher.c_str(), 0700);
  RunnerDriver runner({VR_KEYRING_SESSION_PATH, VR_IPC_RUNNER_PATH, "--url-opener", launcher.string()}, home.env());
  runner.send(R"({"id":1,"cmd":"start_auth"})");
  EXPECT_EQ(runner.answer(1), R"({"id":1,"ok":true,"value":null})");
  ASSERT_TRUE(runner.wait_for("\"auth-success\""));
  // The user's browser reports what it was shown once it has read the page.
  std::string shown;
  // The success event may arrive before the browser has written its log, and the file may exist
  // while still empty. The loop therefore waits for content, for up to 1200 × 50 ms, or 60
  // seconds.
  for (int i = 0; i < 1200 && shown.empty(); ++i) {
    if (fs::exists(home.root / "browser.log")) shown = read_text(home.root / "browser.log");
    if (shown.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(shown.substr(0, 4), "200 ") << shown;
  EXPECT_NE(shown.find("Signed in successfully"), std::string::npos) << shown;
  EXPECT_EQ(home.service.requests(E::kAuthDesktop).size(), 2u) << "both browsers visited the sign-in page";
  // Two visits but a single exchange: only one of the browsers got as far as having a token
  // issued.
  EXPECT_EQ(home.service.requests(E::kExchange).size(), 1u);
  EXPECT_EQ(runner.finish(), 0);
}

}  // namespace
}  // namespace vr
