// The system-audio commands through the dispatcher and through the headless runner,
// and two program instances on one temporary folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/commands.h"
#include "audio/registry.h"
#include "audio_fixture.h"
#include "lib/dispatcher.h"
#include "lib/dispatcher_bodies.h"
#include "lib/dispatcher_test_support.h"
#include "messages/json.h"
#include "platform/runtime/runtime.h"
#include "platform/temp_folder.h"
#include "account/runner_driver.h"

namespace vr::audio {
namespace {

using lib::testing_support::RecordingResponder;
using testing::Harness;
using vr::testing_support::RunnerDriver;
using ::testing::HasSubstr;
using vr::testing_support::TempFolder;

// Sends commands through a real dispatcher bound to the given state, so argument checks, handlers
// and reply texts are tested together.
struct Dispatch {
  rt::Runtime runtime;
  // Built from runtime, so it is declared after it: members are destroyed in reverse order and the
  // dispatcher goes first.
  lib::Dispatcher dispatcher{runtime};

  explicit Dispatch(const AudioState& state) { register_system_audio_commands(dispatcher, state); }

  // Sends one command and blocks until its reply is recorded. If none arrives the test is marked
  // as failed and an empty Reply comes back, so the caller's checks can still run.
  lib::testing_support::Reply call(const std::string& name, const std::string& args) {
    auto parsed = messages::parse_json(args);
    EXPECT_TRUE(parsed.ok()) << args;
    auto responder = std::make_shared<RecordingResponder>();
    EXPECT_TRUE(dispatcher.dispatch(lib::Call{name, *parsed, responder, nullptr, nullptr}));
    auto reply = responder->wait();
    EXPECT_TRUE(reply) << name;
    return reply.value_or(lib::testing_support::Reply{});
  }
};

// Pastes the values in unescaped, so they must hold no quote or backslash. The epoch is written as
// a JSON number, the rest as strings.
std::string confirm_args(const std::string& id, uint64_t epoch, const std::string& tid, const std::string& session) {
  return R"({"captureRequestId":")" + id + R"(","epoch":)" + std::to_string(epoch) + R"(,"terminalId":")" + tid +
         R"(","sessionId":")" + session + R"("})";
}

TEST(SystemAudioCommands, AcknowledgeAndRetireThroughTheDispatcher) {
  Harness h;
  ::testing::internal::CaptureStderr();
  auto [id, epoch] = testing::committed(h, "req-1", "sess");
  ::testing::internal::GetCapturedStderr();
  Dispatch d(h.state);
  // The terminal id joins the request id and the epoch. This is the first capture of a new
  // harness, so its epoch is 1.
  const std::string tid = "terminal:req-1:1";

  // Nothing has been acknowledged yet, so even fully matching arguments cannot retire the record.
  auto early = d.call("retire_terminal", confirm_args(id, epoch, tid, "sess"));
  EXPECT_FALSE(early.ok);
  EXPECT_EQ(early.text, "terminal retirement did not match");
  // Only the session differs. The refusal must leave the record as it was, since the same call
  // with the right session succeeds next.
  auto wrong = d.call("ack_terminal", confirm_args(id, epoch, tid, "other"));
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.text, "terminal acknowledgement did not match");
  auto ack = d.call("ack_terminal", confirm_args(id, epoch, tid, "sess"));
  EXPECT_TRUE(ack.ok);
  EXPECT_EQ(ack.text, "null");
  auto retire = d.call("retire_terminal", confirm_args(id, epoch, tid, "sess"));
  EXPECT_TRUE(retire.ok);
  EXPECT_EQ(retire.text, "null");
  // Unlike the two commands above, this one answers ok for ids that belong to no capture.
  auto invalid = d.call("retire_invalid_terminal_delivery", R"({"captureRequestId":"x","sessionId":"y"})");
  EXPECT_TRUE(invalid.ok);
  EXPECT_EQ(invalid.text, "null");
  auto permission = d.call("check_permission", "{}");
  EXPECT_TRUE(permission.ok);
  EXPECT_EQ(permission.text, R"({"screen_recording":true,"was_previously_granted":false})");
  // The command leaves its mark in the shared state: the memo now says the permission was checked.
  EXPECT_EQ(h.state.permission_memo->lock()->checked, true);

  // Arguments are checked before any record is looked up, so the error names the missing key
  // instead of reporting a mismatch.
  auto missing = d.call("ack_terminal", R"({"captureRequestId":"req-1","terminalId":"t","sessionId":"s"})");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text, "invalid args `epoch` for command `ack_terminal`: command ack_terminal missing required key epoch");
  // The epoch is unsigned, so -1 is refused as an invalid argument and never becomes a huge
  // number. Only the start of the text is compared.
  auto negative = d.call("retire_terminal", R"({"captureRequestId":"req-1","epoch":-1,"terminalId":"t","sessionId":"s"})");
  EXPECT_FALSE(negative.ok);
  EXPECT_THAT(negative.text, HasSubstr("invalid args `epoch` for command `retire_terminal`"));
}

TEST(SystemAudioCommands, TruthMessagesGoOutInTheirJsonForm) {
  auto channel = std::make_shared<lib::testing_support::MemoryChannel>(7);
  ASSERT_TRUE(send_truth_message(channel, messages::CaptureTruthMessage(messages::CaptureTruthMessage::FirstPacket{
                                              "c1", 3, messages::CapturePlatform::kWindows, true}))
                  .ok());
  ASSERT_EQ(channel->messages.size(), 1u);
  EXPECT_EQ(channel->messages[0],
            R"({"kind":"firstPacket","captureRequestId":"c1","epoch":3,"platform":"windows","silent":true})");
  // Without a channel the send reports failure to its caller; it neither crashes nor passes as
  // delivered.
  EXPECT_FALSE(send_truth_message(nullptr, messages::CaptureTruthMessage{}).ok());
}

TEST(SystemAudioCommands, AnswerThroughTheRunner) {
  TempFolder dir;
  // A private TMPDIR gives the runner a lock file of its own, so another running instance cannot
  // contend with it.
  RunnerDriver runner({VR_IPC_RUNNER_PATH}, {{"TMPDIR", dir.path().string()}});
  EXPECT_EQ(runner.call(R"({"id":1,"cmd":"check_permission","args":{}})"),
            R"({"id":1,"ok":true,"value":{"screen_recording":true,"was_previously_granted":false}})");
  EXPECT_EQ(runner.call(R"({"id":2,"cmd":"open_screen_recording_settings","args":{}})"),
            R"({"id":2,"ok":true,"value":null})");
  // The arguments are well formed, but a new process has committed nothing, so the lookup fails
  // with the same text as through the dispatcher.
  EXPECT_EQ(runner.call(R"({"id":3,"cmd":"ack_terminal","args":)" + confirm_args("c1", 1, "terminal:c1:1", "s1") +
                        "}"),
            R"({"id":3,"ok":false,"error":"terminal acknowledgement did not match"})");
  EXPECT_EQ(runner.call(R"({"id":4,"cmd":"retire_terminal","args":)" + confirm_args("c1", 1, "terminal:c1:1", "s1") +
                        "}"),
            R"({"id":4,"ok":false,"error":"terminal retirement did not match"})");
  EXPECT_EQ(runner.call(R"({"id":5,"cmd":"retire_invalid_terminal_delivery","args":{"captureRequestId":"c1","sessionId":"s1"}})"),
            R"({"id":5,"ok":true,"value":null})");
  EXPECT_EQ(runner.call(R"({"id":6,"cmd":"retire_invalid_terminal_delivery","args":{"captureRequestId":"c1"}})"),
            R"({"id":6,"ok":false,"error":"invalid args `sessionId` for command `retire_invalid_terminal_delivery`: )"
            R"(command retire_invalid_terminal_delivery missing required key sessionId"})");
  EXPECT_EQ(runner.finish(), 0);
  // The file outlives the process. Its presence shows that the lock was taken in this folder, not
  // that somebody still holds it.
  EXPECT_TRUE(std::filesystem::exists(dir / kProcessLockFileName)) << "the runner took the lock in its folder";
}

// A second instance on the same temporary folder while the first runs: every
// admission finds the lock contended and is refused, asking for a restart; once the
// first exits, the next admission takes the lock and gets epoch 1.
TEST(SystemAudioCommands, SecondInstanceIsRefusedUntilTheFirstExits) {
  TempFolder dir;
  RunnerDriver first({VR_IPC_RUNNER_PATH}, {{"TMPDIR", dir.path().string()}});
  // Any answer proves the runner has created its state, and with it taken the lock.
  ASSERT_THAT(first.call(R"({"id":1,"cmd":"check_permission","args":{}})"), HasSubstr(R"("ok":true)"));

  AudioStateOptions o;
  // Points this process's state at the runner's folder. The lambda refers to dir, which therefore
  // has to outlive the state.
  o.temp_folder = [&] { return LockFolder(dir.path()); };
  AudioState second = create_audio_state(std::move(o));
  // Repeating the attempt shows that a refusal is stable: each try meets the contended lock again
  // and gives the same answer under its own request id.
  for (int i = 0; i < 3; ++i) {
    ::testing::internal::CaptureStderr();
    auto a = admit_capture(second, "req-" + std::to_string(i), "s1");
    const std::string line = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(a.admitted());
    const auto& r = std::get<StartAdmission::Rejected>(a.value);
    EXPECT_EQ(r.reason, messages::StartRejectReason::kProcessLockUnavailable);
    EXPECT_TRUE(r.restart_required);
    EXPECT_EQ(messages::to_json(messages::StartCaptureResult(r)),
              R"({"kind":"rejected","captureRequestId":"req-)" + std::to_string(i) +
                  R"(","reason":"processLockUnavailable","restartRequired":true})");
    EXPECT_THAT(line, HasSubstr("event=process_lifetime_lock context=start_admission capture_request_id=req-" +
                                std::to_string(i) + " lock_outcome=contended"));
  }
  // The first instance must have exited before the next admission, because its lock goes free only
  // then.
  EXPECT_EQ(first.finish(), 0);

  ::testing::internal::CaptureStderr();
  auto a = admit_capture(second, "req-after", "s1");
  const std::string line = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(a.admitted());
  // Still 1 after three refusals: a refused admission uses up no epoch.
  EXPECT_EQ(std::get<StartAdmission::Admitted>(a.value).epoch, 1u);
  EXPECT_THAT(line, HasSubstr("lock_outcome=held"));

}

}  // namespace
}  // namespace vr::audio
