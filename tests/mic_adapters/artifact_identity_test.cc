/*
 * Checks that a recording file is recognised by its device and inode rather than by its name, and
 * that checking and deletion refuse a file that no longer matches. A fingerprint is read from an
 * open handle and joined with a canonical path to form an identity. The identity tests record it
 * first, then change the folder and ask the checker to verify or delete. The folder tests do the
 * same for a pinned directory handle, through which children are opened and compared. Outcomes are
 * checked by exact error text, so the wording of these messages is part of what is tested.
 */
#include "mic/adapters/artifact_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/temp_folder.h"

namespace vr::mic {
namespace {

namespace fs = std::filesystem;
using testing_support::read_text;
using testing_support::TempFolder;
using testing_support::write_text;

// O_PATH gives a handle to the name without opening the contents, and O_NOFOLLOW makes that handle
// stand for a symlink itself instead of its target. EXPECT is used because ASSERT cannot return
// from a function with a result; after a failure the caller gets an empty string.
std::string fingerprint_of(const fs::path& p) {
  UniqueFd fd(::open(p.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  EXPECT_TRUE(fd.valid()) << p;
  auto f = read_fingerprint(fd.get());
  EXPECT_TRUE(f.has_value()) << p;
  return f.value_or("");
}

// The path is resolved through links but the fingerprint is not, so p must name the real file for
// both halves to describe the same object.
encoder::ArtifactIdentity identity_of(const fs::path& p) {
  encoder::ArtifactIdentity id;
  id.path = fs::canonical(p);
  id.fingerprint = encoder::ArtifactFingerprint{fingerprint_of(p)};
  return id;
}

TEST(Fingerprint, TextForm) {
  std::array<uint8_t, 16> counting{};
  // The bytes 0 to 15 print in array order as two lowercase hex digits each, so 10 becomes 0a and
  // swapped bytes or a lost leading zero would show.
  for (int i = 0; i < 16; ++i) counting[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(format_fingerprint(7, counting), "win:7:000102030405060708090a0b0c0d0e0f");

  std::array<uint8_t, 16> high{};
  high.fill(0xAB);
  // This is the largest 64-bit value, so a device number treated as signed would print as -1 here.
  EXPECT_EQ(format_fingerprint(18446744073709551615ull, high),
            "win:18446744073709551615:abababababababababababababababab");

  // An id of sixteen zero bytes yields no fingerprint, whatever the device number.
  std::array<uint8_t, 16> zeros{};
  EXPECT_EQ(format_fingerprint(7, zeros), std::nullopt);
  EXPECT_EQ(format_fingerprint(0, zeros), std::nullopt);
  // One non-zero byte is enough, even the last one and with device 0, so the zero test has to look
  // at all sixteen bytes.
  std::array<uint8_t, 16> last_only{};
  last_only[15] = 1;
  EXPECT_EQ(format_fingerprint(0, last_only), "win:0:00000000000000000000000000000001");
}

TEST(Fingerprint, ReadFromAFileIsDeviceThenInodeLittleEndian) {
  TempFolder dir;
  fs::path p = dir.path() / "f";
  write_text(p, "x");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  std::string f = fingerprint_of(p);
  std::string prefix = "win:" + std::to_string(st.st_dev) + ":";
  ASSERT_EQ(f.rfind(prefix, 0), 0u) << f;
  std::string id = f.substr(prefix.size());
  // Sixteen bytes at two digits each make 32 characters; the first 16 hold the inode.
  ASSERT_EQ(id.size(), 32u);
  // Eight pairs of digits plus the closing zero. Each snprintf writes two digits and a zero, which
  // the next pair overwrites.
  char ino[17];
  uint64_t v = st.st_ino;
  // The lowest byte comes first: inode 0x1234 gives 34, then 12, then six times 00, so the text is
  // 3412000000000000.
  for (int i = 0; i < 8; ++i) std::snprintf(ino + 2 * i, 3, "%02x", static_cast<unsigned>((v >> (8 * i)) & 0xff));
  EXPECT_EQ(id.substr(0, 16), ino);

  // The same file through another name is the same fingerprint; another file is not.
  ASSERT_EQ(::link(p.c_str(), (dir.path() / "g").c_str()), 0);
  EXPECT_EQ(fingerprint_of(dir.path() / "g"), f);
  // The contents equal those of the first file, so the difference can come only from the inode.
  write_text(dir.path() / "h", "x");
  EXPECT_NE(fingerprint_of(dir.path() / "h"), f);
}

TEST(PinRecordingDir, RefusesLinksAndNonDirectories) {
  TempFolder dir;
  fs::create_directory(dir.path() / "real");
  // The link leads to a usable directory, so its refusal below depends on the link not being
  // followed.
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  write_text(dir.path() / "file", "x");
  struct Case {
    fs::path path;
    std::string error;  // empty: pinned
  };
  const std::string link = (dir.path() / "link").string();
  const std::string file = (dir.path() / "file").string();
  const std::string missing = (dir.path() / "missing").string();
  const Case cases[] = {
      {dir.path() / "real", ""},
      {link, "recording dir '" + link + "' is a symlink/reparse point; refusing"},
      {file, "recording dir '" + file + "' is not a directory"},
      {missing, "stat recording dir '" + missing + "': No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    auto pinned = pin_recording_dir(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(pinned.ok()) << pinned.error();
      // The handle's path is compared with the canonical one because the temporary folder may
      // itself lie below a link.
      EXPECT_EQ(*read_final_path(pinned->fd.get()), fs::canonical(c.path));
    } else {
      ASSERT_FALSE(pinned.ok()) << c.path;
      EXPECT_EQ(pinned.error(), c.error);
    }
  }
}

TEST(PinRecordingDir, ThePinnedFolderOutlivesARenameOfItsPath) {
  TempFolder dir;
  fs::create_directory(dir.path() / "rec");
  auto pinned = pin_recording_dir(dir.path() / "rec");
  ASSERT_TRUE(pinned.ok());
  fs::rename(dir.path() / "rec", dir.path() / "moved");
  // A new, empty folder takes the old name. Looking up a.webm by path would now fail, so finding
  // it below proves that the lookup starts from the handle.
  fs::create_directory(dir.path() / "rec");
  write_text(dir.path() / "moved" / "a.webm", "inside");
  EXPECT_TRUE(open_child_nofollow(*pinned, "a.webm").fd.valid());
  EXPECT_EQ(*read_final_path(pinned->fd.get()), dir.path() / "moved");
}

// Each test starts with an intact file whose identity was taken in SetUp, before the test body
// moves, replaces or removes anything. The stored identity therefore keeps describing the original
// file.
class IdentityCheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.path() / "S1-mic-3.webm";
    write_text(file_, "recording");
    identity_ = identity_of(file_);
  }
  TempFolder dir_;
  fs::path file_;
  encoder::ArtifactIdentity identity_;
  FileArtifactIdentityChecker checker_;
  // Calls go through the const interface, so the tests use the checker as a caller holding only
  // the base type would.
  const ArtifactIdentityChecker& checker() const { return checker_; }
};

TEST_F(IdentityCheckerTest, IntactFileIsTrustedAndDeleted) {
  EXPECT_TRUE(checker().verify_kept_artifact(identity_).ok());
  Status deleted = checker().delete_verified_artifact(identity_);
  EXPECT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(IdentityCheckerTest, ReplacedFileIsNeitherTrustedNorDeleted) {
  fs::path other = dir_.path() / "other";
  write_text(other, "someone else's file");
  // Read before the rename: renaming keeps the inode, so this is the fingerprint the checker will
  // find at the recorded name.
  std::string other_fp = fingerprint_of(other);
  fs::rename(other, file_);
  // The message gives the fingerprint found first and the recorded one second.
  const std::string detail = other_fp + " != " + identity_.fingerprint->text;

  Status kept = checker().verify_kept_artifact(identity_);
  ASSERT_FALSE(kept.ok());
  EXPECT_EQ(kept.error(), "kept artifact identity mismatch: " + detail);
  Status deleted = checker().delete_verified_artifact(identity_);
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error(), "artifact identity mismatch before delete: " + detail);
  EXPECT_EQ(read_text(file_), "someone else's file");
}

// A missing file fails verification, since there is nothing left to keep, but counts as a
// successful deletion, since the wanted end is already reached.
TEST_F(IdentityCheckerTest, RemovedFile) {
  fs::remove(file_);
  Status kept = checker().verify_kept_artifact(identity_);
  ASSERT_FALSE(kept.ok());
  EXPECT_EQ(kept.error(), "kept artifact no longer resolves");
  EXPECT_TRUE(checker().delete_verified_artifact(identity_).ok());
}

TEST_F(IdentityCheckerTest, SymlinkAtTheNameIsOpenedAsTheLinkItself) {
  // The real file moved aside, a link to it at its name: following the link would
  // find the matching file; the link itself has its own fingerprint.
  fs::path moved = dir_.path() / "moved.webm";
  fs::rename(file_, moved);
  fs::create_symlink(moved, file_);

  Status kept = checker().verify_kept_artifact(identity_);
  ASSERT_FALSE(kept.ok());
  // Only the start of the message is compared, because the link's own fingerprint is not read
  // here.
  EXPECT_EQ(kept.error().rfind("kept artifact identity mismatch: ", 0), 0u) << kept.error();
  Status deleted = checker().delete_verified_artifact(identity_);
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error().rfind("artifact identity mismatch before delete: ", 0), 0u) << deleted.error();
  // Neither the link nor the file it leads to may be removed by the refused deletion.
  EXPECT_TRUE(fs::is_symlink(file_));
  EXPECT_EQ(read_text(moved), "recording");
}

TEST_F(IdentityCheckerTest, RefusedIdentities) {
  encoder::ArtifactIdentity no_fp{identity_.path, std::nullopt};
  // The alias leads back to the same folder, so the matching file is reachable through it; the
  // refusal comes from the link in the folder's place.
  fs::create_directory_symlink(dir_.path(), dir_.path() / "alias");
  const std::string alias = (dir_.path() / "alias").string();
  struct Case {
    const char* name;
    encoder::ArtifactIdentity identity;
    std::string error;
  };
  // A bare name has an empty parent, and joining an empty name leaves a path that ends in a
  // separator with no file name. The byte 0xff cannot occur in UTF-8. Verification and deletion
  // must refuse each case with the same text and leave the file alone.
  const Case cases[] = {
      {"no fingerprint", no_fp, "artifact identity has no fingerprint (mandatory)"},
      {"relative name alone", {"S1-mic-3.webm", identity_.fingerprint}, "artifact identity path has no parent directory"},
      {"root", {"/", identity_.fingerprint}, "artifact identity path has no parent directory"},
      {"no file name", {dir_.path() / "", identity_.fingerprint}, "artifact identity path has no valid child name"},
      {"name not UTF-8", {dir_.path() / "\xff.webm", identity_.fingerprint},
       "artifact identity path has no valid child name"},
      {"folder reached through a link", {dir_.path() / "alias" / "S1-mic-3.webm", identity_.fingerprint},
       "recording dir '" + alias + "' is a symlink/reparse point; refusing"},
  };
  for (const Case& c : cases) {
    Status kept = checker().verify_kept_artifact(c.identity);
    ASSERT_FALSE(kept.ok()) << c.name;
    EXPECT_EQ(kept.error(), c.error) << c.name;
    Status deleted = checker().delete_verified_artifact(c.identity);
    ASSERT_FALSE(deleted.ok()) << c.name;
    EXPECT_EQ(deleted.error(), c.error) << c.name;
    EXPECT_TRUE(fs::exists(file_)) << c.name;
  }
}

TEST(ChildChecks, OutcomesThroughThePinnedFolder) {
  TempFolder dir;
  write_text(dir.path() / "a", "a");
  auto pinned = pin_recording_dir(dir.path());
  ASSERT_TRUE(pinned.ok());
  std::string fp = fingerprint_of(dir.path() / "a");

  EXPECT_EQ(fingerprint_child(*pinned, "a", fp).kind, ChildCheck::Kind::kMatch);
  EXPECT_EQ(fingerprint_child(*pinned, "b", fp).kind, ChildCheck::Kind::kAbsent);
  // The expected value is compared as text, so a shortened fingerprint is a mismatch and not an
  // error.
  ChildCheck mismatch = fingerprint_child(*pinned, "a", "win:1:00");
  EXPECT_EQ(mismatch.kind, ChildCheck::Kind::kMismatch);
  EXPECT_EQ(mismatch.text, fp + " != win:1:00");
  // A name of 300 bytes is over the usual Linux limit of 255, so the open fails for a reason other
  // than absence. That must be reported as an error and not taken for a missing child.
  ChildCheck too_long = fingerprint_child(*pinned, std::string(300, 'x'), fp);
  EXPECT_EQ(too_long.kind, ChildCheck::Kind::kError);
  EXPECT_EQ(too_long.text, "open child (identity) '" + std::string(300, 'x') + "': File name too long (os error 36)");

  Status present = verify_child_absent(*pinned, "a");
  ASSERT_FALSE(present.ok());
  EXPECT_EQ(present.error(), "artifact child still resolves after remove");
  EXPECT_TRUE(verify_child_absent(*pinned, "b").ok());
  // A failed open proves nothing about absence, so this check has to fail as well.
  Status bad = verify_child_absent(*pinned, std::string(300, 'x'));
  EXPECT_EQ(bad.error(), "open child (absence) '" + std::string(300, 'x') + "': File name too long (os error 36)");
}

}  // namespace
}  // namespace vr::mic
