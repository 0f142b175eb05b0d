/*
 * Checks the exact JSON that session requests, recorder metadata and the session limit state are
 * written as, and which create-session replies are accepted. The metadata tests parse a summary
 * from text, hand it to a builder, then inspect the result or compare its written form with a
 * whole string. Two outcomes are kept apart: a summary with a structural fault yields no metadata
 * at all, while a well-formed but ineligible one is kept with uploadable false and both metrics
 * emptied. The tests share no mutable state, so their order does not matter.
 */
#include "messages/session.h"

#include <gtest/gtest.h>

#include <limits>

#include "messages/session_limit.h"

namespace vr::messages {
namespace {

// A bad text is reported with EXPECT because ASSERT cannot be used in a function that returns a
// value. The default Json then lets the calling test run on instead of reading a failed result.
Json summary(const char* json) {
  auto v = parse_json(json);
  EXPECT_TRUE(v.ok()) << json;
  return v.ok() ? *v : Json();
}

// Meets all the eligibility rules and carries one unknown member, extra, which must not reach the
// written metadata.
constexpr const char* kCleanSummary =
    R"({"disposition":"clean","compatibility":"none","uploadable":true,"firstPacketObserved":true,)"
    R"("lossReason":null,"durationSecs":120,"bytes":50000,"extra":{"ignored":[1]}})";

// Whole texts are compared, so member order counts: the request's own members keep a fixed order
// that is not alphabetical, while those inside recorderMetadata come in name order.
TEST(SessionRequestWriting, MembersInFixedOrderWithNulls) {
  CreateSessionRequest req;
  req.started_at = "2026-12-17T02:00:00.000Z";
  req.mic_audio_r2_key = "k-mic";
  req.target_language = "de";
  req.recording_attempt_id = "s-1";
  req.duration_seconds = 95;
  req.language_check_mode = std::string(CreateSessionRequest::kDesktopConfirmation);
  // After the streams come tab duration, tab bytes, mic duration, mic bytes and the system audio
  // summary, so 94.6 and 2048 land in micDurationSecs and micBytes. With no summary, systemAudio
  // is left out rather than written as null.
  req.recorder_metadata = build_recorder_metadata({"mic"}, std::nullopt, std::nullopt, 94.6, 2048, std::nullopt);
  EXPECT_EQ(to_json(req),
            R"({"startedAt":"2026-12-17T02:00:00.000Z","tabAudioR2Key":null,"micAudioR2Key":"k-mic",)"
            R"("targetLanguage":"de","tutorName":null,"sessionTitle":null,"sessionType":"tutor",)"
            R"("recordingSource":"desktop_app","recordingAttemptId":"s-1","durationSeconds":95,)"
            R"("languageCheckMode":"desktop_confirmation","recorderMetadata":{"appVersion":"2.4.10",)"
            R"("micBytes":2048,"micDurationSecs":94.6,"os":"windows","participatingStreams":["mic"],)"
            R"("tabBytes":null,"tabDurationSecs":null}})");

  // An unset language check mode disappears from the text, unlike an unset tab key, which is
  // written as null. An empty tutor name is a value of its own and must stay an empty string.
  req.language_check_mode.reset();
  req.tutor_name = "";
  req.session_title = "Lesson 3";
  const std::string json = to_json(req);
  EXPECT_EQ(json.find("languageCheckMode"), std::string::npos);
  EXPECT_NE(json.find(R"("tutorName":"","sessionTitle":"Lesson 3")"), std::string::npos);
}

TEST(RecorderMetadataBuilding, StreamsDurationsAndSummary) {
  // JSON has no NaN, so the tab duration must come out as null, without taking the 7 tab bytes
  // beside it along. The second "tab" shows that the stream list is not deduplicated.
  auto m = build_recorder_metadata({"mic", "tab", "tab"}, std::numeric_limits<double>::quiet_NaN(), 7,
                                   120.0, std::nullopt, summary(kCleanSummary));
  // Durations are written as doubles, so the summary's integer 120 comes back as 120.0, while
  // bytes stays the integer 50000.
  EXPECT_EQ(to_json(m),
            R"({"appVersion":"2.4.10","micBytes":null,"micDurationSecs":120.0,"os":"windows",)"
            R"("participatingStreams":["mic","tab","tab"],"systemAudio":{"bytes":50000,"compatibility":"none",)"
            R"("disposition":"clean","durationSecs":120.0,"firstPacketObserved":true,"lossReason":null,)"
            R"("uploadable":true},"tabBytes":7,"tabDurationSecs":null})");
  // A summary that is passed but unusable, here a default Json and then an array, gives the same
  // result as passing none.
  EXPECT_FALSE(build_recorder_metadata({}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, Json()).system_audio);
  EXPECT_FALSE(build_recorder_metadata({}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, summary("[1]")).system_audio);
  EXPECT_EQ(to_json(build_recorder_metadata({}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt)),
            R"({"appVersion":"2.4.10","micBytes":null,"micDurationSecs":null,"os":"windows","participatingStreams":[],"tabBytes":null,"tabDurationSecs":null})");
}

// The summary's own flag can veto an upload: 120 s and 50000 bytes are within the limits, yet
// uploadable false turns both into null. The descriptive members are still carried over.
TEST(SystemAudioMetadataBuilding, NotUploadableDropsDurationAndBytes) {
  auto m = build_system_audio_metadata(summary(
      R"({"disposition":"clean","compatibility":"none","uploadable":false,"firstPacketObserved":true,"lossReason":null,"durationSecs":120,"bytes":50000})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(to_json(*m),
            R"({"bytes":null,"compatibility":"none","disposition":"clean","durationSecs":null,"firstPacketObserved":true,"lossReason":null,"uploadable":false})");
}

// The input always claims uploadable true, so the expected column shows the builder's own
// decision. Three combinations pass: clean with a first packet and no loss reason; degraded with a
// first packet and endpointChanged or dataDiscontinuity; and legacyUnverified with macosLegacyF1
// and a null first packet.
TEST(SystemAudioMetadataBuilding, Eligibility) {
  // Four fields hold raw JSON text, so a row can tell null from a string and 1000 from 1000.0.
  // Disposition and compatibility are plain words that get their quotes when the text is
  // assembled.
  struct Case {
    const char* disposition;
    const char* compatibility;
    const char* first_packet;  // JSON text
    const char* loss_reason;   // JSON text
    const char* duration;      // JSON text
    const char* bytes;         // JSON text
    bool uploadable;
  };
  // The duration must be a number above 0 and at most 10800, fractions allowed: 120.5 passes,
  // 10800.5 does not. Bytes must be an integer from 1 to 134217728; one more is refused, and so
  // are 1000.0 and 1e3, although their values are whole.
  const Case cases[] = {
      {"clean", "none", "true", "null", "120", "50000", true},
      {"clean", "none", "true", "null", "120.5", "1", true},
      {"clean", "none", "true", "null", "10800", "134217728", true},
      {"degraded", "none", "true", R"("endpointChanged")", "60", "100", true},
      {"degraded", "none", "true", R"("dataDiscontinuity")", "60", "100", true},
      {"legacyUnverified", "macosLegacyF1", "null", "null", "60", "100", true},
      {"degraded", "none", "true", R"("workerPanic")", "60", "100", false},
      {"degraded", "none", "true", "null", "60", "100", false},
      {"clean", "none", "false", "null", "60", "100", false},
      {"clean", "none", "null", "null", "60", "100", false},
      {"clean", "macosLegacyF1", "true", "null", "60", "100", false},
      {"clean", "none", "true", R"("unknown")", "60", "100", false},
      {"legacyUnverified", "macosLegacyF1", "true", "null", "60", "100", false},
      {"stoppedBeforeStart", "none", "true", "null", "60", "100", false},
      {"failedUnverified", "none", "true", "null", "60", "100", false},
      {"clean", "none", "true", "null", "0", "100", false},
      {"clean", "none", "true", "null", "-1", "100", false},
      {"clean", "none", "true", "null", "10800.5", "100", false},
      {"clean", "none", "true", "null", "\"60\"", "100", false},
      {"clean", "none", "true", "null", "null", "100", false},
      {"clean", "none", "true", "null", "60", "0", false},
      {"clean", "none", "true", "null", "60", "134217729", false},
      {"clean", "none", "true", "null", "60", "1000.0", false},
      {"clean", "none", "true", "null", "60", "1e3", false},
      {"clean", "none", "true", "null", "60", "-5", false},
      {"clean", "none", "true", "null", "60", "null", false},
  };
  for (const auto& c : cases) {
    const std::string json = std::string(R"({"disposition":")") + c.disposition + R"(","compatibility":")" +
                             c.compatibility + R"(","uploadable":true,"firstPacketObserved":)" + c.first_packet +
                             R"(,"lossReason":)" + c.loss_reason + R"(,"durationSecs":)" + c.duration +
                             R"(,"bytes":)" + c.bytes + "}";
    auto m = build_system_audio_metadata(summary(json.c_str()));
    ASSERT_TRUE(m) << json;
    EXPECT_EQ(m->uploadable, c.uploadable) << json;
    // Both metrics follow the decision together. In the row with 60 s and 0 bytes only the size is
    // at fault, yet the valid duration is dropped as well.
    EXPECT_EQ(m->duration_secs.has_value(), c.uploadable) << json;
    EXPECT_EQ(m->bytes.has_value(), c.uploadable) << json;
  }
  // Without the two metrics at all.
  auto bare = build_system_audio_metadata(summary(
      R"({"disposition":"clean","compatibility":"none","uploadable":true,"firstPacketObserved":true,"lossReason":null})"));
  // Missing metrics act like null ones: they make the summary ineligible but do not count as a
  // structural fault, so metadata still comes back.
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->uploadable);
}

// Each object breaks one rule: a required member is missing, has the wrong JSON type or holds an
// unknown word. Words are matched with their case, so Clean and None fail. The lossReason member
// must be present even when it is null. No object has durationSecs or bytes, but that alone would
// not drop it, as the bare summary in the eligibility test shows.
TEST(SystemAudioMetadataBuilding, StructureChecksDropTheSummary) {
  const char* dropped[] = {
      R"({"compatibility":"none","uploadable":true,"firstPacketObserved":true,"lossReason":null})",
      R"({"disposition":"Clean","compatibility":"none","uploadable":true,"firstPacketObserved":true,"lossReason":null})",
      R"({"disposition":1,"compatibility":"none","uploadable":true,"firstPacketObserved":true,"lossReason":null})",
      R"({"disposition":"clean","uploadable":true,"firstPacketObserved":true,"lossReason":null})",
      R"({"disposition":"clean","compatibility":"None","uploadable":true,"firstPacketObserved":true,"lossReason":null})",
      R"({"disposition":"clean","compatibility":"none","firstPacketObserved":true,"lossReason":null})",
      R"({"disposition":"clean","compatibility":"none","uploadable":"true","firstPacketObserved":true,"lossReason":null})",
      R"({"disposition":"clean","compatibility":"none","uploadable":true,"lossReason":null})",
      R"({"disposition":"clean","compatibility":"none","uploadable":true,"firstPacketObserved":1,"lossReason":null})",
      R"({"disposition":"clean","compatibility":"none","uploadable":true,"firstPacketObserved":true})",
      R"({"disposition":"clean","compatibility":"none","uploadable":true,"firstPacketObserved":true,"lossReason":"gone"})",
      R"({"disposition":"clean","compatibility":"none","uploadable":true,"firstPacketObserved":true,"lossReason":3})",
      R"("clean")",
      R"([])",
      R"(null)",
  };
  for (const char* json : dropped) EXPECT_FALSE(build_system_audio_metadata(summary(json))) << json;
  // A null firstPacketObserved passes the checks.
  EXPECT_TRUE(build_system_audio_metadata(summary(
      R"({"disposition":"failedUnverified","compatibility":"none","uploadable":true,"firstPacketObserved":null,"lossReason":"workerPanic"})")));
}

// An object needs exactly one id, a string, and other members are skipped whatever they hold. An
// array needs exactly one string, which becomes the id. A repeated id is refused instead of
// letting the first or last win, and the stray bracket after the last object fails the whole body.
TEST(CreateSessionResponseReading, ObjectOrSingleStringArray) {
  struct Case {
    const char* body;
    bool ok;
  };
  const Case cases[] = {
      {R"({"id":"s-1"})", true},
      {R"({"other":{"x":[1]},"id":"s-1"})", true},
      {R"({"id":"s-1","n":7})", true},
      {R"(["s-1"])", true},
      {R"({"id":7})", false},
      {R"({"id":null})", false},
      {R"({})", false},
      {R"({"id":"s-1","id":"s-2"})", false},
      {R"(["s-1","s-2"])", false},
      {R"([])", false},
      {R"([1])", false},
      {R"("s-1")", false},
      {R"({"id":"s-1"}])", false},
  };
  for (const auto& c : cases) {
    auto r = from_json<CreateSessionResponse>(c.body);
    EXPECT_EQ(r.ok(), c.ok) << c.body;
    if (r.ok()) {
      // The accepted bodies all carry the same id, so one comparison covers both the object and
      // the array form.
      EXPECT_EQ(r->id, "s-1");
    }
  }
}

TEST(SessionLimitStateWriting, ShapeEscapesAndAbsence) {
  EXPECT_EQ(to_json(SessionLimitState{"abc", 1, SessionLimitPhase::kArmed}),
            R"({"sessionId":"abc","generation":1,"phase":"armed"})");
  EXPECT_EQ(to_json(SessionLimitState{"q\"\\\n\x01", 18446744073709551615ull, SessionLimitPhase::kWarned}),
            R"({"sessionId":"q\"\\\n\u0001","generation":18446744073709551615,"phase":"warned"})");
  // An id of blanks is written as it is, neither trimmed nor treated as absent.
  EXPECT_EQ(to_json(SessionLimitState{"   ", 2, SessionLimitPhase::kLimitReached}),
            R"({"sessionId":"   ","generation":2,"phase":"limitReached"})");
  EXPECT_EQ(to_json(std::optional<SessionLimitState>()), "null");
  // Reading the text back shows that writer and parser agree on the remaining short escapes and on
  // 0x1f. The bytes C3 A9 are one UTF-8 character and must return unchanged.
  auto round = parse_json(to_json(SessionLimitState{"\b\f\r\t\x1f\xc3\xa9", 3, SessionLimitPhase::kArmed}));
  ASSERT_TRUE(round.ok()) << round.error();
  EXPECT_EQ(round->find("sessionId")->as_string(), "\b\f\r\t\x1f\xc3\xa9");
}

}  // namespace
}  // namespace vr::messages
