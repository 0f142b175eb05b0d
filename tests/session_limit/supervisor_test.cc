// The session-length supervisor on an injected clock: its thread parks on a waiter
// that the test releases after moving the clock, so no test waits for a deadline.
#include "session_limit/supervisor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "messages/json.h"
#include "session_limit/commands.h"

namespace vr::session_limit {
namespace {

using namespace std::chrono_literals;
using messages::SessionLimitPhase;

// Stands in for the timed wait: the thread parks for at most a millisecond of real
// time and then runs its loop again, reading the injected clock. The test sees where
// it parked and how often, so it never waits for a deadline in real time.
class FakeWaiter final : public DeadlineWaiter {
 public:
  // Called with the supervisor's lock held, so the order is that lock first, then mu_. The methods
  // on the test's side take mu_ alone and never call the supervisor under it, which rules out a
  // deadlock.
  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
            std::optional<MonoInstant> until) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      parks_ += 1;
      deadline_ = until;
      test_cv_.notify_all();
    }
    // There is no predicate, so this returns on a notification or after 1 ms, whichever is first.
    // That return is what makes the thread notice a clock the test has moved, as moving it
    // notifies nobody here.
    cv.wait_for(lock, 1ms);
  }

  // Waits until the thread parks with this deadline (none: parked for good).
  void wait_parked_with(std::optional<MonoInstant> deadline) {
    std::unique_lock<std::mutex> g(mu_);
    EXPECT_TRUE(test_cv_.wait_for(g, 10s, [&] { return deadline_ == deadline; }))
        << "the thread did not park with the expected deadline";
  }
  // Waits for two more parks: the second began after the call, so the thread has
  // read the clock since. Gives the deadline it parked with.
  std::optional<MonoInstant> wait_fresh_park() {
    std::unique_lock<std::mutex> g(mu_);
    const uint64_t before = parks_;
    // With parks_ at 7 on entry, park 8 may still rest on a clock reading from before the call;
    // park 9 can't.
    EXPECT_TRUE(test_cv_.wait_for(g, 10s, [&] { return parks_ >= before + 2; })) << "thread never parked";
    return deadline_;
  }

 private:
  std::mutex mu_;
  std::condition_variable test_cv_;
  uint64_t parks_ = 0;
  // Holds the latest park's deadline and starts as none, so waiting for none proves something only
  // once a park with a deadline has been seen.
  std::optional<MonoInstant> deadline_;
};

struct Emitted {
  std::string event;
  messages::SessionLimitState state;
  MonoInstant at;
};

// Collects events from the supervisor's thread for the test's thread to read, hence the mutex and
// the copies handed out. Each event is stamped with the injected clock, so tests can compare
// emission times with deadlines exactly.
class EventLog {
 public:
  explicit EventLog(const MonotonicClock& clock) : clock_(clock) {}
  // The emitter keeps a pointer to this log, so the log must outlive any emission through it. With
  // fail_with set, the event is recorded first and the error returned afterwards, which lets a
  // test see attempts that failed.
  SessionLimitEmitter emitter(std::optional<std::string> fail_with = std::nullopt) {
    return [this, fail_with](const std::string& event, const messages::SessionLimitState& state) -> Status {
      std::lock_guard<std::mutex> l(mu_);
      events_.push_back({event, state, clock_.now()});
      cv_.notify_all();
      if (fail_with) return err(*fail_with);
      return {};
    };
  }
  // Returns everything recorded so far, which may be more than n events.
  std::vector<Emitted> wait_for(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    EXPECT_TRUE(cv_.wait_for(l, 10s, [&] { return events_.size() >= n; })) << "only " << events_.size();
    return events_;
  }
  std::vector<Emitted> events() {
    std::lock_guard<std::mutex> l(mu_);
    return events_;
  }

 private:
  const MonotonicClock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Emitted> events_;
};

// Both count from the moment of arming: 2 h 55 min and 3 h, 300 s apart. options() passes no
// durations, so these must match what the supervisor uses by itself.
constexpr auto kWarn = 10'500s;
constexpr auto kLimit = 10'800s;

// The supervisor gets bare pointers to these members. Each test creates it as a local, so it is
// gone before the fixture's clock, waiter and spawner are.
class SupervisorTest : public ::testing::Test {
 protected:
  SupervisorOptions options() {
    SupervisorOptions o;
    o.clock = &clock_;
    o.waiter = &waiter_;
    o.spawner = &spawner_;
    return o;
  }
  void advance_to(MonoInstant t) { clock_.set(t); }

  ManualClock clock_;
  FakeWaiter waiter_;
  RecordingSpawner spawner_;
  // Declared after clock_, which it refers to.
  EventLog log_{clock_};
};

// Walks one session through all its phases. Before each move of the clock the test waits for the
// park with the expected deadline, so it knows what the thread is waiting for.
TEST_F(SupervisorTest, EventsComeAtTheirDeadlinesAndNotBefore) {
  SessionLimitSupervisor sup(options());
  EXPECT_EQ(spawner_.names(), std::vector<std::string>{"session-limit-supervisor"});
  // The manual clock moves only when told to, so this equals the time that arm() reads.
  const MonoInstant armed_at = clock_.now();
  auto st = sup.arm("abc", log_.emitter());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(*st, (messages::SessionLimitState{"abc", 1, SessionLimitPhase::kArmed}));

  // The thread sleeps until exactly the warning deadline.
  waiter_.wait_parked_with(armed_at + kWarn);

  // One nanosecond early: nothing, and the thread parks again on the same deadline.
  advance_to(armed_at + kWarn - 1ns);
  // A fresh park is needed here: the deadline is unchanged, so wait_parked_with() would accept the
  // park from before the clock moved.
  EXPECT_EQ(waiter_.wait_fresh_park(), armed_at + kWarn);
  EXPECT_TRUE(log_.events().empty());

  advance_to(armed_at + kWarn);
  auto events = log_.wait_for(1);
  EXPECT_EQ(events[0].event, "session-limit-warning");
  EXPECT_EQ(events[0].state, (messages::SessionLimitState{"abc", 1, SessionLimitPhase::kWarned}));
  EXPECT_GE(events[0].at, armed_at + kWarn);
  waiter_.wait_parked_with(armed_at + kLimit);
  EXPECT_EQ(sup.state("abc", 1)->phase, SessionLimitPhase::kWarned);

  advance_to(armed_at + kLimit);
  events = log_.wait_for(2);
  EXPECT_EQ(events[1].event, "session-limit-reached");
  EXPECT_EQ(events[1].state.phase, SessionLimitPhase::kLimitReached);
  EXPECT_GE(events[1].at, armed_at + kLimit);

  // Reached: the thread waits without a deadline, and arming the same id answers the
  // current phase without new events.
  waiter_.wait_parked_with(std::nullopt);
  // Answering with generation 1 shows that a finished session still holds its id; only disarming
  // or another id makes room for a new one.
  auto again = sup.arm("abc", log_.emitter());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->phase, SessionLimitPhase::kLimitReached);
  EXPECT_EQ(again->generation, 1u);
  EXPECT_EQ(log_.events().size(), 2u);
}

// The clock jumps from 0 to 10,805 s after arming, past both deadlines in one step. The warning
// must still come first and carry the warned phase, though the limit has passed by then.
TEST_F(SupervisorTest, BothDeadlinesPassedAtOnceGiveWarningThenReached) {
  SessionLimitSupervisor sup(options());
  const MonoInstant armed_at = clock_.now();
  ASSERT_TRUE(sup.arm("abc", log_.emitter()).ok());
  waiter_.wait_parked_with(armed_at + kWarn);
  advance_to(armed_at + kLimit + 5s);
  auto events = log_.wait_for(2);
  EXPECT_EQ(events[0].event, "session-limit-warning");
  EXPECT_EQ(events[0].state.phase, SessionLimitPhase::kWarned);
  EXPECT_EQ(events[1].event, "session-limit-reached");
  EXPECT_EQ(events[1].state.phase, SessionLimitPhase::kLimitReached);
}

TEST_F(SupervisorTest, ArmingTheSameIdKeepsTheFirstDeadlines) {
  SessionLimitSupervisor sup(options());
  const MonoInstant first = clock_.now();
  ASSERT_TRUE(sup.arm("abc", log_.emitter()).ok());
  waiter_.wait_parked_with(first + kWarn);
  clock_.advance(100s);
  auto again = sup.arm("abc", log_.emitter());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, (messages::SessionLimitState{"abc", 1, SessionLimitPhase::kArmed}));
  advance_to(first + kWarn);
  // Had the second arming restarted the count, the warning would be due at 10,600 s and nothing
  // would come at 10,500 s. The time matches exactly because the clock stands still after the
  // move.
  EXPECT_EQ(log_.wait_for(1)[0].at, first + kWarn);
}

TEST_F(SupervisorTest, ArmingAnotherIdReplacesTheSession) {
  SessionLimitSupervisor sup(options());
  EventLog old_log(clock_);
  const MonoInstant abc_at = clock_.now();
  ASSERT_TRUE(sup.arm("abc", old_log.emitter()).ok());
  waiter_.wait_parked_with(abc_at + kWarn);
  clock_.advance(1000s);
  const MonoInstant def_at = clock_.now();
  auto def = sup.arm("def", log_.emitter());
  ASSERT_TRUE(def.ok());
  EXPECT_EQ(def->generation, 2u);
  EXPECT_EQ(sup.state("abc", 1), std::nullopt);
  // Counting from the first arming, this is 11,500 s, beyond the deadlines of "abc" at 10,500 s
  // and 10,800 s. An empty old log therefore shows that the session was replaced, not that its
  // events weren't due yet.
  advance_to(def_at + kWarn);
  auto events = log_.wait_for(1);
  EXPECT_EQ(events[0].state.session_id, "def");
  EXPECT_TRUE(old_log.events().empty());
}

TEST_F(SupervisorTest, DisarmNeedsIdAndGenerationAndGenerationsAreNeverReused) {
  SessionLimitSupervisor sup(options());
  ASSERT_TRUE(sup.arm("abc", log_.emitter()).ok());
  struct Case {
    std::string id;
    uint64_t generation;
  };
  // A wrong generation, a near miss, another letter case and an empty id: matching is exact, and a
  // failed disarm leaves the session armed, as the check after the loop shows.
  for (const Case& c : std::vector<Case>{{"abc", 2}, {"abd", 1}, {"ABC", 1}, {"", 1}}) {
    EXPECT_FALSE(sup.disarm(c.id, c.generation)) << c.id << "/" << c.generation;
    EXPECT_EQ(sup.state(c.id, c.generation), std::nullopt);
  }
  EXPECT_TRUE(sup.state("abc", 1).has_value());
  EXPECT_TRUE(sup.disarm("abc", 1));
  // Disarming works once; the second call finds no session.
  EXPECT_FALSE(sup.disarm("abc", 1));
  EXPECT_EQ(sup.state("abc", 1), std::nullopt);
  // Arming again gives a new generation and fresh deadlines.
  clock_.advance(50s);
  const MonoInstant rearmed = clock_.now();
  auto st = sup.arm("abc", log_.emitter());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->generation, 2u);
  // The deadline counts from the new arming, 50 s later than the old one.
  waiter_.wait_parked_with(rearmed + kWarn);
}

TEST_F(SupervisorTest, ArmingRefusals) {
  SupervisorOptions o = options();
  // Leaves exactly one generation to give out, the largest 64-bit value. The next new session must
  // be refused, as wrapping round would reuse numbers.
  o.last_generation = UINT64_MAX - 1;
  SessionLimitSupervisor sup(o);
  // The refusal uses up no generation: the arming after it still gets the last one.
  EXPECT_EQ(sup.arm("", log_.emitter()).error(), "session-limit session id is required");
  auto last = sup.arm("   ", log_.emitter());  // only emptiness is refused
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->generation, UINT64_MAX);
  // Refused before the current session is touched, so "   " stays armed with its generation.
  EXPECT_EQ(sup.arm("other", log_.emitter()).error(), "session-limit generation exhausted");
  EXPECT_EQ(sup.state("   ", UINT64_MAX)->session_id, "   ");
  // The same id is still answered: nothing changed.
  EXPECT_TRUE(sup.arm("   ", log_.emitter()).ok());
}

TEST_F(SupervisorTest, ADisabledSupervisorRefusesWithItsReason) {
  // Must come before the supervisor is built, since its constructor starts the thread.
  spawner_.fail_next("session-limit-supervisor", "Resource temporarily unavailable");
  SessionLimitSupervisor sup(options());
  // The id is checked before the supervisor's availability, so an empty id gets the same answer
  // with or without a thread.
  EXPECT_EQ(sup.arm("", log_.emitter()).error(), "session-limit session id is required");
  EXPECT_EQ(sup.arm("abc", log_.emitter()).error(),
            "session-limit supervisor unavailable: Resource temporarily unavailable");
  // Without a thread these two report no session instead of an error.
  EXPECT_FALSE(sup.disarm("abc", 1));
  EXPECT_EQ(sup.state("abc", 1), std::nullopt);
}

TEST_F(SupervisorTest, AFailedEmissionWritesOneLineAndReachedStillFollows) {
  SessionLimitSupervisor sup(options());
  const MonoInstant armed_at = clock_.now();
  EventLog failing(clock_);
  ASSERT_TRUE(sup.arm("abc", failing.emitter("window is gone")).ok());
  waiter_.wait_parked_with(armed_at + kWarn);
  ::testing::internal::CaptureStderr();
  advance_to(armed_at + kWarn);
  failing.wait_for(1);
  // The log records the event before the emitter returns its error, so wait_for(1) can finish
  // before the error line is written. The park on the next deadline comes after it, which makes
  // the captured text complete.
  waiter_.wait_parked_with(armed_at + kLimit);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[session-limit] session-limit-warning emit failed: window is gone\n");
  // The phase moves on whether or not the emission succeeded.
  EXPECT_EQ(sup.state("abc", 1)->phase, SessionLimitPhase::kWarned);
  advance_to(armed_at + kLimit);
  auto events = failing.wait_for(2);
  EXPECT_EQ(events[1].event, "session-limit-reached");
  EXPECT_EQ(events.size(), 2u);  // the warning was not retried
}

// Through the dispatcher: the arguments, the answers' JSON and the event payloads.
class RecordingEvents final : public ipc::EventEmitter {
 public:
  // Runs on the supervisor's thread while the test waits. Name and JSON payload are joined by a
  // space, so one string comparison checks both.
  Status emit(const std::string& name, std::string payload) override {
    std::lock_guard<std::mutex> l(mu_);
    lines_.push_back(name + " " + payload);
    cv_.notify_all();
    return {};
  }
  std::vector<std::string> wait_for(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    EXPECT_TRUE(cv_.wait_for(l, 10s, [&] { return lines_.size() >= n; }));
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Keeps a command's answer as text, with "ok " or "err " telling the two outcomes apart. It has no
// lock or wait, so it suits only commands that answer before dispatch() returns.
class Capture final : public lib::Responder {
 public:
  void resolve(std::string v) override { text = "ok " + v; }
  void reject(std::string e) override { text = "err " + e; }
  std::string text;
};

TEST_F(SupervisorTest, CommandsAnswerThroughTheDispatcher) {
  rt::Runtime runtime;
  lib::Dispatcher d(runtime);
  RecordingEvents events;
  auto sup = std::make_shared<SessionLimitSupervisor>(options());
  register_session_limit_commands(d, sup, events);
  // Sends one command with its arguments as JSON text and returns the answer. The two EXPECT_TRUE
  // checks cover only parsing and whether the command name was accepted; a rejected command shows
  // up in the returned text.
  auto call = [&](const std::string& name, const std::string& args) {
    auto r = std::make_shared<Capture>();
    auto payload = messages::parse_json(args);
    EXPECT_TRUE(payload.ok());
    EXPECT_TRUE(d.dispatch(lib::Call{name, *payload, r, nullptr, nullptr}));
    return r->text;
  };
  struct Case {
    std::string name, args, answer;
  };
  const MonoInstant armed_at = clock_.now();
  // The order matters: the first row arms generation 1, and the later ones run against that
  // session. The two refused armings and the disarm with generation 2 must leave it in place. The
  // quote in the id checks escaping on the way in and out.
  for (const Case& c : std::vector<Case>{
           {"arm_session_limit", R"({"sessionId":"a\"b"})", R"(ok {"sessionId":"a\"b","generation":1,"phase":"armed"})"},
           {"arm_session_limit", R"({"sessionId":""})", "err session-limit session id is required"},
           {"arm_session_limit", R"({})",
            "err invalid args `sessionId` for command `arm_session_limit`: command arm_session_limit missing required key "
            "sessionId"},
           {"get_session_limit_state", R"({"sessionId":"a\"b","generation":1})",
            R"(ok {"sessionId":"a\"b","generation":1,"phase":"armed"})"},
           {"get_session_limit_state", R"({"sessionId":"a\"b","generation":2})", "ok null"},
           {"disarm_session_limit", R"({"sessionId":"a\"b","generation":2})", "ok false"},
       }) {
    EXPECT_EQ(call(c.name, c.args), c.answer) << c.name << " " << c.args;
  }
  waiter_.wait_parked_with(armed_at + kWarn);
  // Goes straight to the limit, so both events fall due together and must arrive in order.
  advance_to(armed_at + kLimit);
  auto lines = events.wait_for(2);
  EXPECT_EQ(lines[0], R"(session-limit-warning {"sessionId":"a\"b","generation":1,"phase":"warned"})");
  EXPECT_EQ(lines[1], R"(session-limit-reached {"sessionId":"a\"b","generation":1,"phase":"limitReached"})");
  EXPECT_EQ(call("disarm_session_limit", R"({"sessionId":"a\"b","generation":1})"), "ok true");
  // A disarmed session reads as null, the same answer as for a wrong generation.
  EXPECT_EQ(call("get_session_limit_state", R"({"sessionId":"a\"b","generation":1})"), "ok null");
}

}  // namespace
}  // namespace vr::session_limit
