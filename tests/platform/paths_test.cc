/*
 * Checks which folder temp_dir() picks for temporary files and which one local_data_dir() picks
 * for data. The cases that set TMPDIR build a real folder with TempFolder, point the variable at
 * it through EnvGuard, and compare the returned path or the exact error text. A folder that is
 * ours and closed to others is returned itself; otherwise the answer is a per-user folder inside
 * it. The environment belongs to the whole process, so the guards must restore it before the next
 * case.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/env_guard.h"
#include "platform/temp_folder.h"

namespace vr {
namespace {

namespace fs = std::filesystem;
using testing_support::EnvGuard;
using testing_support::TempFolder;
using testing_support::write_text;

// Must match the name temp_dir() gives its private folder. The uid in it keeps users of one shared
// parent apart.
std::string sub_name() { return "velmoranth-recorder-" + std::to_string(getuid()); }

TEST(Paths, PrivateTmpdirIsUsedAsIs) {
  TempFolder tmp;  // mkdtemp: ours, 0700
  EnvGuard g("TMPDIR", tmp.path().string());
  auto t = temp_dir();
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(*t, tmp.path());
  EXPECT_FALSE(fs::exists(tmp / sub_name()));
}

// A $TMPDIR that others may write to or that is not ours is never used directly: the
// program's own 0700 folder inside it is.
TEST(Paths, SharedTmpdirGetsAPrivateFolderInside) {
  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner;
  };
  const Case cases[] = {
      {"world-writable", 0777, getuid()},
      {"group-writable", 0770, getuid()},
      {"sticky like /tmp", 01777, getuid()},
      {"another user's", 0755, 65534},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The skip leaves the whole test, so this case has to stand last: the three before it have
    // been checked by then.
    if (c.owner != getuid() && getuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
    TempFolder tmp;
    ASSERT_EQ(::chmod(tmp.path().c_str(), c.mode), 0);
    ASSERT_EQ(::chown(tmp.path().c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    EnvGuard g("TMPDIR", tmp.path().string());
    auto t = temp_dir();
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_EQ(*t, tmp / sub_name());
    struct stat st {};
    // lstat does not follow links, so a link at this path would fail the S_ISDIR check below.
    ASSERT_EQ(::lstat(t->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, getuid());
    // Found again, not made again.
    auto again = temp_dir();
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, *t);
  }
}

// What is already at the private folder's name must be ours, a real folder, and
// closed to others; otherwise nothing is used and the error says what is wrong.
TEST(Paths, UnsafePrivateFolderIsRefused) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string expected;  // after "temp folder '<path>'"
  };
  // A real folder for the link case to point at, so the refusal is about the link and not about a
  // missing target.
  TempFolder elsewhere;
  const Case cases[] = {
      {"link", [&](const fs::path& p) { fs::create_directory_symlink(elsewhere.path(), p); }, " is a link; refusing"},
      {"file", [](const fs::path& p) { write_text(p, "x"); }, " is not a directory"},
      {"open to others",
       [](const fs::path& p) {
         fs::create_directory(p);
         ::chmod(p.c_str(), 0777);
       },
       " is writable by other users (mode 0777); refusing"},
      {"another user's",
       [](const fs::path& p) {
         fs::create_directory(p);
         ::chmod(p.c_str(), 0700);
         ASSERT_EQ(::chown(p.c_str(), 65534, static_cast<gid_t>(-1)), 0);
       },
       " belongs to another user (uid 65534); refusing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only root can give a folder away. Unlike a skip, `continue` lets the cases already checked
    // count as a pass.
    if (getuid() != 0 && std::string(c.what) == "another user's") continue;
    TempFolder tmp;
    // A world-writable parent makes temp_dir() turn to the folder inside it; a private parent
    // would be returned itself and the planted entry never looked at.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 01777), 0);
    const fs::path sub = tmp / sub_name();
    c.make(sub);
    EnvGuard g("TMPDIR", tmp.path().string());
    auto t = temp_dir();
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error(), "temp folder '" + sub.string() + "'" + c.expected);
  }
}

TEST(Paths, TmpdirThatIsNoFolderFailsWithItsName) {
  TempFolder tmp;
  // Creating a folder below a regular file fails with ENOTDIR, whose system text ends the expected
  // error.
  write_text(tmp / "file", "");
  EnvGuard g("TMPDIR", (tmp / "file").string());
  auto t = temp_dir();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), "create temp folder '" + (tmp / "file" / sub_name()).string() + "': Not a directory");
}

TEST(Paths, PrivateTempFolderIsOwnerOnly) {
  // The one-argument guard only saves the value, so the unset that follows is undone at the end.
  EnvGuard g("TMPDIR");
  unsetenv("TMPDIR");
  auto t = temp_dir();
  ASSERT_TRUE(t.ok()) << t.error();
  struct stat st {};
  ASSERT_EQ(lstat(t->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0077, 0u);
  EXPECT_EQ(st.st_uid, getuid());
  EXPECT_EQ(*t, fs::path("/tmp") / sub_name());
}

TEST(Paths, LocalDataFallsBackToHome) {
  EnvGuard a("XDG_DATA_HOME"), b("HOME");
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", "/home/student", 1);
  auto d = local_data_dir();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, "/home/student/.local/share");
  // HOME is still set here, which shows that XDG_DATA_HOME comes first when both are present.
  setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(*local_data_dir(), "/data");
}

}  // namespace
}  // namespace vr
