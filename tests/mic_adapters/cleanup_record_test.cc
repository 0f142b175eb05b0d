/*
 * Exercises the cleanup that follows a failed recording: the file is removed if its fingerprint
 * still matches, and otherwise stays in place while a record of it is handed back. The fixture's
 * cleanup helper pins the folder, supplies a hand-back handle and returns the resulting error.
 * Tests then compare three things that must agree: the error text, the record stored in record_,
 * and what is left on disk. Where a record exists, some tests go on to change the folder and retry
 * the deletion through it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "mic/adapters/artifact_cleanup.h"
#include "platform/temp_folder.h"

namespace vr::mic {
namespace {

namespace fs = std::filesystem;
using testing_support::read_text;
using testing_support::TempFolder;
using testing_support::write_text;

// Stores the record through a borrowed pointer, so the target must outlive the handle. The fixed
// id 42 reappears in the text that with_retained builds.
class OneRecordSlot final : public CleanupHandBack {
 public:
  explicit OneRecordSlot(std::unique_ptr<ArtifactCleanupRecord>* out) : out_(out) {}
  RetainedArtifactId hand_back(std::unique_ptr<ArtifactCleanupRecord> record) override {
    *out_ = std::move(record);
    return RetainedArtifactId{42};
  }

 private:
  std::unique_ptr<ArtifactCleanupRecord>* out_;
};

std::string current_fingerprint(const fs::path& p) {
  UniqueFd fd(::open(p.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  return read_fingerprint(fd.get()).value_or("");
}

class CleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.path() / "S1-mic-3.webm";
    write_text(file_, "ours");
    fingerprint_ = current_fingerprint(file_);
  }

  // Pins the folder anew and gives it up to the call. The same name is used for the child lookup
  // and for the full path, and whatever the outcome, the handle must be null afterwards.
  CleanupError cleanup(const std::optional<std::string>& fingerprint, const std::string& name = "S1-mic-3.webm") {
    auto pinned = pin_recording_dir(dir_.path());
    EXPECT_TRUE(pinned.ok());
    std::unique_ptr<CleanupHandBack> handle = std::make_unique<OneRecordSlot>(&record_);
    CleanupError e = identity_checked_cleanup(handle, "the reason", std::move(*pinned), name, fingerprint,
                                              dir_.path() / name);
    EXPECT_EQ(handle, nullptr) << "the handle is used up or released";
    return e;
  }

  // The rename puts another inode at the recorded name in one step, so the name stays occupied
  // while its fingerprint changes.
  void replace_with_other_file() {
    write_text(dir_.path() / "other", "someone else's");
    fs::rename(dir_.path() / "other", file_);
  }

  TempFolder dir_;
  fs::path file_;
  std::string fingerprint_;
  std::unique_ptr<ArtifactCleanupRecord> record_;
};

TEST_F(CleanupTest, MatchingFileIsRemovedAndTheReasonStandsAlone) {
  CleanupError e = cleanup(fingerprint_);
  EXPECT_EQ(e.text, "the reason");
  EXPECT_FALSE(e.retained);
  // Without a retained id the text gets no suffix.
  EXPECT_EQ(with_retained(e), "the reason");
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_EQ(record_, nullptr);
}

// An absent file counts as cleaned up, so the reason gains no addition and no record is made.
TEST_F(CleanupTest, AbsentFileNeedsNothing) {
  fs::remove(file_);
  CleanupError e = cleanup(fingerprint_);
  EXPECT_EQ(e.text, "the reason");
  EXPECT_EQ(record_, nullptr);
}

TEST_F(CleanupTest, ADifferentFileAtTheNameSurvivesAndIsHandedBack) {
  replace_with_other_file();
  const std::string other = current_fingerprint(file_);
  CleanupError e = cleanup(fingerprint_);
  EXPECT_EQ(e.text, "the reason; a DIFFERENT file occupies the name (" + other + " != " + fingerprint_ +
                        ") — NOT removed (external victim survives)");
  ASSERT_TRUE(e.retained);
  EXPECT_EQ(with_retained(e),
            e.text + " [transferred to the bounded quarantine ledger, retained id RetainedArtifactId(42)]");
  EXPECT_EQ(read_text(file_), "someone else's");

  ASSERT_NE(record_, nullptr);
  EXPECT_EQ(record_->file_path(), file_);
  EXPECT_EQ(record_->fingerprint(), fingerprint_);
  EXPECT_TRUE(record_->still_resolves());
  // A retry checks the identity again and refuses while the other file is there. Once the name is
  // empty it reports success, as nothing remains to delete.
  EXPECT_FALSE(record_->retry_delete());
  EXPECT_EQ(read_text(file_), "someone else's");
  fs::remove(file_);
  EXPECT_FALSE(record_->still_resolves());
  EXPECT_TRUE(record_->retry_delete());
}

// The file is in fact the fixture's own, but without a fingerprint that cannot be shown, so
// neither the cleanup nor a later retry may unlink it.
TEST_F(CleanupTest, WithoutAFingerprintNothingIsRemoved) {
  CleanupError e = cleanup(std::nullopt);
  EXPECT_EQ(e.text, "the reason; no strong identity — retained without unlink");
  ASSERT_NE(record_, nullptr);
  EXPECT_TRUE(fs::exists(file_));
  EXPECT_FALSE(record_->retry_delete());
  EXPECT_TRUE(fs::exists(file_));
}

// The overlong name makes the open fail, which tells neither match nor absence, so the record is
// handed back instead of being dropped.
TEST_F(CleanupTest, AFailedIdentityCheckHandsBack) {
  const std::string long_name(300, 'x');
  CleanupError e = cleanup(fingerprint_, long_name);
  EXPECT_EQ(e.text, "the reason; identity check failed: open child (identity) '" + long_name +
                        "': File name too long (os error 36)");
  ASSERT_NE(record_, nullptr);
}

TEST_F(CleanupTest, RetryRemovesTheFileOnceItIsOursAgain) {
  // Handed back while a stranger held the name; the stranger moves away and our file
  // returns: the retry removes it.
  fs::rename(file_, dir_.path() / "ours-aside");
  // Our file was moved aside first, because renaming over it would have removed its last name and
  // the recorded inode could not have come back.
  replace_with_other_file();
  CleanupError e = cleanup(fingerprint_);
  ASSERT_NE(record_, nullptr);
  fs::rename(file_, dir_.path() / "stranger-aside");
  fs::rename(dir_.path() / "ours-aside", file_);
  // Both renames kept the inode, so the recorded fingerprint matches again.
  EXPECT_TRUE(record_->retry_delete());
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_EQ(read_text(dir_.path() / "stranger-aside"), "someone else's");
}

// With both optional arguments left out, the path is put together from the pinned folder and the
// child name.
TEST_F(CleanupTest, FilePathFallsBackToFolderAndName) {
  auto pinned = pin_recording_dir(dir_.path());
  ASSERT_TRUE(pinned.ok());
  PinnedCleanupRecord r(std::move(*pinned), UniqueFd(), "S1-mic-3.webm", std::nullopt, std::nullopt);
  EXPECT_EQ(r.file_path(), file_);
  EXPECT_EQ(r.fingerprint(), std::nullopt);
}

}  // namespace
}  // namespace vr::mic
