// The credentials file, the sealed token and the account commands.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "auth/api_base.h"
#include "auth/commands.h"
#include "auth/credentials.h"
#include "auth/token_seal.h"
#include "build_settings.h"
#include "tests/auth/account_env.h"

namespace vr::auth {
namespace {

using testing_support::AccountEnv;
using testing_support::read_text;
using testing_support::sample_credentials;
using testing_support::write_text;
namespace fs = std::filesystem;

std::string pid_tag() { return "[auth][pid=" + AccountEnv::pid() + "] "; }

TEST(CredentialsTest, StoresSealedTokenPrivatelyAndReadsItBack) {
  AccountEnv env;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(env.store->store_credentials(sample_credentials()).ok());
  const std::string trace = ::testing::internal::GetCapturedStderr();
  const fs::path file = env.credentials_file();
  // The "found" line comes before the "stored" line because storing reads the new file back to
  // check it before it reports the result.
  EXPECT_EQ(trace, pid_tag() + "read_credentials: found (user=ada@example.com)\n" + pid_tag() +
                       "store_credentials: stored to " + file.string() + ", round-trip verify = Ok(true)\n");

  const std::string text = read_text(file);
  // Searching for a part of the token is enough: the plain text must not survive anywhere in the
  // file, not even behind a prefix.
  EXPECT_EQ(text.find("secret-token-1"), std::string::npos) << text;
  auto on_disk = messages::JsonRead<messages::StoredCredentials>::read_text(text);
  ASSERT_TRUE(on_disk.ok());
  EXPECT_TRUE(TokenSealer::is_sealed(on_disk->token));
  // The nine lines are the two outer braces, the token, the line that opens the user, its four
  // fields and its closing brace.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8) << "nine lines, no final line break";

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask 0777 drops the file type bits that st_mode also carries, leaving just the permissions
  // to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto back = env.store->read_credentials();
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_TRUE(*back);
  EXPECT_EQ(**back, sample_credentials());
  // The first sealing had to create a key and save it once; opening the token again must not save
  // anything.
  EXPECT_EQ(env.keys->saves(), 1);

  // A second store reuses the key, and two sealings of one token differ (fresh nonce).
  ASSERT_TRUE(env.store->store_credentials(sample_credentials()).ok());
  EXPECT_EQ(env.keys->saves(), 1);
  // The user data is the same in both writes, so a difference in the file can come only from the
  // sealed token.
  EXPECT_NE(read_text(file), text);
}

// Another program (the web view above all) may have made the app folder first, with
// its own mode: the folder is made private before the token is written into it.
TEST(CredentialsTest, TightensAnAppFolderMadeOpenByAnotherBeforeWriting) {
  AccountEnv env;
  const fs::path folder = env.credentials_file().parent_path();
  fs::create_directories(folder / "webview");
  // The mode is set outright because the one create_directories gives depends on the umask of the
  // process running the test.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(folder.parent_path().c_str(), 0755), 0);
  ASSERT_TRUE(env.store->store_credentials(sample_credentials()).ok());
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The folders above it are the user's and stay as they were.
  ASSERT_EQ(::stat(folder.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(CredentialsTest, ReplacesTheFileAsAWholeInsteadOfRewritingIt) {
  AccountEnv env;
  ASSERT_TRUE(env.store->store_credentials(sample_credentials("vlmr_first")).ok());
  const fs::path file = env.credentials_file();
  // A second name for the old file shows whether it was rewritten in place.
  const fs::path old_link = env.root / "old-credentials";
  // Both names share one inode. Writing in place would change the text seen through either name,
  // while moving a new file over the path leaves the old inode, and so old_link, untouched.
  fs::create_hard_link(file, old_link);
  const std::string old_text = read_text(old_link);
  ASSERT_TRUE(env.store->store_credentials(sample_credentials("vlmr_second")).ok());
  EXPECT_EQ(read_text(old_link), old_text);
  EXPECT_NE(read_text(file), old_text);
  // Nothing but the credentials file is left in the folder.
  std::vector<std::string> names;
  // A temporary file left behind by the replacement would show up in this listing as a second
  // name.
  for (const auto& e : fs::directory_iterator(file.parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"credentials.json"});
  EXPECT_EQ((*env.store->read_credentials())->token, "vlmr_second");
}

TEST(CredentialsTest, NoSecretStoreMeansNoFileAndAClearError) {
  AccountEnv env;
  ASSERT_TRUE(env.store->store_credentials(sample_credentials("vlmr_kept")).ok());
  const std::string before = read_text(env.credentials_file());
  // From here on the sealer cannot get its key. The store must fail before it touches the file, so
  // the earlier credentials stay readable byte for byte.
  env.keys->set_reachable(false);
  Status s = env.store->store_credentials(sample_credentials("vlmr_new"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Failed to protect credentials: secret store: no such service");
  EXPECT_EQ(read_text(env.credentials_file()), before);

  // The same failure with no earlier file: it must not leave an empty or half-written one behind.
  AccountEnv fresh;
  fresh.keys->set_reachable(false);
  EXPECT_FALSE(fresh.store->store_credentials(sample_credentials()).ok());
  EXPECT_FALSE(fs::exists(fresh.credentials_file()));
}

TEST(CredentialsTest, ReadOutcomes) {
  struct Case {
    const char* name;
    std::function<void(AccountEnv&)> setup;
    std::string expected;  // "none", "token:{t}" or the error text
  };
  // Parse errors carry the position where reading stopped: for "{}" that is column 2, the closing
  // brace, and for an empty file column 0. Errors from reading or unsealing have their own prefix
  // instead.
  const std::vector<Case> cases = {
      {"missing file", [](AccountEnv&) {}, "none"},
      {"plain token from an older file",
       [](AccountEnv& e) {
         // A token without the "sealed:v1:" prefix is returned as it stands, so a file with a
         // plain token keeps the user signed in.
         write_text(e.credentials_file(),
                    R"({"token":"vlmr_plain","user":{"id":"u","name":null,"email":"e@x","image":null}})");
       },
       "token:vlmr_plain"},
      {"array form",
       [](AccountEnv& e) { write_text(e.credentials_file(), R"(["vlmr_arr",["u",null,"e@x",null]])"); },
       "token:vlmr_arr"},
      {"empty object", [](AccountEnv& e) { write_text(e.credentials_file(), "{}"); },
       "Deserialize error: missing field `token` at line 1 column 2"},
      {"empty file", [](AccountEnv& e) { write_text(e.credentials_file(), ""); },
       "Deserialize error: EOF while parsing a value at line 1 column 0"},
      {"not UTF-8", [](AccountEnv& e) { write_text(e.credentials_file(), "{\"token\":\"\xff\"}"); },
       "Failed to read credentials: stream did not contain valid UTF-8"},
      {"a folder in its place", [](AccountEnv& e) { fs::create_directories(e.credentials_file()); },
       "Failed to read credentials: Is a directory (os error 21)"},
      {"sealed under a key the store no longer has",
       [](AccountEnv& e) {
         // Sealing first and forgetting the key afterwards gives a well-formed token with no key
         // for it. That must be told apart from a token which fails to open under an existing key.
         ASSERT_TRUE(e.store->store_credentials(sample_credentials()).ok());
         e.keys->forget();
       },
       "Failed to read credentials: cannot open the sealed device token: the secret store holds no key for the "
       "sealed token"},
      {"sealed value altered",
       [](AccountEnv& e) {
         ASSERT_TRUE(e.store->store_credentials(sample_credentials()).ok());
         std::string t = read_text(e.credentials_file());
         // The prefix "sealed:v1:" is 10 characters long, so adding 20 lands on the eleventh
         // character of the sealed body. Swapping in A or B is certain to change it and still
         // leaves a valid base64 letter, so the failure comes from opening the token and not from
         // decoding it.
         size_t at = t.find("sealed:v1:") + 20;
         t[at] = t[at] == 'A' ? 'B' : 'A';
         write_text(e.credentials_file(), t);
       },
       "Failed to read credentials: cannot open the sealed device token: the sealed token does not open with the "
       "stored key"},
      // The bare prefix (nothing sealed after it) and a body too short to hold a nonce.
      {"sealed prefix alone",
       [](AccountEnv& e) {
         write_text(e.credentials_file(),
                    R"({"token":"sealed:v1:","user":{"id":"u","name":null,"email":"e@x","image":null}})");
       },
       "Failed to read credentials: cannot open the sealed device token: the sealed token is malformed"},
      {"sealed body shorter than a nonce",
       [](AccountEnv& e) {
         // Four base64 characters decode to just three bytes.
         write_text(e.credentials_file(),
                    R"({"token":"sealed:v1:AAAA","user":{"id":"u","name":null,"email":"e@x","image":null}})");
       },
       "Failed to read credentials: cannot open the sealed device token: the sealed token is malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountEnv env;
    // Made here because most setups write the file directly, without the store that would
    // otherwise prepare its folder.
    fs::create_directories(env.credentials_file().parent_path());
    // A failed ASSERT inside a setup leaves only that lambda; the case still runs on to the
    // comparison below.
    c.setup(env);
    ::testing::internal::CaptureStderr();
    auto r = env.store->read_credentials();
    ::testing::internal::GetCapturedStderr();
    // Folds the three possible outcomes into one string: the error text, "token:" with the opened
    // token, or "none" when there is no file.
    std::string got = !r.ok() ? r.error() : (*r ? "token:" + (*r)->token : "none");
    EXPECT_EQ(got, c.expected);
  }
}

TEST(CredentialsTest, WithoutALocalDataFolderTheFileIsUnderTheCurrentFolder) {
  AccountEnv env;
  testing_support::EnvGuard no_data("XDG_DATA_HOME");
  testing_support::EnvGuard no_home("HOME");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  // With neither variable set there is no base for a data folder, so the path becomes relative to
  // the working directory.
  EXPECT_EQ(env.store->resolve_credentials_path(), fs::path(".") / "com.velmoranth.recorder" / "credentials.json");
  // This folder would lie outside the temporary root, so it is cleared by name. Removing a folder
  // that does not exist is not an error.
  fs::remove_all("com.velmoranth.recorder");
}

TEST(AccountCommandsTest, SignedOutStatusTokenAndSignOut) {
  AccountEnv env;
  ::testing::internal::CaptureStderr();
  auto status = check_auth_status(*env.store);
  std::string trace = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(status.ok());
  // A missing file is a normal signed-out state here, whereas asking for the token without one is
  // an error.
  EXPECT_EQ(*status, R"({"authenticated":false,"user":null})");
  EXPECT_EQ(trace, pid_tag() + "check_auth_status called\n" + pid_tag() + "read_credentials: file not found\n");

  auto token = get_device_token(*env.store);
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error(), "Not authenticated");

  // There is no file in either round, so signing out must succeed with nothing to delete, and do
  // so repeatedly.
  for (int i = 0; i < 2; ++i) {
    ::testing::internal::CaptureStderr();
    auto out = sign_out(*env.store);
    trace = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(out.ok());
    // Commands answer in JSON text, so success without a value is the word null.
    EXPECT_EQ(*out, "null");
    EXPECT_EQ(trace, pid_tag() + "delete_credentials: deleting " + env.credentials_file().string() + "\n");
  }
}

TEST(AccountCommandsTest, SignedInStatusTokenAndDamagedFile) {
  AccountEnv env;
  ASSERT_TRUE(env.store->store_credentials(sample_credentials()).ok());
  ::testing::internal::CaptureStderr();
  auto status = check_auth_status(*env.store);
  auto token = get_device_token(*env.store);
  const std::string trace = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status,
            R"({"authenticated":true,"user":{"id":"u-1","name":"Ada Student","email":"ada@example.com","image":null}})");
  ASSERT_TRUE(token.ok());
  // The quotes belong to the value, since the token is returned as a JSON string.
  EXPECT_EQ(*token, R"("vlmr_secret-token-1")");
  EXPECT_EQ(trace.find("secret-token"), std::string::npos) << "the token never reaches a trace line";

  write_text(env.credentials_file(), "{}");
  ::testing::internal::CaptureStderr();
  // A file that exists but does not parse is reported as an error and not as signed out, so damage
  // does not pass for a normal state.
  auto damaged = check_auth_status(*env.store);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error(), "Deserialize error: missing field `token` at line 1 column 2");
  ::testing::internal::CaptureStderr();
  // Signing out must not depend on parsing the file; otherwise a damaged one could never be
  // cleared this way.
  ASSERT_TRUE(sign_out(*env.store).ok());
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(env.credentials_file()));
  // Only the file goes. The folder may hold data of other parts, such as the web view.
  EXPECT_TRUE(fs::exists(env.credentials_file().parent_path()));
}

TEST(AccountCommandsTest, ApiBaseFollowsTheVariableAtEveryCall) {
  testing_support::EnvGuard api("VELMORANTH_API_URL");
  ::unsetenv("VELMORANTH_API_URL");
  // get_api_base wraps the address in JSON quotes, while resolve_api_base further down gives it
  // bare.
  EXPECT_EQ(*get_api_base(), "\"" + std::string(build_settings::kServiceOrigin) + "\"");
  ::setenv("VELMORANTH_API_URL", "http://127.0.0.1:8123/", 1);
  // The value is passed on unchanged, with its trailing slash.
  EXPECT_EQ(*get_api_base(), R"("http://127.0.0.1:8123/")");
  ::setenv("VELMORANTH_API_URL", "", 1);
  // An empty variable still counts as set, so it does not fall back to the built-in origin.
  EXPECT_EQ(*get_api_base(), R"("")");
  ::setenv("VELMORANTH_API_URL", "\xff", 1);
  // The byte 0xFF cannot occur in UTF-8, so this value is treated as if the variable were not set.
  EXPECT_EQ(resolve_api_base(), build_settings::kServiceOrigin);

  // Plain http is allowed only when the base address itself uses it, whatever its letter case. A
  // base with some other scheme gets https alone.
  EXPECT_EQ(allowed_schemes_for("https://app.example"), std::vector<std::string>{"https"});
  EXPECT_EQ(allowed_schemes_for("HTTP://127.0.0.1:1"), (std::vector<std::string>{"http", "https"}));
  EXPECT_EQ(allowed_schemes_for("file:///etc"), std::vector<std::string>{"https"});
}

}  // namespace
}  // namespace vr::auth
