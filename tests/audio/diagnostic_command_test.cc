/*
 * Compares the text of diagnostic lines, character for character, with what the system audio code
 * should write about front-end events, refused starts and loss reasons. An event travels from JSON
 * text through parse_json and from_value into a typed value, which frontend_event_body turns into
 * the body of one line. The command test runs the same path through a dispatcher, with standard
 * error captured and a responder that keeps the answer. The refusal and loss reason tests need no
 * JSON and call the formatting functions directly. Expected strings are written out in full, so a
 * renamed key, a changed order or a changed spelling fails here.
 */
#include "audio/diagnostic_command.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/diagnostics.h"
#include "messages/json.h"
#include "platform/runtime/runtime.h"

namespace vr::audio {
namespace {

using messages::Json;

// The body is what frontend_event_body returns, without the leading tag and the closing newline
// that the command test below expects around it.
struct LineCase {
  const char* event_json;
  std::string body;
};

// A status may arrive as a plain string or as an object with one key, and both print only the
// name. An epoch that is left out prints none while 0 prints 0, so the two stay apart. The largest
// 64-bit value, 18446744073709551615, must come through digit for digit, which a detour through a
// double would not allow. The detail of start_invoke_decode does not appear in its line.
TEST(FrontendEventLineTest, OneLinePerVariant) {
  const std::string long_id(100, 'q');
  const std::vector<LineCase> cases = {
      {R"({"event":"cleanup_record_loaded","status":"valid_null_epoch"})",
       "event=cleanup_record_loaded status=valid_null_epoch"},
      {R"({"event":"cleanup_record_loaded","status":{"malformed":null}})",
       "event=cleanup_record_loaded status=malformed"},
      {R"({"event":"successor_reconcile_requested","sequence":1,"captureRequestId":"c-1"})",
       "event=successor_reconcile_requested sequence=1 capture_request_id=c-1 epoch=none"},
      {R"({"event":"successor_reconcile_requested","sequence":2,"captureRequestId":"c","epoch":0})",
       "event=successor_reconcile_requested sequence=2 capture_request_id=c epoch=0"},
      {R"({"event":"successor_reconcile_requested","sequence":18446744073709551615,"captureRequestId":"c",)"
       R"("epoch":18446744073709551615})",
       "event=successor_reconcile_requested sequence=18446744073709551615 capture_request_id=c "
       "epoch=18446744073709551615"},
      {R"({"event":"successor_reconcile_result","sequence":3,"captureRequestId":"C:\\x","outcome":"invoke_error"})",
       "event=successor_reconcile_result sequence=3 capture_request_id=redacted outcome=invoke_error"},
      {R"({"event":"cleanup_record_clear_result","captureRequestId":"c","outcome":"cleared"})",
       "event=cleanup_record_clear_result capture_request_id=c outcome=cleared"},
      {R"({"event":"start_blocked_frontend","captureRequestId":"c","reason":"restart_required"})",
       "event=start_blocked_frontend capture_request_id=c reason=restart_required"},
      {R"({"event":"start_invoke_decode","captureRequestId":"c","outcome":"recording","detail":{"x":1}})",
       "event=start_invoke_decode capture_request_id=c outcome=recording"},
      {R"({"event":"start_invoke_error","captureRequestId":""})", "event=start_invoke_error capture_request_id=none"},
      {R"({"event":"start_invoke_error","captureRequestId":"a\tb\nc"})",
       "event=start_invoke_error capture_request_id=abc"},
      {R"(["start_invoke_error","p"])", "event=start_invoke_error capture_request_id=p"},
  };
  for (const auto& c : cases) {
    // Both steps are asserted before their result is dereferenced, so a bad row ends the test with
    // its JSON text instead of reading an absent value.
    auto parsed = messages::parse_json(c.event_json);
    ASSERT_TRUE(parsed.ok()) << c.event_json;
    auto event = messages::from_value<messages::FrontendSystemAudioDiagnosticEvent>(*parsed);
    ASSERT_TRUE(event.ok()) << c.event_json << ": " << event.error();
    EXPECT_EQ(frontend_event_body(*event), c.body) << c.event_json;
  }
  // This case stands outside the table because event_json is a const char*: a pointer into a
  // string concatenated in place would dangle once the row was built. The 100 letters must come
  // out as 96.
  auto parsed = messages::parse_json(R"({"event":"start_invoke_error","captureRequestId":")" + long_id + "\"}");
  auto event = messages::from_value<messages::FrontendSystemAudioDiagnosticEvent>(*parsed);
  EXPECT_EQ(frontend_event_body(*event), "event=start_invoke_error capture_request_id=" + std::string(96, 'q'));
}

// Keeps both kinds of answer in one list, told apart by the prefix, so a test can check the kind,
// the text and the number of answers together. The list has no lock and is read as soon as
// dispatch returns, so the answer has to be given within that call.
class RecordingResponder final : public lib::Responder {
 public:
  void resolve(std::string json) override { answers.push_back("ok " + json); }
  void reject(std::string error) override { answers.push_back("err " + error); }
  std::vector<std::string> answers;
};

// Accepted arguments give one line and the answer null; refused ones give an error and leave
// standard error empty. An unknown key beside event is ignored, but captureRequestID with a
// capital D does not count as captureRequestId and is reported as a missing field. A missing event
// and a null event have different messages.
TEST(LogSystemAudioDiagnosticTest, WritesOneLineOrRefusesWithoutWriting) {
  rt::Runtime rt(rt::Runtime::Options{.worker_threads = 1});
  lib::Dispatcher d(rt);
  register_diagnostic_command(d);
  struct Case {
    const char* payload;
    std::string answer;
    std::string stderr_text;
  };
  // The part that the refused rows share; what follows it in a row is the decoder's own message.
  const std::string prefix = "err invalid args `event` for command `log_system_audio_diagnostic`: ";
  const std::vector<Case> cases = {
      {R"({"event":{"event":"start_invoke_error","captureRequestId":""}})", "ok null",
       "VL_SYSTEM_AUDIO_CAPTURE event=start_invoke_error capture_request_id=none\n"},
      {R"({"event":{"event":"start_invoke_error","captureRequestId":"a/b"},"other":1})", "ok null",
       "VL_SYSTEM_AUDIO_CAPTURE event=start_invoke_error capture_request_id=redacted\n"},
      {R"({})", prefix + "command log_system_audio_diagnostic missing required key event", ""},
      {R"({"event":null})",
       prefix + "invalid type: null, expected internally tagged enum FrontendSystemAudioDiagnosticEvent", ""},
      {R"({"event":{"event":"start_invoke_error","captureRequestID":"x"}})",
       prefix + "missing field `captureRequestId`", ""},
      {R"({"event":["start_invoke_error"]})",
       prefix + "invalid length 0, expected struct variant FrontendSystemAudioDiagnosticEvent::StartInvokeError "
                "with 1 element",
       ""},
      {R"({"event":{"event":"cleanup_record_loaded","status":"Malformed"}})",
       prefix + "unknown variant `Malformed`, expected one of `none`, `valid_epoch`, `valid_null_epoch`, "
                "`malformed`, `unreadable`",
       ""},
  };
  for (const auto& c : cases) {
    auto responder = std::make_shared<RecordingResponder>();
    testing::internal::CaptureStderr();
    // Dispatch returns true for the refused rows too: the command was found, and the refusal goes
    // to the responder.
    ASSERT_TRUE(d.dispatch(lib::Call{"log_system_audio_diagnostic", *messages::parse_json(c.payload), responder,
                                     {}, nullptr}));
    // For refused rows the expected text is empty, which shows that the arguments are checked
    // before anything is written.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text) << c.payload;
    ASSERT_EQ(responder->answers.size(), 1u) << c.payload;
    EXPECT_EQ(responder->answers[0], c.answer) << c.payload;
  }
}

// The reply alone decides result_kind, reject_reason and restart_required. Rejected brings its own
// reason and flag, Terminal has neither, and Waiting or Recording, which are no refusals, print as
// invalid. The cause is a separate argument and shows up only in cause_reason.
TEST(StartRefusalLineTest, ReplyDecidesKindReasonAndRestartFlag) {
  using messages::StartCaptureResult;
  // Used twice: in the first row of the table and in the log_start_refusal check at the end.
  StartCaptureResult::Rejected rejected;
  rejected.capture_request_id = "c";
  rejected.reason = messages::StartRejectReason::kProcessLockUnavailable;
  rejected.restart_required = true;
  struct Case {
    StartCaptureResult reply;
    std::optional<messages::LossReason> cause;
    std::string body;
  };
  const std::vector<Case> cases = {
      {StartCaptureResult(rejected), std::nullopt,
       "event=refused capture_request_id=id/x stage=admission cause_reason=none result_kind=rejected "
       "reject_reason=process_lock_unavailable restart_required=true detail_code=admission_rejected"},
      {StartCaptureResult(StartCaptureResult::Terminal{}), messages::LossReason::kFirstPacketTimeout,
       "event=refused capture_request_id=id/x stage=admission cause_reason=first_packet_timeout "
       "result_kind=terminal reject_reason=none restart_required=false detail_code=admission_rejected"},
      {StartCaptureResult(StartCaptureResult::Waiting{}), messages::LossReason::kEncoderConsumerClosed,
       "event=refused capture_request_id=id/x stage=admission cause_reason=encoder_consumer_closed "
       "result_kind=invalid reject_reason=none restart_required=false detail_code=admission_rejected"},
      {StartCaptureResult(StartCaptureResult::Recording{}), std::nullopt,
       "event=refused capture_request_id=id/x stage=admission cause_reason=none result_kind=invalid "
       "reject_reason=none restart_required=false detail_code=admission_rejected"},
  };
  for (const auto& c : cases) {
    std::string body = start_refusal_body("id/x", "admission", c.cause, c.reply, "admission_rejected");
    // The id holds a slash, so it is redacted.
    std::string expected = c.body;
    // The rows spell the id as it is passed in, and the four characters of id/x are swapped here
    // for the redacted form. Each row must contain id/x, since replace throws when find returns
    // npos.
    expected.replace(expected.find("id/x"), 4, "redacted");
    EXPECT_EQ(body, expected);
  }
  testing::internal::CaptureStderr();
  // The function hands back the reply it was given, unchanged, so a caller can log a refusal and
  // return it in one expression.
  StartCaptureResult back = log_start_refusal("c", "s", std::nullopt, StartCaptureResult(rejected), "d");
  EXPECT_EQ(back, StartCaptureResult(rejected));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "VL_SYSTEM_AUDIO_CAPTURE event=refused capture_request_id=c stage=s cause_reason=none "
            "result_kind=rejected reject_reason=process_lock_unavailable restart_required=true detail_code=d\n");
}

// The snake form is the one the refused line prints as cause_reason, the other is what
// exit_reason_value wraps. The list is kept by hand: a reason added to the enum is checked only
// once it has a row here.
TEST(LossReasonNamesTest, BothFormsForEveryReason) {
  using L = messages::LossReason;
  const std::vector<std::tuple<L, std::string, std::string>> cases = {
      {L::kInitFailed, "init_failed", "InitFailed"},
      {L::kFirstPacketTimeout, "first_packet_timeout", "FirstPacketTimeout"},
      {L::kStopBeforeStart, "stop_before_start", "StopBeforeStart"},
      {L::kDataDiscontinuity, "data_discontinuity", "DataDiscontinuity"},
      {L::kWorkerExited, "worker_exited", "WorkerExited"},
      {L::kWorkerPanic, "worker_panic", "WorkerPanic"},
      {L::kEndpointChanged, "endpoint_changed", "EndpointChanged"},
      {L::kEncoderConsumerClosed, "encoder_consumer_closed", "EncoderConsumerClosed"},
      {L::kShutdownTimeout, "shutdown_timeout", "ShutdownTimeout"},
      {L::kEncoderFinalizeFailed, "encoder_finalize_failed", "EncoderFinalizeFailed"},
      {L::kProbeFailed, "probe_failed", "ProbeFailed"},
      {L::kUnknown, "unknown", "Unknown"},
  };
  for (const auto& [reason, snake, display] : cases) {
    EXPECT_EQ(loss_reason_snake(reason), snake);
    EXPECT_EQ(loss_reason_display(reason), display);
  }
  // An absent reason prints as a bare None and a present one inside Some(...), so neither can be
  // taken for the other.
  EXPECT_EQ(exit_reason_value(L::kWorkerPanic), "Some(WorkerPanic)");
  EXPECT_EQ(exit_reason_value(std::nullopt), "None");
}

}  // namespace
}  // namespace vr::audio
