// delete_session_files with a scripted microphone deletion authority and a manual
// clock for its waits.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "platform/clock.h"
#include "platform/env_guard.h"
#include "platform/runtime/runtime.h"
#include "platform/temp_folder.h"
#include "upload/deletion.h"

namespace vr::upload {
namespace {

namespace fs = std::filesystem;
using testing_support::TempFolder;
using testing_support::write_text;
using namespace std::chrono_literals;
using Outcome = MicDeletionOutcome;

// The lifecycle's side: schedules a deletion of `capture_request_id` whose resolution
// settles as `outcome` on read number `settle_on` (never when 0), deleting the file
// first when `deletes_file`.
class ScriptedAuthority final : public MicDeletionAuthority {
 public:
  std::optional<std::string> capture_request_id;
  Outcome outcome{Outcome::Artifact::kDeleted, true, 0};
  uint32_t settle_on = 1;
  bool deletes_file = true;
  std::optional<std::string> refusal;
  fs::path recordings;
  std::atomic<uint32_t> reads{0};
  std::atomic<int> schedules{0};

  Result<std::optional<ScheduledMicDeletion>> schedule_deletion(const std::string&) override {
    ++schedules;
    if (refusal) return err("Failed to schedule microphone deletion authority: " + *refusal);
    if (!capture_request_id) return std::optional<ScheduledMicDeletion>();
    return std::optional<ScheduledMicDeletion>(ScheduledMicDeletion{*capture_request_id, [this]() -> std::optional<Outcome> {
      const uint32_t n = ++reads;
      if (settle_on == 0 || n < settle_on) return std::nullopt;
      if (deletes_file) fs::remove(recordings / (*capture_request_id + ".webm"));
      return outcome;
    }});
  }
};

struct DeletionRig {
  TempFolder root;
  testing_support::EnvGuard tmpdir{"TMPDIR", root.path().string()};
  ManualClock clock;
  rt::Runtime runtime{rt::Runtime::Options{2, 64, &clock, nullptr}};
  ScriptedAuthority authority;

  DeletionRig() {
    fs::create_directories(recordings());
    authority.recordings = recordings();
  }
  fs::path temp() const { return root.path(); }
  fs::path recordings() const { return root.path() / "velmoranth-recordings"; }
  void files(const std::vector<std::string>& tab_names, const std::vector<std::string>& mic_names) {
    for (const auto& n : tab_names) write_text(temp() / n, "t");
    for (const auto& n : mic_names) write_text(recordings() / n, "m");
  }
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
    runtime.spawn([](rt::Runtime& r, MicDeletionAuthority& a, std::string id, DeletionSettings st,
                     std::promise<Status>& p) -> rt::Task<void> {
      p.set_value(co_await delete_session_files(r, a, std::move(id), st));
    }(runtime, authority, sid, s, done));
    std::chrono::milliseconds waited{0};
    while (fut.wait_for(1ms) != std::future_status::ready) {
      if (runtime.pending_timers() > 0) {
        clock.advance(s.authority_interval);
        waited += s.authority_interval;
        runtime.fire_due_timers();
      }
    }
    runtime.wait_idle();
    Status st = fut.get();
    return {st.ok() ? "null" : st.error(), waited};
  }
};

TEST(DeleteSessionFilesTest, RemovesThisSessionsFilesByNameAndNothingElse) {
  DeletionRig rig;
  rig.files({"s1-tab.webm", "s1-1-tab.webm", "s1-0001-tab.webm", "s1-5-tab.webm", "s1-0-tab.webm", "s1--tab.webm",
             "s1-tab.WEBM", "s1-mic-1.webm", "s1-99999999999999999999-tab.webm", "s2-tab.webm"},
            {"s1-mic.webm", "s1-mic-2.webm", "s1-mic-0.webm", "s1-mic-.webm", "s1-mic-2a.webm", "s1-MIC-2.webm",
             "s1-mic-2.webm.part", "s1-tab.webm", "s2-mic-1.webm"});
  auto [result, waited] = rig.run("s1");
  EXPECT_EQ(result, "null");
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
  struct Case {
    const char* name;
    uint32_t settle_on;
    Outcome outcome;
    bool deletes_file;
    std::string result;
    std::chrono::milliseconds waited;
    uint32_t reads;
  };
  const Outcome verified{Outcome::Artifact::kDeleted, true, 1};
  const std::vector<Case> cases = {
      {"verified on the third read", 3, verified, true, "null", 600ms, 3},
      {"never settles", 0, verified, true, "Timed out waiting for microphone deletion authority", 5700ms, 20},
      {"kept, not deleted", 1, {Outcome::Artifact::kPresent, false, 2}, false,
       "Microphone deletion authority did not verify deletion", 0ms, 1},
      {"outcome code 3", 1, {Outcome::Artifact::kDeleted, true, 3}, true,
       "Microphone deletion authority did not verify deletion", 0ms, 1},
      {"not flagged verified", 2, {Outcome::Artifact::kDeleted, false, 0}, true,
       "Microphone deletion authority did not verify deletion", 300ms, 2},
      {"verified but the file is still there", 1, verified, false, "", 0ms, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeletionRig rig;
    rig.authority.capture_request_id = "s1-mic-4";
    rig.authority.settle_on = c.settle_on;
    rig.authority.outcome = c.outcome;
    rig.authority.deletes_file = c.deletes_file;
    rig.files({"s1-2-tab.webm"}, {"s1-mic-4.webm", "s1-mic-3.webm"});
    auto [result, waited] = rig.run("s1");
    const std::string expected =
        c.result.empty() ? "Session artifact remains after cleanup: " + (rig.recordings() / "s1-mic-4.webm").string()
                         : c.result;
    EXPECT_EQ(result, expected);
    EXPECT_EQ(waited, c.waited);
    EXPECT_EQ(rig.authority.reads, c.reads);
    // The file the lifecycle owns is never removed by name.
    if (!c.deletes_file || c.settle_on == 0) {
      EXPECT_TRUE(fs::exists(rig.recordings() / "s1-mic-4.webm"));
    }
    EXPECT_FALSE(fs::exists(rig.recordings() / "s1-mic-3.webm"));
    EXPECT_FALSE(fs::exists(rig.temp() / "s1-2-tab.webm"));
  }
}

TEST(DeleteSessionFilesTest, FailuresStopAtOnce) {
  {
    DeletionRig rig;
    fs::create_directory(rig.temp() / "s1-tab.webm");
    rig.files({}, {"s1-mic-1.webm"});
    rig.authority.capture_request_id = "s1-mic-9";
    EXPECT_EQ(rig.run("s1").first, "Failed to remove session artifact " + (rig.temp() / "s1-tab.webm").string() +
                                       ": Is a directory (os error 21)");
    EXPECT_TRUE(fs::exists(rig.recordings() / "s1-mic-1.webm")) << "files after it are not attempted";
    EXPECT_EQ(rig.authority.reads, 0u) << "nor is the authority waited for";
  }
  {
    DeletionRig rig;
    rig.authority.refusal = "lifecycle is shutting down";
    rig.files({"s1-tab.webm"}, {});
    EXPECT_EQ(rig.run("s1").first, "Failed to schedule microphone deletion authority: lifecycle is shutting down");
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
    write_text(rig.recordings(), "a file where the folder should be");
    EXPECT_EQ(rig.run("s1").first, "Failed to enumerate session artifacts in " + rig.recordings().string() +
                                       ": Not a directory (os error 20)");
  }
}

}  // namespace
}  // namespace vr::upload
