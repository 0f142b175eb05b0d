// The HTTP client's status texts and scheme reading, and the URL launcher.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/http/http.h"
#include "platform/temp_folder.h"
#include "platform/url_launch.h"

namespace vr {
namespace {

TEST(HttpTest, StatusTextsAndSchemes) {
  const std::vector<std::pair<int, std::string>> statuses = {
      {200, "200 OK"},
      {201, "201 Created"},
      {307, "307 Temporary Redirect"},
      {400, "400 Bad Request"},
      {408, "408 Request Timeout"},
      {413, "413 Payload Too Large"},
      {418, "418 I'm a teapot"},
      {422, "422 Unprocessable Entity"},
      {429, "429 Too Many Requests"},
      {503, "503 Service Unavailable"},
      {504, "504 Gateway Timeout"},
      {299, "299 <unknown status code>"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& [code, text] : statuses) EXPECT_EQ(http::status_text(code), text);

  const std::vector<std::pair<std::string, std::string>> schemes = {
      {"https://a/b", "https"}, {"HTTP://a", "http"}, {"file:///etc/passwd", "file"},
      {"/relative", ""},        {"://x", ""},         {"1http://x", ""},
      {"", ""},                 {"a+b.c-d:x", "a+b.c-d"},
  };
  for (const auto& [url, scheme] : schemes) EXPECT_EQ(http::url_scheme(url), scheme) << url;

  // A refused scheme never reaches the network.
  http::Request r;
  r.method = "GET";
  r.url = "file:///etc/passwd";
  http::Response resp = http::perform(r, http::Options{});
  EXPECT_FALSE(resp.got_response());
  ASSERT_TRUE(resp.failure);
  EXPECT_EQ(resp.failure->kind, http::FailureKind::kRefused);
  EXPECT_EQ(resp.failure->text, "error sending request: refused an address with the scheme 'file' (allowed: https)");
}

TEST(UrlLaunchTest, StartsTheLauncherWithTheAddressAsItsOnlyArgumentAndDoesNotWait) {
  testing_support::TempFolder dir;
  const auto fifo = dir / "release";
  const auto seen = dir / "seen";
  const auto done = dir / "done";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto launcher = dir / "launcher";
  // Records its arguments, then blocks until the test releases it.
  testing_support::write_text(launcher, "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" + seen.string() + ".tmp'\nmv '" +
                                            seen.string() + ".tmp' '" + seen.string() + "'\nread x < '" +
                                            fifo.string() + "'\n: > '" + done.string() + "'\n");
  ::chmod(launcher.c_str(), 0700);
  const std::string uri = "https://x.example/?a=1&b=$(touch pwned);`id` \"q\"";
  ASSERT_TRUE(launch_url(launcher.string(), uri).ok());
  // Back before the launcher could finish: it is still waiting to be released.
  EXPECT_FALSE(std::filesystem::exists(done));
  {
    std::ofstream release(fifo);  // opens once the launcher reads; then lets it end
    release << "go\n";
  }
  while (!std::filesystem::exists(done)) std::this_thread::yield();
  EXPECT_EQ(testing_support::read_text(seen), "1|" + uri + "|");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "pwned"));

  Status missing = launch_url((dir / "no-such-launcher").string(), "https://x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), (dir / "no-such-launcher").string() + ": No such file or directory (os error 2)");
}

// Sign-in's launch: a launcher's failure is reported; one that stays in the
// foreground past the wait (here: blocked until released) counts as launched.
TEST(UrlLaunchTest, CheckedLaunchReportsAFailingLauncherAndDoesNotWaitForOneThatStays) {
  testing_support::TempFolder dir;
  auto script = [&](const std::string& name, const std::string& body) {
    const auto path = dir / name;
    testing_support::write_text(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0700);
    return path.string();
  };
  const auto long_wait = std::chrono::minutes(5);  // a cap only: the launcher's end ends the wait
  struct Case {
    std::string launcher;
    std::string expected;  // "" for success
  };
  const std::vector<Case> cases = {
      {"/bin/false", "/bin/false exited with status 1"},
      {script("exits-3", "exit 3"), (dir / "exits-3").string() + " exited with status 3"},
      {script("killed", "kill -9 $$"), (dir / "killed").string() + " was ended by signal 9"},
      {"/bin/true", ""},
      {(dir / "missing").string(), (dir / "missing").string() + ": No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    Status s = launch_url_checked(c.launcher, "https://x.example/", long_wait);
    EXPECT_EQ(s.ok() ? std::string() : s.error(), c.expected) << c.launcher;
  }

  // One that has not ended when the wait is over: success, and it is left running.
  const auto first = dir / "release-1";
  const auto second = dir / "release-2";
  const auto done = dir / "done";
  ASSERT_EQ(::mkfifo(first.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(second.c_str(), 0600), 0);
  const std::string stays = script("stays", "read x < '" + first.string() + "'\nexit 1");
  const std::string ends = script("ends", "read x < '" + second.string() + "'\n: > '" + done.string() + "'");
  EXPECT_TRUE(launch_url_checked(stays, "https://x.example/", std::chrono::milliseconds(0)).ok());
  EXPECT_TRUE(launch_url_checked(ends, "https://x.example/", std::chrono::milliseconds(0)).ok());
  EXPECT_FALSE(std::filesystem::exists(done));
  for (const auto& fifo : {first, second}) {
    std::ofstream release(fifo);
    release << "go\n";
  }
  while (!std::filesystem::exists(done)) std::this_thread::yield();
}

}  // namespace
}  // namespace vr
