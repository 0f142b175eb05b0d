// create_session: metadata validation and the two attempts against the fake service.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/upload/upload_rig.h"
#include "upload/session.h"

namespace vr::upload {
namespace {

using testing_support::FakeService;
using testing_support::UploadRig;
using E = FakeService::Endpoint;
using R = FakeService::Reply;
using namespace std::chrono_literals;

TEST(RecordingMetadataTest, ValidationTable) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    TrackMetrics tab, mic;
    std::string expected;  // the rounded duration, or the inner text
  };
  // A track that took part, with a key and both metrics; none has nothing set. The rows that build
  // TrackMetrics by hand mix the two.
  auto up = [](const char* name, double d, uint64_t b) { return TrackMetrics{name, "key", d, b, true}; };
  auto none = [](const char* name) { return TrackMetrics{name, std::nullopt, std::nullopt, std::nullopt, false}; };
  // Rounding to whole seconds comes after the range check: 1834.5 gives 1835, and 0.4 passes as
  // above zero yet becomes 0. The limits are inclusive, 10800 seconds (3 hours) and 134217728
  // bytes (128 MiB); 10800.01 seconds or one byte more is refused. NaN needs care, as both < and >
  // are false for it. U+3000 counts as white space in a key. The tab is checked before the mic, so
  // its duration error wins over the mic's empty key.
  const std::vector<Case> cases = {
      {"mic only", none("tab"), up("mic", 1834.5, 10), "1835"},
      {"both, longest wins", up("tab", 1834.5, 10), up("mic", 1200.2, 10), "1835"},
      {"short track", none("tab"), up("mic", 0.4, 10), "0"},
      {"exactly the limits", up("tab", 10800, 134217728), none("mic"), "10800"},
      {"key without participation", TrackMetrics{"tab", "k", 1.0, 1, false}, up("mic", 1, 1),
       "tab upload key, metrics, and participation are inconsistent"},
      {"participation without key", TrackMetrics{"tab", std::nullopt, std::nullopt, std::nullopt, true},
       up("mic", 1, 1), "tab upload key, metrics, and participation are inconsistent"},
      {"metrics without key", TrackMetrics{"tab", std::nullopt, 3.0, std::nullopt, false}, up("mic", 1, 1),
       "tab upload key, metrics, and participation are inconsistent"},
      {"key without bytes", none("tab"), TrackMetrics{"mic", "k", 1.0, std::nullopt, true},
       "mic upload key, metrics, and participation are inconsistent"},
      {"blank mic key", none("tab"), TrackMetrics{"mic", " \t\u3000", 1.0, 1, true}, "mic upload key is empty"},
      {"empty tab key", TrackMetrics{"tab", "", 1.0, 1, true}, none("mic"), "tab upload key is empty"},
      {"tab first when both fail", up("tab", 10800.01, 1), TrackMetrics{"mic", "", 1.0, 1, true},
       "tab duration is outside the supported recording range"},
      {"zero duration", none("tab"), up("mic", 0, 1), "mic duration is outside the supported recording range"},
      {"negative duration", none("tab"), up("mic", -1, 1), "mic duration is outside the supported recording range"},
      {"infinite duration", none("tab"), up("mic", inf, 1), "mic duration is outside the supported recording range"},
      {"NaN duration", none("tab"), up("mic", std::nan(""), 1), "mic duration is outside the supported recording range"},
      {"zero bytes", none("tab"), up("mic", 1, 0), "mic bytes are outside the supported artifact range"},
      {"too many bytes", none("tab"), up("mic", 1, 134217729), "mic bytes are outside the supported artifact range"},
      {"nothing uploaded", none("tab"), none("mic"), "at least one uploaded track is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate_recording_metadata({c.tab, c.mic});
    // A success is compared as the bare number and a failure with the common prefix, so a row that
    // ends the wrong way can't match: if the first row failed, its error would be compared with
    // the prefix plus 1835.
    EXPECT_EQ(r.ok() ? std::to_string(*r) : r.error(),
              r.ok() ? c.expected : "Invalid recording metadata: " + c.expected);
  }
}

// A valid starting point: key, duration, bytes and participating stream agree for the mic, and the
// tab has none of them. Tests change single fields from here.
CreateSessionArgs mic_only_args() {
  CreateSessionArgs a;
  a.session_id = "s1";
  a.started_at = "2026-12-17T06:00:00.000Z";
  a.mic_r2_key = "sessions/s1/mic-1.webm";
  a.target_language = "es";
  a.participating_streams = {"mic"};
  a.mic_duration_secs = 120.0;
  a.mic_bytes = 50000;
  return a;
}

// Captures and drops what the call prints to stderr. GoogleTest allows one stderr capture at a
// time, so a caller must end its own before calling this.
Result<std::string> run(UploadRig& rig, const CreateSessionArgs& args, SessionSettings settings = {}) {
  ::testing::internal::CaptureStderr();
  auto r = create_session(args, *rig.env.store, rig.events, settings);
  ::testing::internal::GetCapturedStderr();
  return r;
}

TEST(CreateSessionTest, RegistersWithTheExactBody) {
  UploadRig rig;
  CreateSessionArgs a = mic_only_args();
  a.tutor_name = "Rosa";
  // Leaves out bytes and durationSecs, which the body below must carry as null.
  a.system_audio = *messages::parse_json(R"({"disposition":"stoppedBeforeStart","compatibility":"none",)"
                                         R"("uploadable":false,"firstPacketObserved":null,"lossReason":null})");
  auto r = run(rig, a);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "sess-1");
  EXPECT_EQ(rig.steps(), (std::vector<std::string>{R"({"step":"creating_session"})",
                                                   R"({"step":"done","detail":"sess-1"})"}));
  auto posts = rig.service.requests(E::kSessions);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("authorization"), "Bearer vlmr_test-token");
  EXPECT_EQ(posts[0].header("content-type"), "application/json");
  // Compared as one string, so key order and number format count too: durationSeconds is the
  // rounded whole number 120, while micDurationSecs keeps 120.0. The tab's fields are sent as null
  // and not left out, and the session id travels as recordingAttemptId.
  EXPECT_EQ(posts[0].body,
            R"({"startedAt":"2026-12-17T06:00:00.000Z","tabAudioR2Key":null,"micAudioR2Key":"sessions/s1/mic-1.webm",)"
            R"("targetLanguage":"es","tutorName":"Rosa","sessionTitle":null,"sessionType":"tutor",)"
            R"("recordingSource":"desktop_app","recordingAttemptId":"s1","durationSeconds":120,)"
            R"("languageCheckMode":"desktop_confirmation","recorderMetadata":{"appVersion":"2.4.10","micBytes":50000,)"
            R"("micDurationSecs":120.0,"os":"windows","participatingStreams":["mic"],"systemAudio":{"bytes":null,)"
            R"("compatibility":"none","disposition":"stoppedBeforeStart","durationSecs":null,)"
            R"("firstPacketObserved":null,"lossReason":null,"uploadable":false},"tabBytes":null,)"
            R"("tabDurationSecs":null}})");
}

// A limit per request that a prompt answer on loopback meets even on a starved machine
// (sanitizers, load 40); a request the service holds back never meets it, since held
// answers wait until the test releases them.
constexpr auto kRequestLimit = 2s;

TEST(CreateSessionTest, AttemptsTable) {
  SessionSettings fast;
  // Answers held for 60 s outlast this limit of 2 s, so the row with two of them takes at least 4
  // s.
  fast.total_timeout = kRequestLimit;
  struct Case {
    const char* name;
    std::vector<R> script;
    std::string result;
    size_t requests;
    bool done;
  };
  // A scripted reply serves one request, and after the script the service answers normally, so a
  // single 503 is followed by a successful second request. Two attempts are the limit. 503, 408, a
  // timeout and a success that can't be read are tried again; 401 and 501 are not. The last
  // attempt decides the text, as when 422 follows a timeout. An id that is a number is unreadable,
  // while a one-element array is accepted.
  const std::vector<Case> cases = {
      {"503 then created", {{503, "busy"}}, "sess-1", 2, true},
      {"408 then created", {{408, ""}}, "sess-1", 2, true},
      {"503 twice", {{503, "busy"}, {503, "still busy"}}, "Session creation failed (HTTP 503 Service Unavailable): still busy", 2, false},
      {"401 is final", {{401, "who"}}, "Session creation failed (HTTP 401 Unauthorized): who", 1, false},
      {"501 is final", {{501, ""}}, "Session creation failed (HTTP 501 Not Implemented): ", 1, false},
      {"created but unreadable, twice", {{201, "not json"}, {201, R"({"id":7})"}},
       "Failed to parse session response: error decoding response body", 2, false},
      {"created but unreadable, then fine", {{200, "[]"}}, "sess-1", 2, true},
      {"no answer in time, twice", {FakeService::ordinary(60s), FakeService::ordinary(60s)},
       "Session creation request timed out after 2 attempts", 2, false},
      {"no answer, then 422", {FakeService::ordinary(60s), {422, "bad"}},
       "Session creation failed (HTTP 422 Unprocessable Entity): bad", 2, false},
      {"array form of the answer", {{201, R"(["s-9"])"}}, "s-9", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each row, because requests and steps add up in it.
    UploadRig rig;
    rig.service.script(E::kSessions, c.script);
    auto r = run(rig, mic_only_args(), fast);
    EXPECT_EQ(r.ok() ? *r : r.error(), c.result);
    EXPECT_EQ(rig.service.count(E::kSessions), c.requests);
    auto steps = rig.steps();
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps[0], R"({"step":"creating_session"})");
    // A retry announces no new step, and a failure adds none: the error is in the return value
    // alone.
    EXPECT_EQ(steps.size(), c.done ? 2u : 1u);
  }
}

TEST(CreateSessionTest, ARetryAfterATimeoutRegistersTwiceAndTheServiceSeesTheSameAttemptId) {
  UploadRig rig;
  SessionSettings fast;
  fast.total_timeout = kRequestLimit;
  // The first request is registered only after the client gave up on it: it is held
  // until released below.
  rig.service.script(E::kSessions, {FakeService::ordinary(60s)});
  auto r = run(rig, mic_only_args(), fast);
  ASSERT_TRUE(r.ok()) << r.error();
  auto posts = rig.service.requests(E::kSessions);
  ASSERT_EQ(posts.size(), 2u);
  // A request that timed out may still be registered later, so the retry has to carry the same
  // recordingAttemptId for the service to see that both mean one recording.
  EXPECT_EQ(posts[0].body, posts[1].body);
  // The first request is still held back; once the service lets it through, the
  // registration it makes is a duplicate of the second's.
  rig.service.release_delays();
  EXPECT_EQ(rig.service.duplicate_sessions(), 1u);
}

TEST(CreateSessionTest, NothingSentWhenInvalidOrSignedOut) {
  UploadRig rig;
  CreateSessionArgs bad = mic_only_args();
  // The key and metrics stay, so the track looks uploaded but not taking part.
  bad.participating_streams = {};
  auto r = run(rig, bad);
  EXPECT_EQ(r.error(), "Invalid recording metadata: mic upload key, metrics, and participation are inconsistent");
  ::testing::internal::CaptureStderr();
  // The rig signed in when it was built; this is what makes the next call unauthenticated.
  ASSERT_TRUE(rig.env.store->delete_credentials().ok());
  ::testing::internal::GetCapturedStderr();
  r = run(rig, mic_only_args());
  EXPECT_EQ(r.error(), "Not authenticated");
  // Covers both calls above: validation and the sign-in check come before the first step is
  // announced.
  EXPECT_TRUE(rig.steps().empty());
  EXPECT_TRUE(rig.service.requests().empty());

  // A service that cannot be reached at all.
  UploadRig closed;
  // Declared after the rig, so it replaces the address the rig has set.
  testing_support::EnvGuard api("VELMORANTH_API_URL", "http://127.0.0.1:1");
  auto c = run(closed, mic_only_args());
  ASSERT_FALSE(c.ok());
  // rfind from position 0 matches only at the start, which leaves the wording after the prefix
  // open.
  EXPECT_EQ(c.error().rfind("Session creation request failed: error sending request: ", 0), 0u) << c.error();
}

}  // namespace
}  // namespace vr::upload
