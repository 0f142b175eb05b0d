/*
 * Tests the creation of a recording file, from the checks on settings and id through the private
 * folder to a running encoder pipeline, and the cleanup slot that goes with it. The fixture points
 * TMPDIR at its own folder, and a fake hand-back slot counts what is reserved, dropped or handed
 * back. After each failure the tests look at how far creation got: a slot is released if no file
 * was made, and stays armed once a file existed. The last tests drive the slot's states directly,
 * including from a second thread.
 */
#include "mic/adapters/recording_artifact.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "encoder/probe/probe.h"
#include "mic/adapters/artifact_identity.h"
#include "platform/temp_folder.h"
#include "platform/env_guard.h"
#include "platform/fatal.h"

namespace vr::mic {
namespace {

namespace fs = std::filesystem;
using testing_support::EnvGuard;
using testing_support::read_text;
using testing_support::TempFolder;
using testing_support::write_text;

encoder::EncoderConfig mic_config() { return encoder::recording_encoder_config(); }

// The lifecycle's side: a locked slot for one record, numbering what it stores.
class FakeHandBackSlot final : public CleanupHandBackSlot {
 public:
  // Shared between the slot and its handles, so a handle can still store a record or count its
  // release wherever it ends up.
  struct State {
    std::mutex mu;
    std::unique_ptr<ArtifactCleanupRecord> record;
    // Raised before use, so the first stored record gets id 42.
    uint64_t next_id = 41;
    int reserved = 0;
    int released_unused = 0;
  };

  // A null result stands for a ledger with no room; otherwise the reservation is counted and a
  // handle given out.
  std::unique_ptr<CleanupHandBack> reserve() override {
    if (refuse) return nullptr;
    state->reserved++;
    return std::make_unique<Handle>(state);
  }

  bool refuse = false;
  std::shared_ptr<State> state = std::make_shared<State>();

 private:
  class Handle final : public CleanupHandBack {
   public:
    explicit Handle(std::shared_ptr<State> s) : s_(std::move(s)) {}
    // A handle destroyed without a record counts as released, which lets tests tell a file that
    // needed no retention from one that was handed back.
    ~Handle() override {
      if (!used_) s_->released_unused++;
    }
    RetainedArtifactId hand_back(std::unique_ptr<ArtifactCleanupRecord> record) override {
      used_ = true;
      std::lock_guard lock(s_->mu);
      s_->record = std::move(record);
      return RetainedArtifactId{++s_->next_id};
    }

   private:
    std::shared_ptr<State> s_;
    bool used_ = false;
  };
};

class RecordingArtifactTest : public ::testing::Test {
 protected:
  // env_ takes its value from tmp_, so tmp_ must stay declared before it: members are built in
  // order of declaration.
  RecordingArtifactTest() : env_("TMPDIR", tmp_.path().string()) {}

  // Only computes where the recordings are expected; creating the folder is left to the code under
  // test or to a test that plants something there.
  fs::path folder() const { return tmp_.path() / "velmoranth-recordings"; }

  // Uses a new slot for each call and keeps a pointer to it, so the state can be read after the
  // reservation is gone. A second call replaces slot_, which then tells nothing about the first.
  Result<RecordingArtifact> create(const std::string& id, encoder::EncoderConfig config = mic_config()) {
    slot_ = reserve_cleanup_slot();
    return create_recording_artifact(hand_back_, CleanupReservation(slot_), config, id, spawner_);
  }

  TempFolder tmp_;
  EnvGuard env_;
  FakeHandBackSlot hand_back_;
  std::shared_ptr<CleanupSlot> slot_;
  RecordingSpawner spawner_;
};

TEST_F(RecordingArtifactTest, CreatesAPrivateFileWithItsIdentityAndAWorkingPipeline) {
  auto created = create("S1-mic-3");
  ASSERT_TRUE(created.ok()) << created.error();
  fs::path file = folder() / "S1-mic-3.webm";
  EXPECT_EQ(created->identity.path, fs::canonical(file));
  ASSERT_TRUE(created->identity.fingerprint.has_value());
  // The slot stays armed after success, while the hand-back handle is given up unused because no
  // cleanup was needed.
  EXPECT_EQ(slot_->state(), CleanupSlot::State::kArmed);
  EXPECT_EQ(hand_back_.state->reserved, 1);
  EXPECT_EQ(hand_back_.state->released_unused, 1);
  EXPECT_EQ(hand_back_.state->record, nullptr);

  struct stat st {};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  // The mask keeps the permission bits alone: 0700 for the folder and 0600 for the file, so group
  // and others get nothing.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_TRUE(verify_kept_artifact(created->identity).ok());
  created->pipeline.send(encoder::EncoderMessage::samples(std::vector<float>(1000, 0.25f)));
  // The pipeline is stopped before the size is read, so that the reported byte count can be
  // compared with the finished file.
  encoder::PipelineResult result = encoder::stop_encoder_pipeline(created->pipeline);
  EXPECT_FALSE(result.error.has_value()) << *result.error;
  EXPECT_EQ(result.bytes_written, fs::file_size(file));
  // Finished in place: the same file, still trusted, then deleted by identity.
  EXPECT_TRUE(verify_kept_artifact(created->identity).ok());
  EXPECT_TRUE(delete_verified_artifact(created->identity).ok());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(RecordingArtifactTest, RecordingIdRules) {
  struct Case {
    std::string id;
    bool ok;
  };
  // The id becomes part of a file name, so separators and dots are refused along with spaces, the
  // empty id and letters outside ASCII.
  const Case cases[] = {
      {"S1-mic-3", true}, {"a_B-9", true},    {"", false},       {"a.b", false},
      {"../x", false},    {"a b", false},     {"é", false},      {"a/b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_recording_id(c.id), c.ok) << c.id;
}

TEST_F(RecordingArtifactTest, RefusalsBeforeAnyFolderIsTouched) {
  encoder::EncoderConfig bad = mic_config();
  bad.channels = 3;
  // The expected text is taken from the validator itself, so this test checks that creation passes
  // it on unchanged and not how it is worded.
  const std::string bad_config_error = encoder::validate_encoder_config(bad).error();
  struct Case {
    std::string id;
    encoder::EncoderConfig config;
    std::string error;
  };
  const Case cases[] = {
      {"", mic_config(), "invalid recording id ''"},
      {"S1.mic", mic_config(), "invalid recording id 'S1.mic'"},
      {"S1-mic-3", bad, bad_config_error},
      {"S1.mic", bad, bad_config_error},  // the settings are checked first
  };
  for (const Case& c : cases) {
    auto created = create(c.id, c.config);
    ASSERT_FALSE(created.ok()) << c.id;
    EXPECT_EQ(created.error(), c.error);
    // The missing folder and the zero reservations show that these checks come before any work on
    // disk and before a hand-back place is asked for.
    EXPECT_FALSE(fs::exists(folder())) << c.id;
    EXPECT_EQ(slot_->state(), CleanupSlot::State::kReleased);
    EXPECT_EQ(hand_back_.state->reserved, 0);
  }
}

TEST_F(RecordingArtifactTest, SecondCreationFailsAtTheExclusiveCreate) {
  auto first = create("S1-mic-3");
  ASSERT_TRUE(first.ok()) << first.error();
  // Stopped first so that the size noted next is final; any later change would come from the
  // second creation.
  encoder::stop_encoder_pipeline(first->pipeline);
  const auto before = fs::file_size(folder() / "S1-mic-3.webm");
  const std::string fp_before = first->identity.fingerprint->text;

  auto second = create("S1-mic-3");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "create child 'S1-mic-3.webm': File exists (os error 17)");
  // No file was made by this attempt, so the slot is released and the existing recording must not
  // be cleaned up in its place.
  EXPECT_EQ(slot_->state(), CleanupSlot::State::kReleased);
  EXPECT_EQ(hand_back_.state->record, nullptr);
  EXPECT_EQ(fs::file_size(folder() / "S1-mic-3.webm"), before);
  EXPECT_TRUE(verify_kept_artifact(first->identity).ok());
}

// Exclusive creation treats a symlink at the name as an existing entry, so the call fails without
// opening the victim.
TEST_F(RecordingArtifactTest, ALinkAtTheNameIsNeverFollowed) {
  fs::create_directories(folder());
  fs::path victim = tmp_.path() / "victim";
  write_text(victim, "not ours");
  fs::create_symlink(victim, folder() / "S1-mic-3.webm");
  auto created = create("S1-mic-3");
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error(), "create child 'S1-mic-3.webm': File exists (os error 17)");
  EXPECT_EQ(read_text(victim), "not ours");
}

// Three obstacles in turn: a link in the folder's place, a plain file there, and a TMPDIR that is
// no directory. Each is removed or bypassed before the next, so the errors do not mix.
TEST_F(RecordingArtifactTest, FolderRefusals) {
  fs::path real = tmp_.path() / "elsewhere";
  fs::create_directory(real);
  fs::create_directory_symlink(real, folder());
  auto created = create("S1-mic-3");
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error(), "recording dir '" + folder().string() + "' is a symlink/reparse point; refusing");
  EXPECT_EQ(slot_->state(), CleanupSlot::State::kReleased);
  // Nothing may have been created through the link.
  EXPECT_TRUE(fs::is_empty(real));

  fs::remove(folder());
  write_text(folder(), "a file");
  created = create("S1-mic-3");
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error(), "recording dir '" + folder().string() + "' is not a directory");

  fs::remove(folder());
  write_text(tmp_.path() / "blocker", "");
  // This inner guard puts a regular file in TMPDIR's place for the rest of the test, so making a
  // folder below it fails with not a directory.
  EnvGuard env("TMPDIR", (tmp_.path() / "blocker").string());
  created = create("S1-mic-3");
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error(), "create temp folder '" +
                                 (tmp_.path() / "blocker" / ("velmoranth-recorder-" + std::to_string(getuid()))).string() +
                                 "': Not a directory");
}

// The recordings folder is checked each time it is used, whoever made it: a folder that
// another user owns or may write to receives nothing.
TEST_F(RecordingArtifactTest, RecordingsFolderOthersCanTouchIsRefused) {
  // The first creation makes the folder with proper rights, so the refusals below come from the
  // later changes to its mode and owner.
  auto first = create("S1-mic-1");
  ASSERT_TRUE(first.ok()) << first.error();
  encoder::stop_encoder_pipeline(first->pipeline);

  ASSERT_EQ(::chmod(folder().c_str(), 0777), 0);
  auto created = create("S1-mic-2");
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error(), "recording dir '" + folder().string() + "' is writable by other users (mode 0777); refusing");
  EXPECT_EQ(slot_->state(), CleanupSlot::State::kReleased);
  EXPECT_FALSE(fs::exists(folder() / "S1-mic-2.webm"));
  // A kept file there is no longer trusted either.
  EXPECT_FALSE(verify_kept_artifact(first->identity).ok());

  // Changing the owner needs root, so for other users the test ends here as skipped, after the
  // mode checks have run.
  if (getuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  // The mode is put back first, so that the foreign owner alone can cause the next refusal.
  ASSERT_EQ(::chmod(folder().c_str(), 0700), 0);
  // A group of -1 leaves the group unchanged.
  ASSERT_EQ(::chown(folder().c_str(), 65534, static_cast<gid_t>(-1)), 0);
  created = create("S1-mic-3");
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error(), "recording dir '" + folder().string() + "' belongs to another user (uid 65534); refusing");
  EXPECT_FALSE(fs::exists(folder() / "S1-mic-3.webm"));
}

// A place for the record must be certain before the file exists, because a later cleanup that
// cannot delete the file would have nowhere to hand it.
TEST_F(RecordingArtifactTest, NoHandBackPlaceMeansNoFile) {
  hand_back_.refuse = true;
  auto created = create("S1-mic-3");
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error(), "bounded cleanup ledger cannot guarantee a slot — artifact NOT created");
  EXPECT_FALSE(fs::exists(folder() / "S1-mic-3.webm"));
  EXPECT_EQ(slot_->state(), CleanupSlot::State::kReleased);
}

TEST_F(RecordingArtifactTest, FailureAfterCreationLeavesNoFileAndTheReasonAlone) {
  // The worker thread is started after the file is created, so making its start fail leads into
  // the cleanup of a file that already exists.
  spawner_.fail_next("mic-encoder", "Resource temporarily unavailable");
  auto created = create("S1-mic-3");
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().rfind("encoder pipeline setup failed: failed to spawn encoder worker thread: ", 0), 0u)
      << created.error();
  // The word belongs to the suffix for retained files; its absence shows that the file was removed
  // and not handed back.
  EXPECT_EQ(created.error().find("transferred"), std::string::npos);
  EXPECT_FALSE(fs::exists(folder() / "S1-mic-3.webm"));
  // Armed and not released: the file had existed, even though the cleanup has since removed it.
  EXPECT_EQ(slot_->state(), CleanupSlot::State::kArmed);
  EXPECT_EQ(hand_back_.state->record, nullptr);
  EXPECT_EQ(hand_back_.state->released_unused, 1);
}

// A spawner that throws instead of answering: creation unwinds after the file exists.
class ThrowingSpawner final : public ThreadSpawner {
 public:
  // Leaves by exception where a failed Result would be expected, so cleanup has to happen in
  // destructors and not on an error return.
  Result<std::thread> spawn(const std::string&, std::function<void()>) override {
    throw std::runtime_error("spawner exploded");
  }
};

TEST_F(RecordingArtifactTest, UnwindingAfterCreationStillRemovesTheFile) {
  ThrowingSpawner throwing;
  // Spelled out instead of using create, which passes the fixture's own spawner.
  slot_ = reserve_cleanup_slot();
  EXPECT_THROW((void)create_recording_artifact(hand_back_, CleanupReservation(slot_), mic_config(), "S1-mic-3", throwing),
               std::runtime_error);
  EXPECT_FALSE(fs::exists(folder() / "S1-mic-3.webm"));
  EXPECT_EQ(slot_->state(), CleanupSlot::State::kArmed);
  EXPECT_EQ(hand_back_.state->record, nullptr);
}

// A reserved slot can become armed or released, and a released one can be consumed once. Steps
// outside these leave the state as it was, so for a slot that is released, then armed, the release
// stands.
TEST(CleanupSlotStates, OnlyAReservedSlotMoves) {
  struct Case {
    const char* name;
    std::function<void(std::shared_ptr<CleanupSlot>&)> steps;
    CleanupSlot::State expected;
  };
  const Case cases[] = {
      {"fresh", [](auto&) {}, CleanupSlot::State::kReserved},
      {"armed", [](auto& s) { arm_cleanup_slot(s); }, CleanupSlot::State::kArmed},
      {"released", [](auto& s) { release_cleanup_reservation(*s); }, CleanupSlot::State::kReleased},
      {"released, then armed and released again",
       [](auto& s) {
         release_cleanup_reservation(*s);
         arm_cleanup_slot(s);
         release_cleanup_reservation(*s);
       },
       CleanupSlot::State::kReleased},
      {"armed, then released", [](auto& s) {
         arm_cleanup_slot(s);
         release_cleanup_reservation(*s);
       },
       CleanupSlot::State::kArmed},
      {"released then consumed", [](auto& s) { release_cleanup_reservation(*s); EXPECT_TRUE(s->consume_released()); },
       CleanupSlot::State::kConsumed},
      {"consumed once only",
       [](auto& s) {
         release_cleanup_reservation(*s);
         EXPECT_TRUE(s->consume_released());
         // The first call took the release, so the second reports false, and arming or releasing
         // afterwards changes nothing.
         EXPECT_FALSE(s->consume_released());
         arm_cleanup_slot(s);
         release_cleanup_reservation(*s);
       },
       CleanupSlot::State::kConsumed},
      {"an armed slot is never consumed", [](auto& s) { arm_cleanup_slot(s); EXPECT_FALSE(s->consume_released()); },
       CleanupSlot::State::kArmed},
  };
  for (const Case& c : cases) {
    auto slot = reserve_cleanup_slot();
    c.steps(slot);
    EXPECT_EQ(slot->state(), c.expected) << c.name;
  }
}

// Leaving the scope releases the slot unless arm was called, so an early return during creation
// cannot leave it reserved.
TEST(CleanupSlotStates, ReservationReleasesUnlessArmed) {
  auto a = reserve_cleanup_slot();
  { CleanupReservation r(a); }
  EXPECT_EQ(a->state(), CleanupSlot::State::kReleased);
  auto b = reserve_cleanup_slot();
  {
    CleanupReservation r(b);
    r.arm();
  }
  EXPECT_EQ(b->state(), CleanupSlot::State::kArmed);
}

// Arming after the release has no effect, so the waiter sees kReleased whether it starts before,
// between or after the two calls.
TEST(CleanupSlotStates, AWaiterSeesTheFirstChangeOnly) {
  auto slot = reserve_cleanup_slot();
  std::optional<CleanupSlot::State> seen;
  std::thread waiter([&] { seen = slot->wait_while_reserved(); });
  release_cleanup_reservation(*slot);
  arm_cleanup_slot(slot);
  // seen is written by the other thread, so it may be read only after the join.
  waiter.join();
  EXPECT_EQ(seen, CleanupSlot::State::kReleased);
}

// A handle that is already used up is reported by an exception before any record is handed over;
// the null record is enough here because the handle is what is tested.
TEST(HandBack, ExpectingAMissingHandleIsAFatalInternalError) {
  std::unique_ptr<CleanupHandBack> none;
  EXPECT_THROW(expect_cleanup_slot(none, nullptr), FatalInternalError);
}

}  // namespace
}  // namespace vr::mic
