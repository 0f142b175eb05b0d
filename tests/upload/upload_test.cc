// start_upload against the fake service.
#include <gtest/gtest.h>
#include <unistd.h>

#include "fixtures/dropping_proxy.h"

#include "tests/upload/upload_rig.h"
#include "upload/names.h"
#include "upload/upload.h"

namespace vr::upload {
namespace {

using testing_support::DroppingProxy;
using testing_support::FakeService;
using testing_support::UploadRig;
using E = FakeService::Endpoint;
using R = FakeService::Reply;
using namespace std::chrono_literals;

// Puts success and failure into one string for the tables; the prefix keeps a failure from
// matching a JSON result.
std::string result_text(const Result<messages::UploadResult>& r) {
  return r.ok() ? messages::to_json(*r) : "error: " + r.error();
}

// Drops what start_upload prints to stderr. Captures can't be nested, so callers end theirs first.
Result<messages::UploadResult> run(UploadRig& rig, const UploadArgs& args, UploadSettings settings = {}) {
  ::testing::internal::CaptureStderr();
  auto r = start_upload(args, *rig.env.store, rig.events, settings);
  ::testing::internal::GetCapturedStderr();
  return r;
}

TEST(ArtifactNamesTest, MicAndTabPatterns) {
  // The mic's number is optional and may be 0 or have leading zeros.
  for (const char* name : {"s1-mic.webm", "s1-mic-2.webm", "s1-mic-0.webm", "s1-mic-007.webm"}) {
    EXPECT_TRUE(matches_mic_artifact_name(name, "s1")) << name;
  }
  // s10-mic.webm shows that the id must match whole and not as a prefix. The +2 shows that digits
  // alone count, though many number parsers take a sign.
  for (const char* name : {"s1-mic-.webm", "s1-mic-2a.webm", "s1-MIC-2.webm", "s1-mic-2.webm.part", "s1-tab.webm",
                           "s10-mic.webm", "s1-mic-+2.webm"}) {
    EXPECT_FALSE(matches_mic_artifact_name(name, "s1")) << name;
  }
  // The tab's number, if there is one, must lie between 1 and 18446744073709551615, the largest
  // unsigned 64-bit value. The last name here has that limit, and the next group has the number
  // one above it. Zero is refused, unlike for the mic, while 0001 is accepted.
  for (const char* name : {"s1-tab.webm", "s1-1-tab.webm", "s1-0001-tab.webm", "s1-5-tab.webm",
                           "s1-18446744073709551615-tab.webm"}) {
    EXPECT_TRUE(matches_tab_artifact_name(name, "s1")) << name;
  }
  for (const char* name : {"s1-0-tab.webm", "s1--tab.webm", "s1-tab.WEBM", "s1-mic-1.webm", "s1-+5-tab.webm",
                           "s1-18446744073709551616-tab.webm", "s1-tab.webm.part"}) {
    EXPECT_FALSE(matches_tab_artifact_name(name, "s1")) << name;
  }
}

TEST(StartUploadTest, BothTracksInOrderWithTheirBytesAndHeaders) {
  UploadRig rig;
  const std::string tab_bytes(10000, 'T');
  UploadArgs args{"s1", rig.tab_file("s1-3-tab.webm", tab_bytes), rig.mic_file("s1-mic-1.webm", "mic-bytes"), false};
  auto r = run(rig, args);
  ASSERT_TRUE(r.ok()) << r.error();
  // The service numbers its keys across both tracks, so the mic's 2 also shows that its presign
  // came after the tab's.
  EXPECT_EQ(result_text(r),
            R"({"tab_r2_key":"sessions/s1/tab-1.webm","mic_r2_key":"sessions/s1/mic-2.webm"})");
  EXPECT_EQ(rig.steps(), (std::vector<std::string>{
                             R"({"step":"uploading_tab"})", R"({"step":"uploading_mic"})",
                             R"({"step":"upload_complete","tabR2Key":"sessions/s1/tab-1.webm","micR2Key":"sessions/s1/mic-2.webm"})"}));
  EXPECT_EQ(rig.service.object("sessions/s1/tab-1.webm"), tab_bytes);
  EXPECT_EQ(rig.service.object("sessions/s1/mic-2.webm"), "mic-bytes");

  auto presigns = rig.service.requests(E::kPresign);
  ASSERT_EQ(presigns.size(), 2u);
  // declaredSize is the file's size in bytes and has to agree with the PUT's Content-Length,
  // checked below.
  EXPECT_EQ(presigns[0].body,
            R"({"contentType":"audio/webm;codecs=opus","declaredSize":10000,"fileType":"tab","sessionId":"s1"})");
  EXPECT_EQ(presigns[0].header("authorization"), "Bearer vlmr_test-token");
  auto puts = rig.service.requests(E::kUpload);
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].header("content-type"), "audio/webm;codecs=opus");
  EXPECT_EQ(puts[0].header("content-length"), "10000");
  // The bearer token belongs to the presign call. The PUT goes to the address that call handed out
  // and must not carry it.
  EXPECT_EQ(puts[0].header("authorization"), "");
  // With an Expect header the client could hold the body back until an interim answer arrives.
  EXPECT_EQ(puts[0].header("expect"), "");
}

// Several tracks' worth of scripted service behaviour, each checked by its result,
// its steps and the number of requests.
TEST(StartUploadTest, RetriesAndTrackRules) {
  struct Case {
    const char* name;
    bool tab, mic, silent;
    // Replies are used up one per request, in this order; after them the endpoint answers
    // normally.
    std::vector<std::pair<E, std::vector<R>>> script;
    std::string result;
    std::vector<std::string> steps;
    // These count requests, not tracks: three failed tab presigns and one for the mic make 4.
    size_t presigns, puts;
  };
  const std::string presign500 = "Presign failed (HTTP 500 Internal Server Error): boom";
  // A track gets at most three attempts, each starting with a new presign. The tab normally goes
  // first, and its failure does not stop the mic. With the silent flag the mic goes first, and if
  // it fails the tab is not tried. Failed presigns use up no key number, so the mic still gets
  // mic-1 after three 500s, but a failed PUT has used tab-1 and the retry gets tab-2. A 401
  // reaches the final text when it ends the last attempt, not when a 599 does.
  const std::vector<Case> cases = {
      {"neither path", false, false, false, {}, "error: Both uploads failed", {}, 0, 0},
      {"silent tab without mic", true, false, true, {},
       "error: A silent tutor track can't be uploaded without microphone audio", {}, 0, 0},
      {"silent flag with mic only", false, true, true, {}, R"({"tab_r2_key":null,"mic_r2_key":"sessions/s1/mic-1.webm"})",
       {R"({"step":"uploading_mic"})", R"({"step":"upload_complete","micR2Key":"sessions/s1/mic-1.webm"})"}, 1, 1},
      {"tab presign 500 three times, then mic", true, true, false,
       {{E::kPresign, {{500, "boom"}, {500, "boom"}, {500, "boom"}}}},
       R"({"tab_r2_key":null,"mic_r2_key":"sessions/s1/mic-1.webm"})",
       {R"({"step":"uploading_tab"})",
        R"({"step":"error","detail":"Tab audio upload failed: )" + presign500 + "\"}",
        R"({"step":"uploading_mic"})", R"({"step":"upload_complete","micR2Key":"sessions/s1/mic-1.webm"})"},
       4, 1},
      {"silent tab: mic first and it fails", true, true, true,
       {{E::kPresign, {{500, "boom"}, {500, "boom"}, {500, "boom"}}}},
       "error: Mic audio upload failed: " + presign500,
       {R"({"step":"uploading_mic"})", R"({"step":"error","detail":"Mic audio upload failed: )" + presign500 + "\"}"},
       3, 0},
      {"silent tab: mic succeeds, tab fails", true, true, true,
       {{E::kPresign, {R{0, "", 0ms, true}, {500, "boom"}, {500, "boom"}, {500, "boom"}}}},
       R"({"tab_r2_key":null,"mic_r2_key":"sessions/s1/mic-1.webm"})",
       {R"({"step":"uploading_mic"})", R"({"step":"uploading_tab"})",
        R"({"step":"error","detail":"Tab audio upload failed: )" + presign500 + "\"}",
        R"({"step":"upload_complete","micR2Key":"sessions/s1/mic-1.webm"})"},
       4, 1},
      {"PUT 403 then 200: the second presign's key", true, false, false, {{E::kUpload, {{403, "denied"}}}},
       R"({"tab_r2_key":"sessions/s1/tab-2.webm","mic_r2_key":null})",
       {R"({"step":"uploading_tab"})", R"({"step":"upload_complete","tabR2Key":"sessions/s1/tab-2.webm"})"}, 2, 2},
      {"PUT fails three times", true, false, false, {{E::kUpload, {{403, "a"}, {403, "b"}, {418, "c"}}}},
       "error: Both uploads failed",
       {R"({"step":"uploading_tab"})",
        R"({"step":"error","detail":"Tab audio upload failed: PUT failed (HTTP 418 I'm a teapot, attempt 3): c"})"},
       3, 3},
      {"presign body not JSON: no retry", true, false, false, {{E::kPresign, {{200, "<html>"}}}},
       "error: Both uploads failed",
       {R"({"step":"uploading_tab"})",
        R"({"step":"error","detail":"Tab audio upload failed: Failed to parse presign response: error decoding response body"})"},
       1, 0},
      {"presign 401 is retried like any status", true, false, false,
       {{E::kPresign, {{401, "no"}, {422, "no"}, {599, "odd"}}}}, "error: Both uploads failed",
       {R"({"step":"uploading_tab"})",
        R"({"step":"error","detail":"Tab audio upload failed: Presign failed (HTTP 599 <unknown status code>): odd"})"},
       3, 0},
      // A token the service no longer takes: the text says so, for the window to ask for
      // a sign-in again rather than offer a retry that is refused the same way.
      {"presign refused 401 to the end: the refusal is named", true, false, false,
       {{E::kPresign, {{401, "expired"}, {401, "expired"}, {401, "expired"}}}},
       "error: Both uploads failed: Presign failed (HTTP 401 Unauthorized): expired",
       {R"({"step":"uploading_tab"})",
        R"({"step":"error","detail":"Tab audio upload failed: Presign failed (HTTP 401 Unauthorized): expired"})"},
       3, 0},
  };
  // One uploaded track is enough for success; the other's key is then null and its failure shows
  // in the steps alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UploadRig rig;
    for (const auto& [e, replies] : c.script) rig.service.script(e, replies);
    // A path stays unset unless the row has that track, and an unset track is passed over without
    // a step or a request.
    UploadArgs args{"s1", std::nullopt, std::nullopt, c.silent};
    if (c.tab) args.tab_path = rig.tab_file("s1-1-tab.webm", "tab");
    if (c.mic) args.mic_path = rig.mic_file("s1-mic-1.webm", "mic");
    EXPECT_EQ(result_text(run(rig, args)), c.result);
    // Failed attempts have no step of their own: three tries of a track show as one uploading step
    // and one error step.
    EXPECT_EQ(rig.steps(), c.steps);
    EXPECT_EQ(rig.service.count(E::kPresign), c.presigns);
    EXPECT_EQ(rig.service.count(E::kUpload), c.puts);
  }
}

TEST(StartUploadTest, NoResponseStopsTheTrackWhateverTheAttempt) {
  UploadRig rig;
  // Attempt 1 gets a 503 for its presign; attempt 2's PUT goes to a closed port.
  rig.service.script(E::kPresign, {{503, "busy"}});
  // Nothing is expected to listen on port 1, so the PUT gets no response at all, as opposed to a
  // failed status.
  rig.service.set_upload_prefix("http://127.0.0.1:1/upload/");
  auto r = run(rig, UploadArgs{"s1", rig.tab_file("s1-tab.webm", "x"), std::nullopt, false});
  ASSERT_FALSE(r.ok());
  // One presign got the 503 and one belongs to attempt 2. A third would mean that the missing
  // response had been retried.
  EXPECT_EQ(rig.service.count(E::kPresign), 2u);
  auto steps = rig.steps();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_NE(steps[1].find("Tab audio upload failed: PUT upload failed (attempt 2): error sending request: "),
            std::string::npos)
      << steps[1];
}

TEST(StartUploadTest, RefusesPathsThatAreNotThisSessionsRecordings) {
  UploadRig rig;
  // The right name in a subfolder: lying somewhere below the temporary folder is not enough.
  const std::string outside = (rig.env.root.path() / "data" / "s1-tab.webm").string();
  testing_support::write_text(outside, "x");
  rig.tab_file("s2-tab.webm", "other session");
  // The right folder, but the other track's kind of name.
  rig.tab_file("s1-mic-1.webm", "mic name in the temporary folder");
  rig.tab_file("target.webm", "secret");
  // The link has an acceptable name and its target lies in the same folder, so being a link is the
  // one reason left to refuse it.
  ASSERT_EQ(::symlink((rig.temp() / "target.webm").c_str(), (rig.temp() / "s1-1-tab.webm").c_str()), 0);
  std::filesystem::create_directory(rig.temp() / "s1-2-tab.webm");
  const std::string temp = rig.temp().string();
  struct Case {
    std::string tab_path;
    std::string failure;
  };
  // The first six are refused for their path. The one with .. leads back to the right folder and
  // is still refused. The link and the directory have acceptable paths and fail for what they are.
  // The last path is acceptable too but has no file, so the system's own error is reported.
  const std::vector<Case> cases = {
      {outside, "refused: not a system-audio recording of session s1 in " + temp},
      {temp + "/s2-tab.webm", "refused: not a system-audio recording of session s1 in " + temp},
      {temp + "/s1-mic-1.webm", "refused: not a system-audio recording of session s1 in " + temp},
      {temp + "/velmoranth-recordings/../s1-tab.webm", "refused: not a system-audio recording of session s1 in " + temp},
      {"s1-tab.webm", "refused: not a system-audio recording of session s1 in " + temp},
      {"", "refused: not a system-audio recording of session s1 in " + temp},
      {temp + "/s1-1-tab.webm", "refused: the recording is a link"},
      {temp + "/s1-2-tab.webm", "refused: the recording is not a regular file"},
      {temp + "/s1-3-tab.webm", "No such file or directory (os error 2)"},
  };
  // The rows share one rig, so steps pile up and the newest is read from the back.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tab_path);
    auto r = run(rig, UploadArgs{"s1", c.tab_path, std::nullopt, false});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Both uploads failed");
    auto steps = rig.steps();
    ASSERT_FALSE(steps.empty());
    // Built with the program's own message type, so the path is escaped in the JSON in the same
    // way.
    EXPECT_EQ(steps.back(), messages::to_json(messages::UploadStep::failed(
                                "tab", "Failed to open file " + c.tab_path + ": " + c.failure)));
  }
  // The microphone track is looked for in the recordings folder only.
  auto r = run(rig, UploadArgs{"s1", std::nullopt, rig.tab_file("s1-mic.webm", "m"), false});
  ASSERT_FALSE(r.ok());
  // The count covers the rows above as well as the microphone call.
  EXPECT_EQ(rig.service.count(E::kPresign), 0u) << "nothing was sent for a refused path";

  // A temporary folder given with a trailing slash is the same folder.
  {
    testing_support::EnvGuard slash("TMPDIR", temp + "/");
    // tab_file builds its path without the extra slash, so the folder and the file's path differ
    // in spelling here.
    auto ok = run(rig, UploadArgs{"s1", rig.tab_file("s1-4-tab.webm", "x"), std::nullopt, false});
    EXPECT_TRUE(ok.ok()) << (ok.ok() ? "" : ok.error());
  }
  // A temporary folder below a linked folder: the microphone's recording is reported
  // by its resolved path, the system audio's by the linked one; both are in it.
  {
    const std::filesystem::path parent = rig.temp().parent_path();
    // The link stands beside the temporary folder and points to the parent of both, so link/name
    // and parent/name are one folder under two spellings.
    const std::filesystem::path link = parent / (rig.temp().filename().string() + "-link");
    ASSERT_EQ(::symlink(parent.c_str(), link.c_str()), 0);
    testing_support::EnvGuard linked("TMPDIR", (link / rig.temp().filename()).string());
    const std::string mic = rig.mic_file("s1-mic-5.webm", "m");
    rig.tab_file("s1-5-tab.webm", "x");
    // The file was written through the real path; this is the same file seen through the link.
    const std::string tab = (link / rig.temp().filename() / "s1-5-tab.webm").string();
    auto ok = run(rig, UploadArgs{"s1", tab, mic, false});
    ::unlink(link.c_str());
    // The link lies outside the rig's folder, so it is removed before an assertion can end the
    // test.
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_TRUE(ok->tab_r2_key.has_value());
    EXPECT_TRUE(ok->mic_r2_key.has_value()) << rig.steps().back();
  }
}

TEST(StartUploadTest, OnlyHttpsOrTheBasesOwnSchemeAndNoRedirects) {
  struct Case {
    const char* name;
    std::string prefix;
    std::vector<R> upload_script;
    std::string detail_part;
  };
  // A refused scheme counts as no response and not as a failed status, so the track ends at
  // attempt 1 without a retry.
  const std::vector<Case> cases = {
      {"file address", "file:///etc/", {}, "PUT upload failed (attempt 1): error sending request: refused an address "
                                           "with the scheme 'file' (allowed: http,https)"},
      {"ftp address", "ftp://127.0.0.1/", {}, "PUT upload failed (attempt 1): error sending request: refused an "
                                              "address with the scheme 'ftp' (allowed: http,https)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UploadRig rig;
    // The presign itself succeeds and hands out an address with this prefix, so it is the PUT that
    // gets refused.
    rig.service.set_upload_prefix(c.prefix);
    auto r = run(rig, UploadArgs{"s1", rig.tab_file("s1-tab.webm", "x"), std::nullopt, false});
    ASSERT_FALSE(r.ok());
    auto steps = rig.steps();
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_NE(steps[1].find(c.detail_part), std::string::npos) << steps[1];
  }
  // A redirect is a failed status, not followed.
  UploadRig rig;
  // One redirect for each of the three attempts, since a failed status is retried. With fewer, a
  // later attempt would get a normal answer and the upload would succeed.
  rig.service.script(E::kUpload, {{307, "", 0ms}, {307, "", 0ms}, {307, "", 0ms}});
  auto r = run(rig, UploadArgs{"s1", rig.tab_file("s1-tab.webm", "x"), std::nullopt, false});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(rig.service.count(E::kUpload), 3u);
  EXPECT_NE(rig.steps().back().find("PUT failed (HTTP 307 Temporary Redirect, attempt 3)"), std::string::npos);
  // With an https base, http addresses from the service are refused too.
  UploadRig https_rig;
  testing_support::EnvGuard api("VELMORANTH_API_URL", "https://127.0.0.1:1");
  auto h = run(https_rig, UploadArgs{"s1", https_rig.tab_file("s1-tab.webm", "x"), std::nullopt, false});
  ASSERT_FALSE(h.ok());
  EXPECT_NE(https_rig.steps().back().find("Presign request failed (attempt 1): error sending request: "),
            std::string::npos);
}

// Behind a web proxy, the proxy's answer that it opened the tunnel to the storage is
// not the storage's answer: a PUT whose tunnel breaks before the storage answered was
// not uploaded, and the track must not be reported (and then registered) as uploaded.
TEST(StartUploadTest, AProxysTunnelAnswerIsNotTheStoragesAnswer) {
  UploadRig rig;
  DroppingProxy proxy;
  testing_support::EnvGuard https_proxy("https_proxy", proxy.address());
  testing_support::EnvGuard http_proxy("http_proxy"), all_proxy("ALL_PROXY"), all_proxy_lower("all_proxy"),
      no_proxy("no_proxy"), no_proxy_upper("NO_PROXY");
  // http_proxy or ALL_PROXY could send the plain http calls to the fake service through a proxy,
  // and no_proxy could exempt the storage address. With these unset, the https_proxy set above is
  // what applies to the storage.
  for (const char* name : {"http_proxy", "ALL_PROXY", "all_proxy", "no_proxy", "NO_PROXY"}) ::unsetenv(name);
  // The service (http, reached directly) presigns https storage addresses, which go
  // through the proxy; the storage's name is never looked up.
  rig.service.set_upload_prefix("https://storage.invalid/upload/");
  // Names under .invalid are reserved and never resolve, so the PUT can get no further than the
  // proxy.
  auto r = run(rig, UploadArgs{"s1", rig.tab_file("s1-tab.webm", "tutor audio"), std::nullopt, false});
  // Shows that the PUT did reach the proxy; without this check a failed name lookup would look
  // much the same.
  EXPECT_GE(proxy.tunnels(), 1);
  // A broken tunnel is a missing response and ends the track at once, so no second presign
  // follows.
  EXPECT_EQ(rig.service.count(E::kPresign), 1u);
  ASSERT_FALSE(r.ok()) << result_text(r);
  EXPECT_EQ(r.error(), "Both uploads failed");
  const auto steps = rig.steps();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_NE(steps[1].find("Tab audio upload failed: PUT upload failed (attempt 1): error sending request: "),
            std::string::npos)
      << steps[1];
}

TEST(StartUploadTest, StalledPresignAndEmptyFile) {
  UploadRig rig;
  rig.service.script(E::kPresign, {FakeService::ordinary(10s)});
  UploadSettings settings;
  // The held presign answer brings no bytes, so the transfer stays below the floor set on the next
  // line and the client gives up after about 1 s, well before the 10 s are over.
  settings.low_speed_time = 1s;
  settings.low_speed_bytes = 1 << 20;
  auto r = run(rig, UploadArgs{"s1", rig.tab_file("s1-tab.webm", ""), std::nullopt, false}, settings);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(rig.steps().back(),
            R"({"step":"error","detail":"Tab audio upload failed: Presign request failed (attempt 1): error sending request: operation timed out"})");
  // A stalled request is a missing response too, so it is not tried again.
  EXPECT_EQ(rig.service.count(E::kPresign), 1u);

  // An empty file: declared size 0 and Content-Length 0.
  auto ok = run(rig, UploadArgs{"s1", rig.tab_file("s1-tab.webm", ""), std::nullopt, false});
  // The script held one reply, so this second call gets a normal answer, and it runs with the
  // default settings.
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_NE(rig.service.requests(E::kPresign).back().body.find(R"("declaredSize":0)"), std::string::npos);
  // An explicit 0 tells the storage that an empty body is meant.
  EXPECT_EQ(rig.service.requests(E::kUpload).back().header("content-length"), "0");
}

TEST(StartUploadTest, CredentialsDecideBeforeAnything) {
  UploadRig rig;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(rig.env.store->delete_credentials().ok());
  ::testing::internal::GetCapturedStderr();
  // The path is that of a valid recording, so the missing sign-in is what makes the call fail.
  auto r = run(rig, UploadArgs{"s1", rig.tab_file("s1-tab.webm", "x"), std::nullopt, false});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Not authenticated");
  // A credentials file that exists but lacks the token is a different failure from being signed
  // out, and the parser's message is passed on.
  testing_support::write_text(rig.env.credentials_file(), "{}");
  r = run(rig, UploadArgs{"s1", rig.tab_file("s1-tab.webm", "x"), std::nullopt, false});
  // Column 2 is the closing brace of {}, where the object ends without the field.
  EXPECT_EQ(r.error(), "Deserialize error: missing field `token` at line 1 column 2");
  // Covers both calls: the credentials are read before a step is announced or a request sent.
  EXPECT_TRUE(rig.steps().empty());
  EXPECT_TRUE(rig.service.requests().empty());
}

}  // namespace
}  // namespace vr::upload
