// The updater through the headless runner, as the page calls it: the check against a
// loopback manifest server, the download with its progress channel and signature
// check, the install that exchanges the program's folder, and the restart into the
// new program. The server speaks TLS with a certificate made for the test, which the
// runner is told to trust (--update-ca-file); the program itself has no such option
// and uses https alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/runner_driver.h"
#include "fixtures/update_server.h"
#include "messages/json.h"
#include "update_fixture.h"

namespace {

using namespace vr::testing_support;
using vr::messages::Json;

constexpr uid_t kNobody = 65534;

Json parse(const std::string& s) {
  auto v = vr::messages::parse_json(s);
  EXPECT_TRUE(v.ok()) << s;
  return v.ok() ? *v : Json();
}

bool has_reserved_words(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.find("signature") != std::string::npos || text.find("verify") != std::string::npos ||
         text.find("invalid sig") != std::string::npos;
}

// What every test shares: the keys, two certificates (one trusted by the runner, one
// not) and a server for each.
class UpdaterRunnerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = new TempFolder();
    ::chmod(shared_->path().c_str(), 0755);
    release_ = new SigningKey(SigningKey::make(shared_->path(), "release"));
    other_key_ = new SigningKey(SigningKey::make(shared_->path(), "other"));
    trusted_cert_ = new TestCertificate(TestCertificate::make(shared_->path(), "trusted"));
    untrusted_cert_ = new TestCertificate(TestCertificate::make(shared_->path(), "untrusted"));
  }
  static void TearDownTestSuite() {
    delete release_;
    delete other_key_;
    delete trusted_cert_;
    delete untrusted_cert_;
    delete shared_;
  }

  void SetUp() override {
    server_ = std::make_unique<UpdateServer>(trusted_cert_->cert.string(), trusted_cert_->key.string());
    ASSERT_TRUE(server_->valid());
    ::chmod(root_.path().c_str(), 0755);
    for (const char* d : {"home", "tmp", "app/inst", "pkg"}) fs::create_directories(root_ / d);
    ::chmod((root_ / "tmp").c_str(), 0700);
    ::chmod((root_ / "home").c_str(), 0700);
    // The installed program: a copy of the runner with its release marker.
    fs::copy_file(VR_IPC_RUNNER_PATH, root_ / "app/inst/ipc-runner");
    fs::permissions(root_ / "app/inst/ipc-runner", fs::perms(0755));
    write_file(root_ / "app/inst/release-marker", "2.4.10");
    // The list of its files, as unpacking the first release leaves it.
    write_file(root_ / "app/inst/.release-files", "ipc-runner\nrelease-marker\n");
    // The release: a program that says which release it is and where it was started.
    write_file(root_ / "pkg/ipc-runner",
               "#!/bin/sh\nhere=$(dirname \"$0\")\n"
               "echo \"started $(cat \"$here/release-marker\") from $0\" >> \"$VR_UPDATE_TEST_LOG\"\n",
               fs::perms(0755));
    write_file(root_ / "pkg/release-marker", "2.5.0");
    fs::create_directories(root_ / "pkg/lib");
    write_file(root_ / "pkg/lib/data.bin", std::string(300000, 'd'));
    write_file(root_ / "pkg/.release-files", "ipc-runner\nlib\nlib/data.bin\nrelease-marker\n");
    ASSERT_EQ(run_program({"tar", "-C", (root_ / "pkg").string(), "-czf", (root_ / "package.tar.gz").string(), "."}), 0);
    package_ = read_file(root_ / "package.tar.gz");
    // The program refuses to install as root: as root the runner runs as nobody.
    if (::geteuid() == 0) {
      ASSERT_EQ(::lchown(root_.path().c_str(), kNobody, kNobody), 0);
      for (auto& e : fs::recursive_directory_iterator(root_.path())) {
        ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0);
      }
    }
  }

  fs::path program() const { return root_ / "app/inst/ipc-runner"; }

  // Publishes the manifest offering `version` with the package at `path` (served
  // with `served` bytes) and the signature text `sig`.
  void publish(const std::string& version, const std::string& sig, const std::string& package_url,
               std::optional<std::string> served = std::nullopt) {
    server_->put("/package.tar.gz", served.value_or(package_));
    server_->put("/latest.json", R"({"version":")" + version + R"(","notes":"Better","pub_date":"2026-05-01T10:00:00Z",)" +
                                     R"("platforms":{"linux-x86_64":{"url":")" + package_url +
                                     R"(","signature":")" + base64(sig) + R"("},)" +
                                     R"("linux-aarch64":{"url":")" + package_url + R"(","signature":")" +
                                     base64(sig) + R"("}}})");
  }
  std::string release_sig(const std::string& comment = "velmoranth-recorder 2.5.0") {
    return release_->sign(root_ / "package.tar.gz", comment);
  }

  // `argv` as the user nobody when the test runs as root.
  static std::vector<std::string> as_user(std::vector<std::string> argv) {
    if (::geteuid() == 0) argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    return argv;
  }

  // Every run gets a stall limit that a starved machine (sanitizers, load 40) never
  // reaches while the test server answers; the cases whose server stalls on purpose
  // pass a short one, still long enough for the handshake and the first bytes there.
  static constexpr const char* kStall = "3";
  std::vector<std::string> runner_args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> argv = {program().string(),
                                     "--update-endpoint", server_->url("/latest.json"),
                                     "--update-public-key", release_->setting(),
                                     "--update-ca-file", trusted_cert_->cert.string(),
                                     "--update-stall-seconds", "30"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return as_user(argv);
  }
  std::map<std::string, std::string> env() const {
    return {{"HOME", (root_ / "home").string()},
            {"XDG_DATA_HOME", (root_ / "home/data").string()},
            {"TMPDIR", (root_ / "tmp").string()},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "no-bus").string()},
            {"VR_UPDATE_TEST_LOG", (root_ / "restart.log").string()}};
  }

  // The answer to one call: {ok, value-or-error}.
  static std::pair<bool, Json> call(RunnerDriver& r, int id, const std::string& cmd, const std::string& args = "{}") {
    r.send(R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":)" + args + "}");
    auto line = r.answer(id);
    if (!line) return {false, Json()};
    Json v = parse(*line);
    const bool ok = v.find("ok")->as_bool();
    return {ok, ok ? *v.find("value") : *v.find("error")};
  }
  static uint64_t rid_of(const Json& handle) { return handle.find("rid")->as_u64(); }

  // Checks and downloads; the download's answer.
  std::pair<bool, Json> check_and_download(RunnerDriver& r) {
    auto [found, handle] = call(r, 1, "plugin:updater|check");
    EXPECT_TRUE(found) << vr::messages::to_json(handle);
    if (!found || !handle.is_object()) return {false, Json()};
    return call(r, 2, "plugin:updater|download",
                R"({"rid":)" + std::to_string(rid_of(handle)) + R"(,"onEvent":{"__channel":9}})");
  }

  size_t leftover_downloads() const {
    size_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(root_ / "tmp")) n += e.path().filename().string().rfind("update-", 0) == 0;
    return n;
  }

  // The downloaded packages the runner holds open (files without a name in its
  // temporary folder).
  size_t open_packages(pid_t pid) const {
    size_t n = 0;
    std::error_code ec;
    for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(e.path(), link_ec).string();
      n += target.rfind((root_ / "tmp/update-").string(), 0) == 0;
    }
    return n;
  }
  std::string install_args(const Json& bytes) const {
    return R"({"updateRid":1,"bytesRid":)" + vr::messages::to_json(bytes) + "}";
  }
  // A file the test makes where the runner works: the runner's when it runs as nobody.
  void write_owned(const fs::path& p, const std::string& text, fs::perms perms = fs::perms(0644)) const {
    fs::create_directories(p.parent_path());
    write_file(p, text, perms);
    if (::geteuid() == 0) {
      for (fs::path at = p; at != root_.path(); at = at.parent_path()) ASSERT_EQ(::lchown(at.c_str(), kNobody, kNobody), 0);
    }
  }

  static TempFolder* shared_;
  static SigningKey* release_;
  static SigningKey* other_key_;
  static TestCertificate* trusted_cert_;
  static TestCertificate* untrusted_cert_;
  TempFolder root_;
  std::unique_ptr<UpdateServer> server_;
  std::string package_;
};
TempFolder* UpdaterRunnerTest::shared_ = nullptr;
SigningKey* UpdaterRunnerTest::release_ = nullptr;
SigningKey* UpdaterRunnerTest::other_key_ = nullptr;
TestCertificate* UpdaterRunnerTest::trusted_cert_ = nullptr;
TestCertificate* UpdaterRunnerTest::untrusted_cert_ = nullptr;

TEST_F(UpdaterRunnerTest, FindsDownloadsChecksInstallsAndRestartsIntoTheNewRelease) {
  publish("2.5.0", release_sig(), server_->url("/package.tar.gz"));
  RunnerDriver runner(runner_args(), env());

  auto [found, handle] = call(runner, 1, "plugin:updater|check");
  ASSERT_TRUE(found) << vr::messages::to_json(handle);
  EXPECT_EQ(handle.find("currentVersion")->as_string(), "2.4.10");
  EXPECT_EQ(handle.find("version")->as_string(), "2.5.0");
  EXPECT_EQ(handle.find("body")->as_string(), "Better");
  const uint64_t rid = rid_of(handle);

  auto [downloaded, bytes] = call(runner, 2, "plugin:updater|download",
                                  R"({"rid":)" + std::to_string(rid) + R"(,"onEvent":{"__channel":9}})");
  ASSERT_TRUE(downloaded) << vr::messages::to_json(bytes);
  // Progress: the announced length, pieces that add up to it, then the end.
  std::vector<Json> progress;
  for (auto& l : runner.lines()) {
    if (l.find("\"channel\":9") != std::string::npos) progress.push_back(*parse(l).find("message"));
  }
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(vr::messages::to_json(progress.front()),
            R"({"event":"Started","data":{"contentLength":)" + std::to_string(package_.size()) + "}}");
  EXPECT_EQ(vr::messages::to_json(progress.back()), R"({"event":"Finished"})");
  uint64_t total = 0;
  for (size_t i = 1; i + 1 < progress.size(); ++i) {
    EXPECT_EQ(progress[i].find("event")->as_string(), "Progress");
    total += progress[i].find("data")->find("chunkLength")->as_u64();
  }
  EXPECT_EQ(total, package_.size());

  auto [installed, nothing] = call(runner, 3, "plugin:updater|install",
                                   R"({"updateRid":)" + std::to_string(rid) + R"(,"bytesRid":)" +
                                       vr::messages::to_json(bytes) + "}");
  ASSERT_TRUE(installed) << vr::messages::to_json(nothing);
  EXPECT_EQ(read_file(root_ / "app/inst/release-marker"), "2.5.0");
  EXPECT_EQ(leftover_downloads(), 0u);
  for (auto& e : fs::directory_iterator(root_ / "app")) EXPECT_EQ(e.path().filename(), "inst");

  runner.send(R"({"id":4,"cmd":"plugin:process|restart","args":{}})");
  EXPECT_EQ(runner.finish(), 0);  // ends once the old process has exited and the new one is done
  EXPECT_EQ(read_file(root_ / "restart.log"), "started 2.5.0 from " + program().string() + "\n");
  for (auto& l : runner.lines()) EXPECT_EQ(l.find("\"id\":4"), std::string::npos) << "restart answered: " << l;
}

TEST_F(UpdaterRunnerTest, AnswersNullWhenTheOfferedVersionIsNotNewer) {
  for (const char* version : {"2.4.10", "2.4.9", "2.4.10-rc.1", "1.99.0"}) {
    publish(version, release_sig(), server_->url("/package.tar.gz"));
    RunnerDriver runner(runner_args(), env());
    auto [ok, value] = call(runner, 1, "plugin:updater|check");
    EXPECT_TRUE(ok) << version;
    EXPECT_TRUE(value.is_null()) << version << ": " << vr::messages::to_json(value);
  }
  for (auto& p : server_->requests()) EXPECT_EQ(p, "/latest.json");
}

TEST_F(UpdaterRunnerTest, ABadSignatureRejectsTheDownloadInItsOwnWordsAndDeletesTheFile) {
  std::string tampered = package_;
  tampered[tampered.size() / 2] ^= 0x01;
  struct Case {
    const char* name;
    std::string sig;
    std::optional<std::string> served;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"a tampered package", release_sig(), tampered, "does not match its signature"},
      {"another key", other_key_->sign(root_ / "package.tar.gz", "velmoranth-recorder 2.5.0"), std::nullopt,
       "signed with another key"},
      {"a tampered trusted comment", with_trusted_comment(release_sig(), "velmoranth-recorder 9.0.0"), std::nullopt,
       "trusted comment does not match"},
      {"a legacy signature", release_->sign(root_ / "package.tar.gz", "c", true), std::nullopt, "prehashed"},
      {"a genuine older release offered as this one", release_sig("velmoranth-recorder 2.3.0"), std::nullopt,
       "trusted comment does not name the offered release (velmoranth-recorder 2.5.0)"},
  };
  for (const auto& c : cases) {
    publish("2.5.0", c.sig, server_->url("/package.tar.gz"), c.served);
    RunnerDriver runner(runner_args(), env());
    auto [ok, error] = check_and_download(runner);
    ASSERT_FALSE(ok) << c.name;
    EXPECT_NE(error.as_string().find("signature"), std::string::npos) << c.name << ": " << error.as_string();
    EXPECT_NE(error.as_string().find(c.expected), std::string::npos) << c.name << ": " << error.as_string();
    EXPECT_EQ(leftover_downloads(), 0u) << c.name;
  }
}

TEST_F(UpdaterRunnerTest, OtherDownloadFailuresNeverReadLikeASignatureFailure) {
  UpdateServer untrusted(untrusted_cert_->cert.string(), untrusted_cert_->key.string());
  untrusted.put("/package.tar.gz", package_);
  server_->redirect("/to-http", "http://127.0.0.1:9/package.tar.gz");
  struct Case {
    const char* name;
    std::string url;
    std::vector<std::string> args;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"a certificate the runner does not trust", untrusted.url("/package.tar.gz"), {}, "certificate was not accepted"},
      {"a package over the limit", server_->url("/package.tar.gz"), {"--update-package-limit", "100"},
       "larger than its limit of 100 bytes"},
      {"a server that stalls in the body", server_->url("/stall-body"), {"--update-stall-seconds", std::string(kStall)},
       "stopped sending"},
      {"a redirect to http", server_->url("/to-http"), {}, "not https"},
      {"an http address", "http://127.0.0.1:9/package.tar.gz", {}, "does not use https"},
      {"a missing package", server_->url("/nothing-here"), {}, "status 404"},
      // The same deadline holds the check before it: long enough for a loaded machine.
      {"a package that trickles past its deadline", server_->url("/trickle"),
       {"--update-deadline-seconds", "5", "--update-stall-seconds", "30"}, "longer than its time limit of 5 seconds"},
  };
  for (const auto& c : cases) {
    publish("2.5.0", release_sig(), c.url);
    RunnerDriver runner(runner_args(c.args), env());
    auto [ok, error] = check_and_download(runner);
    ASSERT_FALSE(ok) << c.name;
    EXPECT_NE(error.as_string().find(c.expected), std::string::npos) << c.name << ": " << error.as_string();
    EXPECT_FALSE(has_reserved_words(error.as_string())) << c.name << ": " << error.as_string();
    EXPECT_EQ(leftover_downloads(), 0u) << c.name;
  }
}

TEST_F(UpdaterRunnerTest, CheckFailures) {
  publish("2.5.0", release_sig(), server_->url("/package.tar.gz"));
  server_->put("/big.json", std::string(5000, ' ') + "{}");
  struct Case {
    const char* name;
    std::vector<std::string> args;  // replace the defaults of the same name
    const char* expected;
    bool reaches_server;  // an HTTP request arrived
  };
  const std::vector<Case> cases = {
      {"no public key", {"--update-public-key", ""}, "updates are not configured for this build", false},
      {"a manifest over the limit", {"--update-endpoint", server_->url("/big.json"), "--update-manifest-limit", "4096"},
       "larger than its limit of 4096 bytes", true},
      {"a server that stalls", {"--update-endpoint", server_->url("/stall"), "--update-stall-seconds", kStall},
       "did not answer in time", true},
      {"a manifest that trickles past its deadline",
       {"--update-endpoint", server_->url("/trickle"), "--update-deadline-seconds", "2"},
       "longer than its time limit of 2 seconds", true},
      {"an error answer whose body does not end", {"--update-endpoint", server_->url("/endless-error")}, "status 500",
       true},
      {"an http endpoint", {"--update-endpoint", "http://127.0.0.1:9/latest.json"}, "does not use https", false},
      {"a certificate the runner does not trust", {"--update-ca-file", untrusted_cert_->cert.string()},
       "certificate was not accepted", false},  // refused in the handshake, before any request
  };
  for (const auto& c : cases) {
    const size_t before = server_->requests().size();
    RunnerDriver runner(runner_args(c.args), env());
    auto [ok, error] = call(runner, 1, "plugin:updater|check");
    ASSERT_FALSE(ok) << c.name;
    if (std::string(c.expected) == "updates are not configured for this build") {
      EXPECT_EQ(error.as_string(), c.expected);
    }
    EXPECT_NE(error.as_string().find(c.expected), std::string::npos) << c.name << ": " << error.as_string();
    EXPECT_FALSE(has_reserved_words(error.as_string())) << c.name << ": " << error.as_string();
    EXPECT_EQ(server_->requests().size() > before, c.reaches_server) << c.name;
  }
}

TEST_F(UpdaterRunnerTest, CommandsOutsideTheGrantOrWithBadArgumentsAreRefused) {
  RunnerDriver runner(runner_args(), env());
  EXPECT_EQ(call(runner, 1, "plugin:updater|nonsense").second.as_string(),
            "Command plugin:updater|nonsense not allowed by ACL");
  EXPECT_EQ(call(runner, 2, "plugin:updater|download_and_install").second.as_string(),
            "Command plugin:updater|download_and_install not found");
  auto [ok, error] = call(runner, 3, "plugin:updater|download", R"({"rid":"one"})");
  EXPECT_FALSE(ok);
  EXPECT_NE(error.as_string().find("invalid args `rid`"), std::string::npos) << error.as_string();
  auto [ok2, error2] = call(runner, 4, "plugin:updater|install", R"({"updateRid":77,"bytesRid":78})");
  EXPECT_FALSE(ok2);
  EXPECT_NE(error2.as_string().find("unknown update resource"), std::string::npos) << error2.as_string();
}

// An installed program in a folder its user cannot write is left to the package
// manager. (As root the runner runs as nobody.)
TEST_F(UpdaterRunnerTest, RefusesAnInstallFolderTheUserCannotWrite) {
  publish("2.5.0", release_sig(), server_->url("/package.tar.gz"));
  std::vector<std::string> argv = runner_args();
  ::chmod((root_ / "app/inst").c_str(), 0555);
  RunnerDriver runner(argv, env());
  auto [downloaded, bytes] = check_and_download(runner);
  ASSERT_TRUE(downloaded) << vr::messages::to_json(bytes) << runner.stderr_text();
  auto [installed, error] = call(runner, 3, "plugin:updater|install",
                                 R"({"updateRid":1,"bytesRid":)" + vr::messages::to_json(bytes) + "}");
  ASSERT_FALSE(installed);
  EXPECT_EQ(error.as_string(), "Velmoranth Recorder is installed in " + (root_ / "app/inst").string() +
                                   ", a folder you cannot write; update it with the system's package manager");
  EXPECT_EQ(read_file(root_ / "app/inst/release-marker"), "2.4.10");
}

TEST_F(UpdaterRunnerTest, AnInstallInterruptedBeforeTheExchangeLeavesTheOldProgramWhole) {
  publish("2.5.0", release_sig(), server_->url("/package.tar.gz"));
  {
    RunnerDriver runner(runner_args({"--update-exit-before-swap"}), env());
    auto [downloaded, bytes] = check_and_download(runner);
    ASSERT_TRUE(downloaded);
    runner.send(R"({"id":3,"cmd":"plugin:updater|install","args":{"updateRid":1,"bytesRid":)" +
                vr::messages::to_json(bytes) + "}}");
    EXPECT_EQ(runner.finish(), 75);  // ended between the unpack and the exchange
  }
  // The new release lies unpacked beside the old program, which is untouched.
  bool staged = false;
  for (auto& e : fs::directory_iterator(root_ / "app")) {
    if (e.path().filename() != "inst") staged = staged || fs::exists(e.path() / "release-marker");
  }
  EXPECT_TRUE(staged);
  EXPECT_EQ(read_file(root_ / "app/inst/release-marker"), "2.4.10");

  // The old program still starts and answers.
  RunnerDriver again(as_user({program().string()}), env());
  again.send(R"({"id":1,"cmd":"no_such_command","args":{}})");
  auto line = again.answer(1);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"id":1,"ok":false,"error":"Command no_such_command not found"})");
  EXPECT_EQ(again.finish(), 0);

  // The next install clears what the interrupted one left and completes.
  RunnerDriver next(runner_args(), env());
  auto [downloaded, bytes] = check_and_download(next);
  ASSERT_TRUE(downloaded);
  auto [installed, nothing] = call(next, 3, "plugin:updater|install",
                                   R"({"updateRid":1,"bytesRid":)" + vr::messages::to_json(bytes) + "}");
  ASSERT_TRUE(installed) << vr::messages::to_json(nothing);
  EXPECT_EQ(read_file(root_ / "app/inst/release-marker"), "2.5.0");
  for (auto& e : fs::directory_iterator(root_ / "app")) EXPECT_EQ(e.path().filename(), "inst");
}

// Only a folder that holds the program alone is replaced: the user's files beside the
// program, and the program, stay as they were. Every install writes the list of what
// the package held, so the next one finds the folder its own.
TEST_F(UpdaterRunnerTest, InstallsOnlyIntoAFolderThatHoldsTheProgramAlone) {
  publish("2.5.0", release_sig(), server_->url("/package.tar.gz"));
  const fs::path inst = root_ / "app/inst";
  const std::string list = read_file(inst / ".release-files");
  struct Case {
    const char* name;
    std::vector<std::string> users_files;
    bool list;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"a program run from the downloads folder", {"thesis-final.docx", "photos/beach.jpg"}, true,
       ", a folder that also holds "},
      {"a folder without the list, with a user's file", {"notes.txt"}, false, ", a folder that also holds notes.txt"},
  };
  for (const auto& c : cases) {
    for (const auto& f : c.users_files) write_owned(inst / f, "mine");
    if (!c.list) fs::remove(inst / ".release-files");
    RunnerDriver runner(runner_args(), env());
    auto [downloaded, bytes] = check_and_download(runner);
    ASSERT_TRUE(downloaded) << c.name << ": " << vr::messages::to_json(bytes);
    auto [installed, error] = call(runner, 3, "plugin:updater|install", install_args(bytes));
    ASSERT_FALSE(installed) << c.name;
    const std::string text = error.as_string();
    EXPECT_EQ(text.rfind("Velmoranth Recorder is installed in " + inst.string() + c.expected, 0), 0u) << c.name << ": " << text;
    EXPECT_NE(text.find("; update it with the system's package manager"), std::string::npos) << text;
    for (const auto& f : c.users_files) EXPECT_EQ(read_file(inst / f), "mine") << c.name;
    EXPECT_EQ(read_file(inst / "release-marker"), "2.4.10") << c.name;
    EXPECT_EQ(open_packages(runner.pid()), 0u) << c.name;  // a refused install lets its package go
    for (auto& e : fs::directory_iterator(root_ / "app")) EXPECT_EQ(e.path().filename(), "inst") << c.name;
    for (const auto& f : c.users_files) fs::remove_all(inst / fs::path(f).begin()->string());
    if (!c.list) write_owned(inst / ".release-files", list);
  }

  // A folder without a list that holds nothing the package does not (a first release
  // unpacked by hand) updates, and then holds the list of what the package held. (With
  // a list, the whole path's test updates it.)
  fs::remove(inst / ".release-files");
  RunnerDriver runner(runner_args(), env());
  auto [downloaded, bytes] = check_and_download(runner);
  ASSERT_TRUE(downloaded);
  auto [installed, nothing] = call(runner, 3, "plugin:updater|install", install_args(bytes));
  ASSERT_TRUE(installed) << vr::messages::to_json(nothing);
  EXPECT_EQ(read_file(inst / "release-marker"), "2.5.0");
  EXPECT_EQ(read_file(inst / ".release-files"), "ipc-runner\nlib\nlib/data.bin\nrelease-marker\n");
}

// As root the write check cannot tell a folder the system's package manager owns.
TEST_F(UpdaterRunnerTest, RefusesToInstallAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  publish("2.5.0", release_sig(), server_->url("/package.tar.gz"));
  std::vector<std::string> argv = runner_args();
  argv.erase(argv.begin(), std::find(argv.begin(), argv.end(), program().string()));  // not as nobody
  auto root_env = env();
  fs::create_directories(root_ / "root-tmp");
  ::chmod((root_ / "root-tmp").c_str(), 0700);
  root_env["TMPDIR"] = (root_ / "root-tmp").string();
  RunnerDriver runner(argv, root_env);
  auto [downloaded, bytes] = check_and_download(runner);
  ASSERT_TRUE(downloaded) << vr::messages::to_json(bytes);
  auto [installed, error] = call(runner, 3, "plugin:updater|install", install_args(bytes));
  ASSERT_FALSE(installed);
  EXPECT_EQ(error.as_string(),
            "Velmoranth Recorder does not update itself when it runs as root; update it with the system's package manager");
  EXPECT_EQ(read_file(root_ / "app/inst/release-marker"), "2.4.10");
}

// Packages never pile up in the temporary folder: a package has no name there, a new
// download replaces the one before, and a refused install lets its package go. The
// folder TMPDIR names is shared with the user's other programs (pam_tmpdir gives each
// user such a folder): nothing of theirs is the updater's to remove, even what looks
// like a package (`mktemp -t update-XXXXXX` makes that name, mode 0600).
TEST_F(UpdaterRunnerTest, KeepsAtMostOnePackage) {
  publish("2.5.0", release_sig(), server_->url("/package.tar.gz"));
  const std::vector<std::string> theirs = {"update-Ab12Cd", "update-Qz81Lm", "update-backup", "update-notes.txt",
                                           "update-v2.txt"};
  write_owned(root_ / "tmp/update-Ab12Cd", std::string(1 << 20, 'p'), fs::perms(0600));
  write_owned(root_ / "tmp/update-Qz81Lm", "another program's work in progress", fs::perms(0600));
  write_owned(root_ / "tmp/update-notes.txt", "not a package");
  write_owned(root_ / "tmp/update-backup", "not a package");
  write_owned(root_ / "tmp/update-v2.txt", "not a package", fs::perms(0600));
  write_owned(root_ / "tmp/keep-me", "not a package");
  RunnerDriver runner(runner_args(), env());
  auto [downloaded, bytes] = check_and_download(runner);
  ASSERT_TRUE(downloaded) << vr::messages::to_json(bytes);
  for (const auto& name : theirs) EXPECT_TRUE(fs::exists(root_ / "tmp" / name)) << name;
  EXPECT_TRUE(fs::exists(root_ / "tmp/keep-me"));
  EXPECT_EQ(open_packages(runner.pid()), 1u);

  // "Try again": another check and download.
  auto [found, handle] = call(runner, 4, "plugin:updater|check");
  ASSERT_TRUE(found);
  auto [again, bytes2] = call(runner, 5, "plugin:updater|download",
                              R"({"rid":)" + std::to_string(rid_of(handle)) + R"(,"onEvent":{"__channel":9}})");
  ASSERT_TRUE(again) << vr::messages::to_json(bytes2);
  EXPECT_EQ(open_packages(runner.pid()), 1u);

  write_owned(root_ / "app/inst/thesis-final.docx", "mine");
  auto [installed, error] = call(runner, 6, "plugin:updater|install",
                                 R"({"updateRid":)" + std::to_string(rid_of(handle)) + R"(,"bytesRid":)" +
                                     vr::messages::to_json(bytes2) + "}");
  ASSERT_FALSE(installed);
  EXPECT_EQ(open_packages(runner.pid()), 0u) << error.as_string();
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(root_ / "tmp")) {
    if (e.path().filename().string().rfind("update-", 0) == 0) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, theirs);
}

// The install reads the package it checked, not whatever file is at its place later.
TEST_F(UpdaterRunnerTest, InstallsThePackageItChecked) {
  publish("2.5.0", release_sig(), server_->url("/package.tar.gz"));
  RunnerDriver runner(runner_args(), env());
  auto [downloaded, bytes] = check_and_download(runner);
  ASSERT_TRUE(downloaded) << vr::messages::to_json(bytes);
  // Another, unsigned release in place of every package file of the temporary folder.
  write_file(root_ / "pkg/release-marker", "6.6.6");
  ASSERT_EQ(run_program({"tar", "-C", (root_ / "pkg").string(), "-czf", (root_ / "other.tar.gz").string(), "."}), 0);
  for (auto& e : fs::recursive_directory_iterator(root_ / "tmp")) {
    if (e.path().filename().string().rfind("update-", 0) != 0) continue;
    write_owned(e.path().string() + ".new", read_file(root_ / "other.tar.gz"));
    fs::rename(e.path().string() + ".new", e.path());
  }
  auto [installed, nothing] = call(runner, 3, "plugin:updater|install", install_args(bytes));
  ASSERT_TRUE(installed) << vr::messages::to_json(nothing);
  EXPECT_EQ(read_file(root_ / "app/inst/release-marker"), "2.5.0");
}

// One install at a time, in one process and across processes: while one is held
// between its unpack and its exchange, the others are refused and leave its work
// alone; it then completes.
TEST_F(UpdaterRunnerTest, OneInstallAtATime) {
  publish("2.5.0", release_sig(), server_->url("/package.tar.gz"));
  const fs::path go = root_ / "go";
  RunnerDriver first(runner_args({"--update-wait-before-swap", go.string()}), env());
  auto [downloaded, bytes] = check_and_download(first);
  ASSERT_TRUE(downloaded) << vr::messages::to_json(bytes);
  first.send(R"({"id":3,"cmd":"plugin:updater|install","args":)" + install_args(bytes) + "}");
  bool held = false;
  for (int i = 0; i < 6000 && !(held = fs::exists(go.string() + ".waiting")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(held) << first.stderr_text();

  auto [same_process, error] = call(first, 4, "plugin:updater|install", install_args(bytes));
  EXPECT_FALSE(same_process);
  EXPECT_NE(error.as_string().find("another install is under way"), std::string::npos) << error.as_string();
  RunnerDriver second(runner_args(), env());
  auto [downloaded2, bytes2] = check_and_download(second);
  ASSERT_TRUE(downloaded2) << vr::messages::to_json(bytes2);
  auto [other_process, error2] = call(second, 3, "plugin:updater|install", install_args(bytes2));
  EXPECT_FALSE(other_process);
  EXPECT_NE(error2.as_string().find("another install is under way"), std::string::npos) << error2.as_string();
  EXPECT_EQ(read_file(root_ / "app/inst/release-marker"), "2.4.10");

  write_file(go, "");
  auto line = first.answer(3);
  ASSERT_TRUE(line);
  EXPECT_EQ(parse(*line).find("ok")->as_bool(), true) << *line;
  EXPECT_EQ(read_file(root_ / "app/inst/release-marker"), "2.5.0");
  EXPECT_EQ(read_file(root_ / "app/inst/lib/data.bin"), std::string(300000, 'd'));
  for (auto& e : fs::directory_iterator(root_ / "app")) EXPECT_EQ(e.path().filename(), "inst");
}

}  // namespace
