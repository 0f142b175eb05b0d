// The account commands through the runner where no secret store can be reached: the
// sign-in fails with a clear error and nothing is written; a file written by an
// older version with a plain token still serves the upload commands.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "fixtures/dropping_proxy.h"
#include "fixtures/fake_service.h"
#include "platform/temp_folder.h"
#include "tests/account/runner_driver.h"

namespace vr {
namespace {

namespace fs = std::filesystem;
using testing_support::FakeService;
using testing_support::read_text;
using testing_support::RunnerDriver;
using testing_support::TempFolder;
using testing_support::write_text;
using E = FakeService::Endpoint;

// Gives each test a private folder tree and fake service, and env() points a runner at both. The
// tests declare it before their RunnerDriver, so it is destroyed after the driver and its folders
// and service outlast the run.
struct RunnerHome {
  TempFolder root;
  FakeService service;
  RunnerHome() {
    for (const char* d : {"data", "tmp", "tmp/velmoranth-recordings"}) {
      // The mode is set with chmod for each listed folder, so the result is 0700 whatever the
      // umask. That is why "tmp" has its own entry, although creating the nested folder would also
      // create it.
      fs::create_directories(root / d);
      ::chmod((root / d).c_str(), 0700);
    }
  }
  // The constructor makes only "data", not the folder below it, so a test that plants this file
  // must create the parent first.
  fs::path credentials() const { return root / "data" / "com.velmoranth.recorder" / "credentials.json"; }
  // The bus address names a socket that nothing here creates, so a client of the session bus has
  // nothing to connect to. This is what puts the secret store out of reach.
  std::map<std::string, std::string> env() const {
    return {{"HOME", root.path().string()},
            {"XDG_DATA_HOME", (root / "data").string()},
            {"TMPDIR", (root / "tmp").string()},
            {"VELMORANTH_API_URL", service.base_url()},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "no-bus").string()},
            {"VR_FAKE_BROWSER_LOG", (root / "browser.log").string()}};
  }
};

TEST(AccountRunnerWithoutSecretStoreTest, SignInFailsClearlyAndWritesNothing) {
  RunnerHome home;
  RunnerDriver runner({VR_IPC_RUNNER_PATH, "--url-opener", VR_FAKE_BROWSER_PATH}, home.env());
  runner.send(R"({"id":1,"cmd":"start_auth"})");
  EXPECT_EQ(runner.answer(1), R"({"id":1,"ok":true,"value":null})");
  // The answer to start_auth only says that the sign-in has begun; its outcome arrives later as an
  // event.
  auto error = runner.wait_for("\"auth-error\"");
  ASSERT_TRUE(error);
  // rfind from position 0 can match only at the very start, so this is a prefix test. The rest of
  // the message, the secret store's own reason, is left open.
  EXPECT_EQ(error->rfind(R"({"event":"auth-error","payload":"Failed to protect credentials: secret store: )", 0), 0u)
      << *error;
  EXPECT_EQ(runner.finish(), 0) << runner.stderr_text();
  EXPECT_FALSE(fs::exists(home.credentials()));
  // One exchange shows that the sign-in got as far as the service, so the failure lies in storing
  // the token and not in an earlier step.
  EXPECT_EQ(home.service.count(E::kExchange), 1u);
  const std::string page = read_text(home.root / "browser.log");
  EXPECT_NE(page.find("Sign-in failed"), std::string::npos) << page;
  EXPECT_EQ(page.find("Signed in successfully"), std::string::npos);
  EXPECT_NE(runner.stderr_text().find("Auth flow error: Failed to protect credentials: "), std::string::npos);
}

// A launcher that cannot open the page fails the start at once, instead of leaving the
// user waiting for the callback's time-out; nothing reaches the service.
TEST(AccountRunnerWithoutSecretStoreTest, ALauncherThatFailsFailsTheSignInStart) {
  RunnerHome home;
  // /bin/false ignores its arguments and exits with 1, the status quoted in the expected error.
  RunnerDriver runner({VR_IPC_RUNNER_PATH, "--url-opener", "/bin/false"}, home.env());
  runner.send(R"({"id":1,"cmd":"start_auth"})");
  EXPECT_EQ(runner.answer(1), R"({"id":1,"ok":false,"error":"Failed to open browser: /bin/false exited with status 1"})");
  EXPECT_EQ(runner.finish(), 0) << runner.stderr_text();
  // The failure is reported by the answer alone: an "auth-" event as well would announce the same
  // failed start twice.
  for (const std::string& line : runner.lines()) EXPECT_EQ(line.find("auth-"), std::string::npos) << line;
  EXPECT_EQ(home.service.count(E::kExchange), 0u);
}

TEST(AccountRunnerWithoutSecretStoreTest, PlainTokenFileServesUploadsAndRefusals) {
  RunnerHome home;
  home.service.accept_token("vlmr_plain");
  fs::create_directories(home.credentials().parent_path());
  write_text(home.credentials(),
             R"({"token":"vlmr_plain","user":{"id":"u","name":null,"email":"e@x","image":null}})");
  write_text(home.root / "tmp" / "s1-tab.webm", "tab bytes");
  // The decoy has a valid recording name for s1 but lies outside TMPDIR, so only its folder can be
  // the reason for the refusal.
  write_text(home.root / "data" / "s1-tab.webm", "not a recording");
  RunnerDriver runner({VR_IPC_RUNNER_PATH}, home.env());
  const std::string elsewhere = (home.root / "data" / "s1-tab.webm").string();
  runner.send(R"({"id":1,"cmd":"start_upload","args":{"sessionId":"s1","tabPath":")" + elsewhere + R"("}})");
  // The wording is the same although no microphone track was given; the actual reason comes in the
  // step event checked at the end.
  EXPECT_EQ(runner.answer(1), R"({"id":1,"ok":false,"error":"Both uploads failed"})");
  runner.send(R"({"id":2,"cmd":"start_upload","args":{"sessionId":"s1","tabPath":")" +
              (home.root / "tmp" / "s1-tab.webm").string() + R"(","tabKnownSilent":null}})");
  // Without a microphone path its key is null and the command still succeeds. The null
  // tabKnownSilent is accepted just as its absence is in request 1.
  EXPECT_EQ(runner.answer(2),
            R"({"id":2,"ok":true,"value":{"tab_r2_key":"sessions/s1/tab-1.webm","mic_r2_key":null}})");
  runner.send(R"({"id":3,"cmd":"create_session","args":{"sessionId":"s1","startedAt":"t","targetLanguage":"de",)"
              R"("participatingStreams":[]}})");
  EXPECT_EQ(runner.answer(3),
            R"({"id":3,"ok":false,"error":"Invalid recording metadata: at least one uploaded track is required"})");
  // Both the slash and the dots fall outside the allowed characters, so an id that would climb out
  // of a folder is refused.
  runner.send(R"({"id":4,"cmd":"delete_session_files","args":{"sessionId":"s1/.."}})");
  EXPECT_EQ(runner.answer(4),
            R"({"id":4,"ok":false,"error":"session_id contains invalid characters: 's1/..'. Only alphanumeric, hyphens, and underscores allowed."})");
  EXPECT_EQ(runner.finish(), 0) << runner.stderr_text();
  // Only the second upload reached the service.
  EXPECT_EQ(home.service.count(E::kPresign), 1u);
  EXPECT_EQ(home.service.object("sessions/s1/tab-1.webm"), "tab bytes");
  auto refused = runner.wait_for("\"step\":\"error\"");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("Tab audio upload failed: Failed to open file " + elsewhere +
                          ": refused: not a system-audio recording of session s1"),
            std::string::npos)
      << *refused;
}

// Behind a web proxy (https_proxy) whose tunnel to the storage breaks, the upload
// command reports the track as failed, not uploaded: the front end would otherwise
// register the session with an object the storage never received and delete the
// recording.
TEST(AccountRunnerWithoutSecretStoreTest, ATunnelThatBreaksBeforeTheStorageAnswersIsNoUpload) {
  RunnerHome home;
  testing_support::DroppingProxy proxy;
  home.service.accept_token("vlmr_plain");
  // The .invalid domain is reserved and never resolves, so the PUT can get out only through the
  // proxy.
  home.service.set_upload_prefix("https://storage.invalid/upload/");
  fs::create_directories(home.credentials().parent_path());
  write_text(home.credentials(),
             R"({"token":"vlmr_plain","user":{"id":"u","name":null,"email":"e@x","image":null}})");
  write_text(home.root / "tmp" / "s1-tab.webm", "tab bytes");
  auto env = home.env();
  env["https_proxy"] = proxy.address();
  // Requests to the loopback address bypass the proxy, so the presign succeeds and only the
  // transfer to the storage meets the broken tunnel.
  env["no_proxy"] = env["NO_PROXY"] = "127.0.0.1";
  RunnerDriver runner({VR_IPC_RUNNER_PATH}, env);
  runner.send(R"({"id":1,"cmd":"start_upload","args":{"sessionId":"s1","tabPath":")" +
              (home.root / "tmp" / "s1-tab.webm").string() + R"("}})");
  EXPECT_EQ(runner.answer(1), R"({"id":1,"ok":false,"error":"Both uploads failed"})");
  EXPECT_EQ(runner.finish(), 0) << runner.stderr_text();
  // At least one tunnel proves that the PUT reached the proxy; the exact number is left open.
  EXPECT_GE(proxy.tunnels(), 1);
  EXPECT_EQ(home.service.count(E::kPresign), 1u);
  auto failed = runner.wait_for("\"step\":\"error\"");
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find("Tab audio upload failed: PUT upload failed (attempt 1): error sending request: "),
            std::string::npos)
      << *failed;
}

}  // namespace
}  // namespace vr
