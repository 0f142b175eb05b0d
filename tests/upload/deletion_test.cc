// delete_session_files with a scripted microphone deletion authority and a manual
// clock for its waits.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "platform/clock.h"
#include "platform/env_guard.h"
#include "platform/runtime/runtime.h"
#include "platform/temp_folder.h"
#include "mic/deletion_authority.h"
#include "mic/resolution.h"
#include "upload/deletion.h"

namespace vr::upload {
namespace {

namespace fs = std::filesystem;
using testing_support::TempFolder;
using testing_support::write_text;
using namespace std::chrono_literals;

// The lifecycle's side: schedules the deletion of the recordings named in `ids`, each
// with its own resolution slot. The test settles the slots, as the lifecycle would,
// at chosen moments of the wait.
class ScriptedAuthority final : public mic::MicDeletionAuthority {
 public:
  // The recordings the lifecycle takes over, named without the .webm ending. ids[i] and slots[i]
  // belong together.
  std::vector<std::string> ids;
  std::optional<std::string> refusal;
  std::vector<std::shared_ptr<mic::ResolutionSlot>> slots;
  std::atomic<int> schedules{0};
  std::function<void()> on_scheduled;  // runs once the slots exist

  Result<std::vector<mic::ScheduledMicDeletion>> schedule_deletion(const std::string&) override {
    // Refused calls are counted too, so a count of 0 means the command never got as far as asking.
    ++schedules;
    if (refusal) return err("Failed to schedule microphone deletion authority: " + *refusal);
    std::vector<mic::ScheduledMicDeletion> out;
    for (const auto& id : ids) {
      // The slot is shared: the command reads it through the returned list while the test settles
      // it through slots.
      slots.push_back(std::make_shared<mic::ResolutionSlot>(id));
      out.push_back({id, slots.back()});
    }
    // Runs before the list is returned, so a slot settled here is already settled at the command's
    // first read and no timer is needed.
    if (on_scheduled) on_scheduled();
    return out;
  }
};

// A settled resolution: cancelled with a verified deletion, or another outcome.
mic::RecordingResolution verified_deletion(const std::string& id) {
  mic::RecordingResolution r;
  r.key = id;
  r.kind = mic::TerminalKind::kCancelled;
  r.fate = mic::fate::Deleted{};
  r.deletion_verified = true;
  return r;
}

// Member order matters: root must exist before tmpdir takes its path, and clock before runtime
// takes its address. Destruction runs the other way, so the runtime is gone before the clock it
// points to.
struct DeletionRig {
  TempFolder root;
  testing_support::EnvGuard tmpdir{"TMPDIR", root.path().string()};
  ManualClock clock;
  rt::Runtime runtime{rt::Runtime::Options{2, 64, &clock, nullptr}};
  ScriptedAuthority authority;

  // Called before each timer fires, with its number (1, 2, ...).
  std::function<void(int timer)> before_timer;

  DeletionRig() { fs::create_directories(recordings()); }
  // Settles recording `i` as `r`, deleting its file first when `delete_file`.
  void settle(size_t i, mic::RecordingResolution r, bool delete_file) {
    // The file goes first, since the command may look for it as soon as the slot is settled. The
    // other order could report a remaining artifact.
    if (delete_file) fs::remove(recordings() / (authority.ids.at(i) + ".webm"));
    mic::settle_recording_resolution(*authority.slots.at(i), mic::PublishPermit::grant(), std::move(r));
  }
  fs::path temp() const { return root.path(); }
  fs::path recordings() const { return root.path() / "velmoranth-recordings"; }
  void files(const std::vector<std::string>& tab_names, const std::vector<std::string>& mic_names) {
    for (const auto& n : tab_names) write_text(temp() / n, "t");
    for (const auto& n : mic_names) write_text(recordings() / n, "m");
  }
  // Gives the names of both folders as one list, without saying which folder a name came from. The
  // recordings folder lies inside the temporary one and is itself skipped. Sorting is needed
  // because directory order is unspecified.
  std::vector<std::string> left() const {
    std::vector<std::string> out;
    for (const auto& dir : {temp(), recordings()}) {
      for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path() != recordings()) out.push_back(e.path().filename());
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Runs the command, firing its timers one interval at a time; gives its outcome and
  // how long it waited on the clock.
  std::pair<std::string, std::chrono::milliseconds> run(const std::string& sid, DeletionSettings s = {}) {
    std::promise<Status> done;
    auto fut = done.get_future();
    // The coroutine takes what it needs as parameters, which live in its frame. Captures would
    // live in the lambda object, a temporary that is gone at the end of this statement while the
    // coroutine may still run.
    runtime.spawn([](rt::Runtime& r, mic::MicDeletionAuthority& a, std::string id, DeletionSettings st,
                     std::promise<Status>& p) -> rt::Task<void> {
      p.set_value(co_await delete_session_files(r, a, std::move(id), st));
    }(runtime, authority, sid, s, done));
    std::chrono::milliseconds waited{0};
    int timers = 0;
    // Polls in real time for the result. In between, a pending timer means the command is asleep,
    // so the clock moves one interval and wakes it; with no timer pending the loop just looks
    // again.
    while (fut.wait_for(1ms) != std::future_status::ready) {
      if (runtime.pending_timers() > 0) {
        // Runs before the clock moves, so a slot settled at timer 2 is seen by the third read,
        // after 2 x 300 ms = 600 ms.
        if (before_timer) before_timer(++timers);
        clock.advance(s.authority_interval);
        waited += s.authority_interval;
        runtime.fire_due_timers();
      }
    }
    // The task holds done by reference, and the future can be ready before set_value has returned.
    // Waiting until the runtime is idle keeps done alive for as long as the task uses it.
    runtime.wait_idle();
    Status st = fut.get();
    return {st.ok() ? "null" : st.error(), waited};
  }
};

TEST(DeleteSessionFilesTest, RemovesThisSessionsFilesByNameAndNothingElse) {
  DeletionRig rig;
  // Seven of these go: the tab names with no number or with 1, 0001 and 5, and the mic names with
  // no number or with 2 and 0. The long number does not fit in 64 bits, so it is not a tab number.
  // A mic name in the temporary folder and a tab name in the recordings folder stay, since a name
  // counts only in its own folder.
  rig.files({"s1-tab.webm", "s1-1-tab.webm", "s1-0001-tab.webm", "s1-5-tab.webm", "s1-0-tab.webm", "s1--tab.webm",
             "s1-tab.WEBM", "s1-mic-1.webm", "s1-99999999999999999999-tab.webm", "s2-tab.webm"},
            {"s1-mic.webm", "s1-mic-2.webm", "s1-mic-0.webm", "s1-mic-.webm", "s1-mic-2a.webm", "s1-MIC-2.webm",
             "s1-mic-2.webm.part", "s1-tab.webm", "s2-mic-1.webm"});
  auto [result, waited] = rig.run("s1");
  EXPECT_EQ(result, "null");
  // The authority was asked but named no recording, so there is nothing to wait for.
  EXPECT_EQ(waited, 0ms);
  EXPECT_EQ(rig.authority.schedules, 1);
  EXPECT_EQ(rig.left(), (std::vector<std::string>{"s1--tab.webm", "s1-0-tab.webm", "s1-99999999999999999999-tab.webm",
                                                  "s1-MIC-2.webm", "s1-mic-.webm", "s1-mic-1.webm", "s1-mic-2.webm.part",
                                                  "s1-mic-2a.webm", "s1-tab.WEBM", "s1-tab.webm", "s2-mic-1.webm",
                                                  "s2-tab.webm"}));
}

TEST(DeleteSessionFilesTest, NeitherFolderExists) {
  DeletionRig rig;
  fs::remove_all(rig.recordings());
  testing_support::EnvGuard tmpdir("TMPDIR", (rig.root.path() / "gone").string());
  fs::create_directory(rig.root.path() / "gone", rig.root.path());
  fs::permissions(rig.root.path() / "gone", fs::perms::owner_all);
  EXPECT_EQ(rig.run("s1").first, "null");
}

TEST(DeleteSessionFilesTest, WaitsForTheMicrophoneAuthority) {
  auto kept = [](const std::string& id) {
    mic::RecordingResolution r;
    r.key = id;
    r.kind = mic::TerminalKind::kFinalized;
    r.fate = mic::fate::Present{"/x/" + id + ".webm"};
    return r;
  };
  // Differs from the accepted outcome in its kind alone: the file is gone, yet the command must
  // still fail.
  auto failed_but_deleted = [](const std::string& id) {
    mic::RecordingResolution r = verified_deletion(id);
    r.kind = mic::TerminalKind::kFailed;
    return r;
  };
  auto unverified = [](const std::string& id) {
    mic::RecordingResolution r = verified_deletion(id);
    r.deletion_verified = false;
    return r;
  };
  struct Case {
    const char* name;
    int settle_before_timer;  // -1: never; 0: before the first read
    std::function<mic::RecordingResolution(const std::string&)> outcome;
    bool deletes_file;
    std::string result;  // "" : the authority file is reported as remaining
    std::chrono::milliseconds waited;
  };
  // The expected wait is the number of timers fired times the 300 ms interval, so 5700 ms without
  // an answer is 19 timers. The last row has an accepted outcome but leaves the file in place, so
  // the command has to check the disk as well.
  const std::vector<Case> cases = {
      {"verified on the third read", 2, verified_deletion, true, "null", 600ms},
      {"never settles", -1, verified_deletion, true, "Timed out waiting for microphone deletion authority", 5700ms},
      {"kept, not deleted", 0, kept, false, "Microphone deletion authority did not verify deletion", 0ms},
      {"failed, file gone", 0, failed_but_deleted, true, "Microphone deletion authority did not verify deletion", 0ms},
      {"not flagged verified", 1, unverified, true, "Microphone deletion authority did not verify deletion", 300ms},
      {"verified but the file is still there", 0, verified_deletion, false, "", 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeletionRig rig;
    // The authority takes over mic-4 but not mic-3, which is therefore left to be removed by name.
    rig.authority.ids = {"s1-mic-4"};
    rig.files({"s1-2-tab.webm"}, {"s1-mic-4.webm", "s1-mic-3.webm"});
    rig.before_timer = [&](int timer) {
      if (timer == c.settle_before_timer) rig.settle(0, c.outcome("s1-mic-4"), c.deletes_file);
    };
    // Timers are numbered from 1, so a settlement before the first read has to come from the
    // scheduling call itself.
    if (c.settle_before_timer == 0) {
      rig.authority.on_scheduled = [&] { rig.settle(0, c.outcome("s1-mic-4"), c.deletes_file); };
    }
    auto [result, waited] = rig.run("s1");
    const std::string expected =
        c.result.empty() ? "Session artifact remains after cleanup: " + (rig.recordings() / "s1-mic-4.webm").string()
                         : c.result;
    EXPECT_EQ(result, expected);
    EXPECT_EQ(waited, c.waited);
    // The file the lifecycle owns is never removed by name.
    if (!c.deletes_file || c.settle_before_timer < 0) {
      // This includes the row that never settles: its deletes_file is true, but settle never ran.
      EXPECT_TRUE(fs::exists(rig.recordings() / "s1-mic-4.webm"));
    }
    // Removal by name does not depend on the authority's outcome, so these are gone even in the
    // rows that end in an error.
    EXPECT_FALSE(fs::exists(rig.recordings() / "s1-mic-3.webm"));
    EXPECT_FALSE(fs::exists(rig.temp() / "s1-2-tab.webm"));
  }
}

TEST(DeleteSessionFilesTest, WaitsForEveryRecordingTheLifecycleTookOver) {
  DeletionRig rig;
  rig.authority.ids = {"s1-mic-1", "s1-mic-2"};
  rig.files({}, {"s1-mic-1.webm", "s1-mic-2.webm"});
  // The second recording settles first, and the command must go on until timer 3 settles the
  // other: 3 x 300 ms = 900 ms. Stopping at the first settled slot would give 300 ms.
  rig.before_timer = [&](int timer) {
    if (timer == 1) rig.settle(1, verified_deletion("s1-mic-2"), true);
    if (timer == 3) rig.settle(0, verified_deletion("s1-mic-1"), true);
  };
  auto [result, waited] = rig.run("s1");
  EXPECT_EQ(result, "null");
  EXPECT_EQ(waited, 900ms);
  EXPECT_TRUE(rig.left().empty());
}

TEST(DeleteSessionFilesTest, FailuresStopAtOnce) {
  {
    DeletionRig rig;
    // A directory with a tab recording's name matches the pattern but cannot be removed as a file,
    // which makes the removal fail.
    fs::create_directory(rig.temp() / "s1-tab.webm");
    rig.files({}, {"s1-mic-1.webm"});
    // This slot is never settled, so a command that went on to wait would start a timer and set
    // the flag below.
    rig.authority.ids = {"s1-mic-9"};
    bool waited_for_authority = false;
    rig.before_timer = [&](int) { waited_for_authority = true; };
    EXPECT_EQ(rig.run("s1").first, "Failed to remove session artifact " + (rig.temp() / "s1-tab.webm").string() +
                                       ": Is a directory (os error 21)");
    EXPECT_TRUE(fs::exists(rig.recordings() / "s1-mic-1.webm")) << "files after it are not attempted";
    EXPECT_FALSE(waited_for_authority) << "nor is the authority waited for";
  }
  {
    DeletionRig rig;
    rig.authority.refusal = "lifecycle is shutting down";
    rig.files({"s1-tab.webm"}, {});
    EXPECT_EQ(rig.run("s1").first, "Failed to schedule microphone deletion authority: lifecycle is shutting down");
    // Scheduling comes before removal by name, so a refusal leaves the files untouched.
    EXPECT_TRUE(fs::exists(rig.temp() / "s1-tab.webm"));
  }
  {
    DeletionRig rig;
    rig.files({"s1-tab.webm"}, {});
    EXPECT_EQ(rig.run("").first, "session_id must not be empty");
    EXPECT_EQ(rig.run("../s1").first,
              "session_id contains invalid characters: '../s1'. Only alphanumeric, hyphens, and underscores allowed.");
    EXPECT_EQ(rig.authority.schedules, 0);
    EXPECT_TRUE(fs::exists(rig.temp() / "s1-tab.webm"));
  }
  {
    DeletionRig rig;
    fs::remove_all(rig.recordings());
    // A file in the folder's place is an error, whereas a missing recordings folder is not.
    write_text(rig.recordings(), "a file where the folder should be");
    EXPECT_EQ(rig.run("s1").first, "Failed to enumerate session artifacts in " + rig.recordings().string() +
                                       ": Not a directory (os error 20)");
  }
}

}  // namespace
}  // namespace vr::upload
