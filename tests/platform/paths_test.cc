#include "platform/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/env_guard.h"

namespace vr {
namespace {

using testing_support::EnvGuard;

TEST(Paths, TmpdirWinsWhenSet) {
  EnvGuard g("TMPDIR");
  setenv("TMPDIR", "/var/tmp/custom", 1);
  auto t = temp_dir();
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, "/var/tmp/custom");
}

TEST(Paths, PrivateTempFolderIsOwnerOnly) {
  EnvGuard g("TMPDIR");
  unsetenv("TMPDIR");
  auto t = temp_dir();
  ASSERT_TRUE(t.ok()) << t.error();
  struct stat st {};
  ASSERT_EQ(lstat(t->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0077, 0u);
  EXPECT_EQ(st.st_uid, getuid());
}

TEST(Paths, LocalDataFallsBackToHome) {
  EnvGuard a("XDG_DATA_HOME"), b("HOME");
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", "/home/student", 1);
  auto d = local_data_dir();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, "/home/student/.local/share");
  setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(*local_data_dir(), "/data");
}

}  // namespace
}  // namespace vr
