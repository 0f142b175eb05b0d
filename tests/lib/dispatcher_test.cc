/*
 * Follows a call through the Dispatcher: the name is looked up in the command table, the JSON
 * payload is read by the kinds listed there, the registered body runs, and the responder gets a
 * single reply. The fixture gives each command a body that writes its arguments back as JSON, so
 * one text comparison covers the reading and the refusals. Inline commands reply before dispatch
 * returns and task commands from the runtime's worker threads, so a test waits on the responder or
 * for an idle runtime before it reads a task's reply.
 */
#include "lib/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/dispatcher_test_support.h"
#include "messages/args.h"
#include "messages/json.h"

namespace vr::lib {
namespace {

using namespace testing_support;

// A payload with a typo fails the test here with its text, and the null value returned lets the
// test go on without reading a failed result.
Json parse(const std::string& text) {
  auto r = messages::parse_json(text);
  EXPECT_TRUE(r.ok()) << text << ": " << r.error();
  return r.ok() ? *r : Json();
}

// Opens `{"__channel":K}` references as in-memory channels.
ChannelOpener memory_channels() {
  // The number in the reference becomes the channel's id, which lets echo show that two channel
  // arguments of one command were not swapped: start_capture gets "channel 1" for onLevel and
  // "channel 2" for onTruth.
  return [](const Json& ref) -> Result<ipc::ChannelPtr> {
    const Json* id = ref.find("__channel");
    // Refuses a missing __channel as well as one that is not an unsigned integer, with the value
    // described as in the dispatcher's own refusals.
    if (!id || !id->is_u64()) return err("invalid type: " + messages::describe(ref) + ", expected a channel reference");
    return ipc::ChannelPtr(std::make_shared<MemoryChannel>(id->as_u64()));
  };
}

// Writes the arguments a body received as one compact JSON object, so that a test
// sees exactly what reached the body.
std::string echo(const CommandSpec& spec, const Args& args) {
  // Goes by the table and not by the payload: keys come out in table order, extra keys disappear
  // and an absent optional argument is written as null. A payload with only sessionId for
  // stop_mic_capture therefore echoes with "epoch":null.
  std::string out;
  messages::JsonWriter w(out);
  w.begin_object();
  for (const ArgSpec& a : spec.args) {
    w.key(a.key);
    switch (a.kind) {
      case ArgKind::kString: w.string(args.string(a.key)); break;
      case ArgKind::kOptString: w.opt_string(args.opt_string(a.key)); break;
      case ArgKind::kU64: w.u64(args.u64(a.key)); break;
      case ArgKind::kOptU64: w.opt_u64(args.opt_u64(a.key)); break;
      // Numbers are written as floating point, so an integer 1 in the payload comes back as 1.0.
      case ArgKind::kF64: w.f64(args.f64(a.key)); break;
      case ArgKind::kOptF64: w.opt_f64(args.opt_f64(a.key)); break;
      case ArgKind::kBool: w.boolean(args.boolean(a.key)); break;
      case ArgKind::kOptBool: w.opt_bool(args.opt_bool(a.key)); break;
      case ArgKind::kStringList: messages::write_json(w, args.strings(a.key)); break;
      case ArgKind::kOptJson: messages::write_json(w, args.opt_json(a.key)); break;
      case ArgKind::kChannel:
        // The cast is unchecked and holds only because the tests that echo open their channels
        // with memory_channels.
        w.string("channel " + std::to_string(static_cast<MemoryChannel&>(*args.channel(a.key)).id));
        break;
      case ArgKind::kStopCaptureArgs: {
        const auto& v = args.get<messages::StopCaptureArgs>(a.key);
        // Written field by field, so the object form and the array form of the argument give the
        // same text and can share expectations.
        w.begin_object().key("captureRequestId").string(v.capture_request_id).key("epoch").opt_u64(v.epoch);
        w.end_object();
        break;
      }
      case ArgKind::kSuccessorCleanupArgs: {
        const auto& v = args.get<messages::SuccessorCleanupArgs>(a.key);
        w.begin_object().key("captureRequestId").string(v.capture_request_id).key("sessionId").string(v.session_id);
        w.key("epoch").u64(v.epoch).end_object();
        break;
      }
      case ArgKind::kOptPillEdge: {
        // An absent edge and a null one both arrive as an empty optional.
        auto edge = args.opt<messages::PillEdge>(a.key);
        if (edge) {
          w.string(messages::to_string(*edge));
        } else {
          w.null();
        }
        break;
      }
      // Reached by the diagnostic event, whose content is not echoed; a kind added to the enum
      // without a case above would land here too.
      default: w.string("event"); break;
    }
  }
  w.end_object();
  return out;
}

// A dispatcher whose every body echoes its arguments.
class EchoDispatcherTest : public ::testing::Test {
 protected:
  // Two workers run the task bodies. Registration follows each command's run kind, because the
  // dispatcher throws when a body is registered under the other kind.
  EchoDispatcherTest() : rt_(rt::Runtime::Options{.worker_threads = 2}), d_(rt_) {
    for (const auto& spec : command_table()) {
      // The bodies keep this pointer into the table, so the table has to stay in place for as long
      // as the dispatcher can run them.
      const CommandSpec* s = &spec;
      if (spec.runs == Runs::kInline) {
        d_.set_inline(spec.name, [s](const Invocation& inv) -> Answer { return echo(*s, inv.args); });
      } else {
        // The invocation is taken by value because a coroutine keeps its parameters in its own
        // frame, while a reference could dangle once the call has returned. The captured pointer
        // is not in that frame: it lives in the lambda, which has to outlast the task.
        d_.set_task(spec.name, [s](Invocation inv) -> rt::Task<Answer> { co_return echo(*s, inv.args); });
      }
    }
  }

  // Works for both run kinds, as it waits for the reply. If none comes, the checks fail and an
  // empty Reply is returned, so the caller's comparison fails too instead of reading a missing
  // value.
  Reply call(const std::string& name, const std::string& payload) {
    auto responder = std::make_shared<RecordingResponder>();
    bool handled = d_.dispatch(Call{name, parse(payload), responder, memory_channels(), nullptr});
    EXPECT_TRUE(handled) << name;
    auto r = responder->wait();
    EXPECT_TRUE(r.has_value()) << name;
    EXPECT_EQ(responder->count(), 1) << name;
    return r.value_or(Reply{});
  }

  // Declared before the dispatcher that refers to it, so it is built first and destroyed last.
  rt::Runtime rt_;
  Dispatcher d_;
};

// The checks complement each other: the loop finds a command whose run kind differs from the list
// above, the count of 13 finds a listed name that the table lacks, and the set's size finds a
// duplicate name. A new command needs the totals changed, and the list as well if it runs inline.
TEST(CommandTableTest, HoldsTheFortyThreeCommandsWithTheirRunKinds) {
  const std::set<std::string_view> inline_names = {
      "list_mic_devices",         "select_mic_device",
      "open_screen_recording_settings", "ack_terminal",          "retire_terminal",
      "retire_invalid_terminal_delivery", "reconcile_successor_cleanup", "log_system_audio_diagnostic",
      "arm_session_limit",        "disarm_session_limit",        "get_session_limit_state",
      "write_ribbon_entry_trace", "restart_app"};
  const auto& table = command_table();
  ASSERT_EQ(table.size(), 43u);
  std::set<std::string_view> names;
  int inline_count = 0;
  for (const auto& spec : table) {
    names.insert(spec.name);
    const bool expect_inline = inline_names.count(spec.name) > 0;
    EXPECT_EQ(spec.runs == Runs::kInline, expect_inline) << spec.name;
    // The comparison gives a bool, which adds 1 for an inline command and 0 for a task.
    inline_count += spec.runs == Runs::kInline;
    // Compares addresses: the lookup has to return the table's own entry, not an equal copy.
    EXPECT_EQ(find_command(spec.name), &spec);
  }
  EXPECT_EQ(names.size(), 43u);
  EXPECT_EQ(inline_count, 13);
}

TEST(DispatcherTest, InlineCommandsAnswerBeforeDispatchReturnsAndTasksAnswerLater) {
  // One worker, held by a gate: no task command can answer until the gate opens.
  rt::Runtime rt(rt::Runtime::Options{.worker_threads = 1});
  Dispatcher d(rt);
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // The state goes in as parameters, not captures. The lambda is a temporary that is gone after
  // this statement, and captures would go with it, while parameters are kept by the coroutine.
  rt.spawn([](std::mutex* m, std::condition_variable* c, bool* o) -> rt::Task<void> {
    std::unique_lock<std::mutex> l(*m);
    // Blocks the worker thread itself instead of suspending the coroutine; a suspended task would
    // free the only worker to run the commands.
    c->wait(l, [o] { return *o; });
    co_return;
  }(&mu, &cv, &open));

  std::map<std::string_view, std::shared_ptr<RecordingResponder>> responders;
  for (const auto& spec : command_table()) {
    auto r = std::make_shared<RecordingResponder>();
    ASSERT_TRUE(d.dispatch(Call{std::string(spec.name), parse("{}"), r, memory_channels(), nullptr}));
    // Checked with the gate still closed, so the expected 0 for tasks does not depend on timing.
    EXPECT_EQ(r->count(), spec.runs == Runs::kInline ? 1 : 0) << spec.name;
    responders[spec.name] = r;
  }
  {
    // Changed under the mutex, so the change cannot fall between the waiter's test of the flag and
    // its going to sleep, where the notification would be lost.
    std::lock_guard<std::mutex> l(mu);
    open = true;
  }
  cv.notify_all();
  // Returns once the queued commands have run, so the replies below can be read without waiting
  // for each.
  rt.wait_idle();
  for (const auto& spec : command_table()) {
    auto reply = responders[spec.name]->reply();
    ASSERT_TRUE(reply.has_value()) << spec.name;
    EXPECT_EQ(responders[spec.name]->count(), 1) << spec.name;
    EXPECT_FALSE(reply->ok) << spec.name;
    // Without a body every command reads its arguments first, then answers that it
    // is not available.
    const std::string not_available = "command " + std::string(spec.name) + " is not available in this build";
    // An empty payload satisfies a command whose arguments are all optional, and such a command
    // gets as far as its missing body.
    if (spec.args.empty() || std::all_of(spec.args.begin(), spec.args.end(),
                                         [](const ArgSpec& a) { return is_optional(a.kind); })) {
      EXPECT_EQ(reply->text, not_available);
    } else {
      // The search cannot come back empty, since this branch means that at least one argument is
      // required. For set_mic_capture_muted it finds sessionId, so the refusal names that key,
      // although epoch and muted are missing too.
      const ArgSpec& first_required = *std::find_if(spec.args.begin(), spec.args.end(),
                                                    [](const ArgSpec& a) { return !is_optional(a.kind); });
      EXPECT_EQ(reply->text, "invalid args `" + std::string(first_required.key) + "` for command `" +
                                 std::string(spec.name) + "`: command " + std::string(spec.name) +
                                 " missing required key " + std::string(first_required.key));
    }
  }
}

TEST(DispatcherTest, NamesMatchExactly) {
  rt::Runtime rt(rt::Runtime::Options{.worker_threads = 1});
  Dispatcher d(rt);
  // Near misses in letter case, spacing and length. The last name holds 17 characters, the 16 of
  // list_mic_devices and a zero byte; the length is passed because construction from a plain
  // literal would stop at the zero and give the valid name.
  for (const std::string& name : std::vector<std::string>{"List_mic_devices", "list_mic_devices ", " list_mic_devices", "LIST_MIC_DEVICES",
                                 "list_mic_device", "list_mic_devicesx", "", "stop_capture\n",
                                 std::string("list_mic_devices\0", 17)}) {
    auto r = std::make_shared<RecordingResponder>();
    EXPECT_FALSE(d.dispatch(Call{name, parse("{}"), r, memory_channels(), nullptr})) << name;
    // Gives a wrongly queued task the time to answer, so that the count of 0 means no answer at
    // all and not just none yet.
    rt.wait_idle();
    EXPECT_EQ(r->count(), 0) << name;
  }
}

// One call and its exact result. The payload is JSON text, so a case can hold what a built object
// could not, such as the same key twice.
struct ArgCase {
  const char* command;
  const char* payload;
  bool ok;
  std::string text;  // echoed arguments, or the refusal
};

TEST_F(EchoDispatcherTest, ArgumentKinds) {
  // Grouped by kind, with the boundaries where a reader could go wrong. For u64,
  // 18446744073709551615 is the largest value, and 9007199254740993 is 2^53 + 1, which a double
  // would round to ...992, so it shows that integers do not pass through floating point. 1.0 and
  // 1e3 are refused although they are whole, because the way the number is written decides its
  // type. Refusals are compared in full, so a change of wording in the argument reader shows up
  // here.
  const std::vector<ArgCase> cases = {
      // string
      {"cancel_mic_capture", R"({"sessionId":"s1"})", true, R"({"sessionId":"s1"})"},
      {"cancel_mic_capture", R"({"sessionId":""})", true, R"({"sessionId":""})"},
      {"cancel_mic_capture", R"({})", false,
       "invalid args `sessionId` for command `cancel_mic_capture`: command cancel_mic_capture missing required key "
       "sessionId"},
      {"cancel_mic_capture", R"({"sessionId":null})", false,
       "invalid args `sessionId` for command `cancel_mic_capture`: invalid type: null, expected a string"},
      {"cancel_mic_capture", R"({"sessionId":5})", false,
       "invalid args `sessionId` for command `cancel_mic_capture`: invalid type: integer `5`, expected a string"},
      {"cancel_mic_capture", R"({"sessionid":"s1"})", false,
       "invalid args `sessionId` for command `cancel_mic_capture`: command cancel_mic_capture missing required key "
       "sessionId"},
      // a key given twice: the last value wins, as in an object the page builds; values
      // inside an argument keep their reader's rules
      {"cancel_mic_capture", R"({"sessionId":5,"sessionId":"s2"})", true, R"({"sessionId":"s2"})"},
      {"cancel_mic_capture", R"({"sessionId":"s1","sessionId":null})", false,
       "invalid args `sessionId` for command `cancel_mic_capture`: invalid type: null, expected a string"},
      // extra keys are ignored
      {"cancel_mic_capture", R"({"sessionId":"s1","extra":{"deep":[1,2]},"epoch":"x"})", true,
       R"({"sessionId":"s1"})"},
      // u64? (stop_mic_capture epoch)
      {"stop_mic_capture", R"({"sessionId":"s"})", true, R"({"sessionId":"s","epoch":null})"},
      {"stop_mic_capture", R"({"sessionId":"s","epoch":null})", true, R"({"sessionId":"s","epoch":null})"},
      {"stop_mic_capture", R"({"sessionId":"s","epoch":0})", true, R"({"sessionId":"s","epoch":0})"},
      {"stop_mic_capture", R"({"sessionId":"s","epoch":18446744073709551615})", true,
       R"({"sessionId":"s","epoch":18446744073709551615})"},
      {"stop_mic_capture", R"({"sessionId":"s","epoch":9007199254740993})", true,
       R"({"sessionId":"s","epoch":9007199254740993})"},
      {"stop_mic_capture", R"({"sessionId":"s","epoch":-1})", false,
       "invalid args `epoch` for command `stop_mic_capture`: invalid value: integer `-1`, expected u64"},
      {"stop_mic_capture", R"({"sessionId":"s","epoch":1.5})", false,
       "invalid args `epoch` for command `stop_mic_capture`: invalid type: floating point `1.5`, expected u64"},
      {"stop_mic_capture", R"({"sessionId":"s","epoch":1.0})", false,
       "invalid args `epoch` for command `stop_mic_capture`: invalid type: floating point `1.0`, expected u64"},
      {"stop_mic_capture", R"({"sessionId":"s","epoch":1e3})", false,
       "invalid args `epoch` for command `stop_mic_capture`: invalid type: floating point `1000.0`, expected u64"},
      {"stop_mic_capture", R"({"sessionId":"s","epoch":"1"})", false,
       "invalid args `epoch` for command `stop_mic_capture`: invalid type: string \"1\", expected u64"},
      // u64 (set_mic_capture_muted epoch is required)
      {"set_mic_capture_muted", R"({"sessionId":"s","muted":true})", false,
       "invalid args `epoch` for command `set_mic_capture_muted`: command set_mic_capture_muted missing required "
       "key epoch"},
      {"set_mic_capture_muted", R"({"sessionId":"s","epoch":null,"muted":true})", false,
       "invalid args `epoch` for command `set_mic_capture_muted`: invalid type: null, expected u64"},
      {"set_mic_capture_muted", R"({"sessionId":"s","epoch":3,"muted":false})", true,
       R"({"sessionId":"s","epoch":3,"muted":false})"},
      // the first argument in table order decides the refusal
      {"set_mic_capture_muted", R"({"muted":"yes","sessionId":7})", false,
       "invalid args `sessionId` for command `set_mic_capture_muted`: invalid type: integer `7`, expected a string"},
      // bool and bool?
      {"set_mic_capture_muted", R"({"sessionId":"s","epoch":3,"muted":"true"})", false,
       "invalid args `muted` for command `set_mic_capture_muted`: invalid type: string \"true\", expected a "
       "boolean"},
      {"set_mic_capture_muted", R"({"sessionId":"s","epoch":3,"muted":1})", false,
       "invalid args `muted` for command `set_mic_capture_muted`: invalid type: integer `1`, expected a boolean"},
      {"start_upload", R"({"sessionId":"s","tabKnownSilent":null})", true,
       R"({"sessionId":"s","tabPath":null,"micPath":null,"tabKnownSilent":null})"},
      {"start_upload", R"({"sessionId":"s","tabPath":"/t","tabKnownSilent":false})", true,
       R"({"sessionId":"s","tabPath":"/t","micPath":null,"tabKnownSilent":false})"},
      {"start_upload", R"({"sessionId":"s","micPath":3})", false,
       "invalid args `micPath` for command `start_upload`: invalid type: integer `3`, expected a string"},
      // f64 and f64?, against the unsigned durationMs of set_window_alpha
      {"set_frame_animated", R"({"x":1,"y":-2,"width":3.5,"height":4e1,"animate":true,"durationMs":12.5})", true,
       R"({"x":1.0,"y":-2.0,"width":3.5,"height":40.0,"animate":true,"durationMs":12.5})"},
      {"set_frame_animated", R"({"x":1,"y":2,"width":3,"height":4,"animate":true})", true,
       R"({"x":1.0,"y":2.0,"width":3.0,"height":4.0,"animate":true,"durationMs":null})"},
      {"set_frame_animated", R"({"x":"1","y":2,"width":3,"height":4,"animate":true})", false,
       "invalid args `x` for command `set_frame_animated`: invalid type: string \"1\", expected f64"},
      {"set_window_alpha", R"({"target":0.5,"durationMs":12.5})", false,
       "invalid args `durationMs` for command `set_window_alpha`: invalid type: floating point `12.5`, expected "
       "u64"},
      {"set_window_alpha", R"({"target":0.5,"durationMs":120})", true, R"({"target":0.5,"durationMs":120})"},
      // list of strings and JSON value?
      {"create_session",
       R"({"sessionId":"s","startedAt":"t","targetLanguage":"fr","participatingStreams":["tab","mic"],)"
       R"("systemAudio":{"b":[1,null],"a":"x"},"tabBytes":10})",
       true,
       R"({"sessionId":"s","startedAt":"t","tabR2Key":null,"micR2Key":null,"targetLanguage":"fr",)"
       R"("tutorName":null,"sessionTitle":null,"participatingStreams":["tab","mic"],"tabDurationSecs":null,)"
       R"("tabBytes":10,"micDurationSecs":null,"micBytes":null,"systemAudio":{"b":[1,null],"a":"x"}})"},
      {"create_session",
       R"({"sessionId":"s","startedAt":"t","targetLanguage":"fr","participatingStreams":["tab",1]})", false,
       "invalid args `participatingStreams` for command `create_session`: invalid type: integer `1`, expected a "
       "string"},
      {"create_session", R"({"sessionId":"s","startedAt":"t","targetLanguage":"fr","participatingStreams":"tab"})",
       false,
       "invalid args `participatingStreams` for command `create_session`: invalid type: string \"tab\", expected a "
       "sequence"},
      {"create_session", R"({"sessionId":"s","startedAt":"t","targetLanguage":"fr","participatingStreams":null})",
       false,
       "invalid args `participatingStreams` for command `create_session`: invalid type: null, expected a "
       "sequence"},
      // channel
      {"start_mic_monitor", R"({"onLevel":{"__channel":4}})", true, R"({"deviceId":null,"onLevel":"channel 4"})"},
      {"start_mic_monitor", R"({"deviceId":"d","onLevel":"nope"})", false,
       "invalid args `onLevel` for command `start_mic_monitor`: invalid type: string \"nope\", expected a channel "
       "reference"},
      {"start_mic_monitor", R"({"deviceId":"d"})", false,
       "invalid args `onLevel` for command `start_mic_monitor`: command start_mic_monitor missing required key "
       "onLevel"},
      {"start_capture", R"({"captureRequestId":"c","sessionId":"s","onLevel":{"__channel":1},"onTruth":{"__channel":2}})",
       true, R"({"captureRequestId":"c","sessionId":"s","onLevel":"channel 1","onTruth":"channel 2"})"},
      // u64 in inline commands
      {"disarm_session_limit", R"({"sessionId":"s","generation":2})", true, R"({"sessionId":"s","generation":2})"},
      {"arm_session_limit", R"({})", false,
       "invalid args `sessionId` for command `arm_session_limit`: command arm_session_limit missing required key "
       "sessionId"},
      {"write_ribbon_entry_trace", R"({"sequence":1,"operation":"o","phase":"p","replace":true})", true,
       R"({"sequence":1,"operation":"o","phase":"p","replace":true})"},
      // StopCaptureArgs, both forms
      {"stop_capture", R"({"args":{"captureRequestId":"x","epoch":null}})", true,
       R"({"args":{"captureRequestId":"x","epoch":null}})"},
      {"stop_capture", R"({"args":{"captureRequestId":"x"}})", true, R"({"args":{"captureRequestId":"x","epoch":null}})"},
      {"stop_capture", R"({"args":{"epoch":9007199254740993,"captureRequestId":"x","other":[1]}})", true,
       R"({"args":{"captureRequestId":"x","epoch":9007199254740993}})"},
      {"stop_capture", R"({"args":["x",null]})", true, R"({"args":{"captureRequestId":"x","epoch":null}})"},
      {"stop_capture", R"({"args":["x",5]})", true, R"({"args":{"captureRequestId":"x","epoch":5}})"},
      {"stop_capture", R"({"args":["x"]})", false,
       "invalid args `args` for command `stop_capture`: invalid length 1, expected struct StopCaptureArgs with 2 "
       "elements"},
      {"stop_capture", R"({"args":[]})", false,
       "invalid args `args` for command `stop_capture`: invalid length 0, expected struct StopCaptureArgs with 2 "
       "elements"},
      {"stop_capture", R"({"args":["x",null,null]})", false,
       "invalid args `args` for command `stop_capture`: invalid length 3, expected fewer elements in array"},
      {"stop_capture", R"({"args":null})", false,
       "invalid args `args` for command `stop_capture`: invalid type: null, expected struct StopCaptureArgs"},
      {"stop_capture", R"({"args":{"epoch":1}})", false,
       "invalid args `args` for command `stop_capture`: missing field `captureRequestId`"},
      {"stop_capture", R"({})", false,
       "invalid args `args` for command `stop_capture`: command stop_capture missing required key args"},
      // SuccessorCleanupArgs
      {"reconcile_successor_cleanup", R"({"args":{"captureRequestId":"c","sessionId":"s","epoch":0}})", true,
       R"({"args":{"captureRequestId":"c","sessionId":"s","epoch":0}})"},
      {"reconcile_successor_cleanup", R"({"args":["c","s",7]})", true,
       R"({"args":{"captureRequestId":"c","sessionId":"s","epoch":7}})"},
      {"reconcile_successor_cleanup", R"({"args":{"captureRequestId":"c","sessionId":"s","epoch":null}})", false,
       "invalid args `args` for command `reconcile_successor_cleanup`: invalid type: null, expected u64"},
      {"reconcile_successor_cleanup", R"({"args":{"captureRequestId":"c","epoch":1}})", false,
       "invalid args `args` for command `reconcile_successor_cleanup`: missing field `sessionId`"},
      {"reconcile_successor_cleanup", R"({"args":"c"})", false,
       "invalid args `args` for command `reconcile_successor_cleanup`: invalid type: string \"c\", expected struct "
       "SuccessorCleanupArgs"},
      // PillEdge?
      {"set_pill_backplate", R"({"enabled":true,"edge":"left"})", true,
       R"({"enabled":true,"edge":"left","entrySequence":null})"},
      {"set_pill_backplate", R"({"enabled":true,"edge":{"right":null}})", true,
       R"({"enabled":true,"edge":"right","entrySequence":null})"},
      {"set_pill_backplate", R"({"enabled":false,"edge":null,"entrySequence":2})", true,
       R"({"enabled":false,"edge":null,"entrySequence":2})"},
      {"set_pill_backplate", R"({"enabled":false})", true, R"({"enabled":false,"edge":null,"entrySequence":null})"},
      {"set_pill_backplate", R"({"enabled":true,"edge":"Left"})", false,
       "invalid args `edge` for command `set_pill_backplate`: unknown variant `Left`, expected `left` or `right`"},
      {"set_pill_backplate", R"({"enabled":true,"edge":1})", false,
       "invalid args `edge` for command `set_pill_backplate`: invalid type: integer `1`, expected string or map"},
  };
  for (const auto& c : cases) {
    // The cases share one dispatcher; the echo bodies keep nothing between calls, so the order of
    // the cases does not matter.
    Reply r = call(c.command, c.payload);
    EXPECT_EQ(r.ok, c.ok) << c.command << " " << c.payload << " -> " << r.text;
    EXPECT_EQ(r.text, c.text) << c.command << " " << c.payload;
  }
}

// Covers both ways an exception can leave a body: straight out of an inline call, and out of a
// coroutine on a worker. The dispatch calls themselves must not throw, and each responder still
// gets one reply, which names the command and carries the exception's text.
TEST(DispatcherTest, ABodyThatThrowsAnswersAnErrorOnce) {
  rt::Runtime rt(rt::Runtime::Options{.worker_threads = 1});
  Dispatcher d(rt);
  d.set_inline("restart_app", [](const Invocation&) -> Answer { throw std::runtime_error("boom"); });
  d.set_task("get_api_base", [](Invocation) -> rt::Task<Answer> {
    // The co_return after the throw is not reached, but it is what makes this lambda a coroutine,
    // so the exception is raised while the task runs and not while it is being created.
    throw std::runtime_error("bang");
    co_return null_answer();
  });
  auto r1 = std::make_shared<RecordingResponder>();
  auto r2 = std::make_shared<RecordingResponder>();
  // An empty opener is enough, since the payload holds no channel reference.
  d.dispatch(Call{"restart_app", parse("{}"), r1, {}, nullptr});
  d.dispatch(Call{"get_api_base", parse("{}"), r2, {}, nullptr});
  // The task's reply comes from the worker, so both replies are read only after this.
  rt.wait_idle();
  EXPECT_EQ(r1->reply()->text, "command restart_app ended by a fatal error: boom");
  EXPECT_EQ(r2->reply()->text, "command get_api_base ended by a fatal error: bang");
  EXPECT_EQ(r1->count(), 1);
  EXPECT_EQ(r2->count(), 1);
}

TEST(DispatcherTest, TaskBodiesMayWaitOnTimersWithoutHoldingTheCaller) {
  // Declared before the runtime that points to it, so it is still there when the runtime is
  // destroyed.
  ManualClock clock;
  rt::Runtime rt(rt::Runtime::Options{.worker_threads = 1, .manual_clock = &clock});
  Dispatcher d(rt);
  d.set_task("get_api_base", [&rt](Invocation) -> rt::Task<Answer> {
    // Suspends the task, which frees the single worker for other work until the timer fires.
    co_await rt.sleep(std::chrono::seconds(2));
    // An answer's text is JSON, so a string result carries its own quotes.
    co_return std::string("\"https://x\"");
  });
  auto r = std::make_shared<RecordingResponder>();
  ASSERT_TRUE(d.dispatch(Call{"get_api_base", parse("{}"), r, {}, nullptr}));
  // The sleep has to be registered before the clock moves. If the clock were advanced first, the
  // two seconds would count from the later time and the timer would not be due.
  rt.wait_for_pending_timers(1);
  EXPECT_EQ(r->count(), 0);
  clock.advance(std::chrono::seconds(2));
  // Moving the clock is followed by this explicit step, which resumes the task; waiting for an
  // idle runtime then lets it finish and reply.
  rt.fire_due_timers();
  rt.wait_idle();
  EXPECT_EQ(r->reply()->text, "\"https://x\"");
  EXPECT_TRUE(r->reply()->ok);
}

// Three wrong registrations: a name the table lacks, an inline body for a task command, and a task
// body for an inline command. Each throws at registration, so the mistake shows at start-up and
// not at the first call.
TEST(DispatcherTest, RegisteringUnderAWrongNameOrKindIsFatal) {
  rt::Runtime rt(rt::Runtime::Options{.worker_threads = 1});
  Dispatcher d(rt);
  EXPECT_THROW(d.set_inline("no_such_command", [](const Invocation&) { return null_answer(); }),
               FatalInternalError);
  EXPECT_THROW(d.set_inline("start_capture", [](const Invocation&) { return null_answer(); }), FatalInternalError);
  EXPECT_THROW(d.set_task("list_mic_devices", [](Invocation) -> rt::Task<Answer> { co_return null_answer(); }),
               FatalInternalError);
}

}  // namespace
}  // namespace vr::lib
