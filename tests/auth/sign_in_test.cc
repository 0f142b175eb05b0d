// Browser sign-in: PKCE values, the callback listener, and whole sign-ins against the
// fake service with a fake browser.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "auth/loopback.h"
#include "auth/pkce.h"
#include "auth/sign_in.h"
#include "fixtures/fake_service.h"
#include "fixtures/recording_events.h"
#include "tests/auth/account_env.h"

namespace vr::auth {
namespace {

using testing_support::AccountEnv;
using testing_support::FakeBrowser;
using testing_support::FakeService;
using testing_support::RecordingEvents;
using namespace std::chrono_literals;

// Accepts letters, digits, "-" and "_", so the padding sign "=" fails too. The cast matters
// because isalnum is undefined for negative char values. An empty string passes, which is why the
// sizes are checked separately.
bool base64url_only(const std::string& s) {
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

TEST(PkceTest, ShapesAndFreshness) {
  PendingSignIn a = generate_pkce();
  PendingSignIn b = generate_pkce();
  for (const auto& p : {a, b}) {
    // Unpadded base64 carries 6 bits a character. 32 bytes are 256 bits and need 43 characters, as
    // for a SHA-256 challenge; the 22 characters of the state are what 16 bytes, or 128 bits,
    // need.
    EXPECT_EQ(p.code_verifier.size(), 43u);
    EXPECT_EQ(p.code_challenge.size(), 43u);
    EXPECT_EQ(p.state.size(), 22u);
    EXPECT_TRUE(base64url_only(p.code_verifier + p.code_challenge + p.state));
    // Ties the pair together: the service can recompute the challenge from the verifier it is sent
    // later.
    EXPECT_EQ(p.code_challenge, pkce_challenge(p.code_verifier));
  }
  EXPECT_NE(a.code_verifier, b.code_verifier);
  EXPECT_NE(a.state, b.state);
  // SHA-256 of "abc" (the FIPS 180-2 example) in base64url.
  EXPECT_EQ(pkce_challenge("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
  // The unreserved characters stay as they are, a space becomes %20 and not "+", and é is encoded
  // as its two UTF-8 bytes, C3 and A9.
  EXPECT_EQ(percent_encode("aZ09-._~ /+%é"), "aZ09-._~%20%2F%2B%25%C3%A9");
  // The path is appended to the base without trimming, hence the double slash. The verifier "v"
  // must not appear in the address; only the state and the challenge derived from it do.
  EXPECT_EQ(sign_in_url("http://h/", 4242, {"v", "c+1", "s/1"}), "http://h//auth/desktop?port=4242&dstate=s%2F1&dchallenge=c%2B1");
}

TEST(CallbackQueryTest, ParsesLikeAUrlParser) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::string target;
    std::optional<Map> pairs;  // nothing: the address does not parse
  };
  // The rules these cases pin: the last of two equal names wins, "+" and %20 both mean a space, an
  // invalid byte such as %ff becomes U+FFFD, empty pairs are skipped, a name without "=" has an
  // empty value, and everything from "#" on is dropped.
  const std::vector<Case> cases = {
      {"/?code=abc&state=xyz", Map{{"code", "abc"}, {"state", "xyz"}}},
      {"/any/path?state=1&state=2&code=", Map{{"code", ""}, {"state", "2"}}},
      {"/cb?state=a%2Db&code=a+b%20c", Map{{"code", "a b c"}, {"state", "a-b"}}},
      {"/?code=%ff&&state", Map{{"code", "\xEF\xBF\xBD"}, {"state", ""}}},
      {"/?code=1#state=2", Map{{"code", "1"}}},
      {"/no-query", Map{}},
      {"", Map{}},
      {"?code=x", Map{{"code", "x"}}},
      {"evil.example:443", std::nullopt},
      {"http://evil.example/?code=1&state=2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = parse_callback_query(1234, c.target);
    // The error speaks of the port because the target is read straight after it: "1234" followed
    // by "evil.example:443" does not give a port number. A target therefore cannot switch the
    // address to another host.
    if (!c.pairs) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "invalid port number");
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, *c.pairs);
    }
  }
}

// Returns a connected socket that the caller must close, or -1 when the connection is refused.
// Tests also use the -1 to show that a port is closed.
int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until recv reports the end of the stream or an error, so it returns only once the other
// side has closed or reset the connection.
std::string read_all(int fd) {
  std::string out;
  char buf[1024];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(LoopbackListenerTest, TakesTheFirstCompleteRequestPastIdleConnections) {
  auto listener = LoopbackListener::bind();
  ASSERT_TRUE(listener.ok());
  LoopbackListener& l = **listener;
  // A speculative connection that never sends, and one that sends half a head.
  int idle = connect_to(l.port());
  int partial = connect_to(l.port());
  ASSERT_GE(idle, 0);
  ASSERT_GE(partial, 0);
  // These 20 bytes are the whole request line with its line break, but the empty line that ends a
  // request head is missing, so the request stays incomplete.
  ASSERT_GT(::send(partial, "GET /slow HTTP/1.1\r\n", 20, 0), 0);
  // The complete request arrives on the last of three connections. A listener that served them
  // strictly in turn would hang on the first until the timeout.
  int real = connect_to(l.port());
  const std::string req = "POST /whatever?code=c&state=s HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_GT(::send(real, req.data(), req.size(), 0), 0);
  auto got = l.wait_request(5s);
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(*got);
  // The listener hands over the method as it came and does not limit itself to GET.
  EXPECT_EQ((*got)->method, "POST");
  EXPECT_EQ((*got)->target, "/whatever?code=c&state=s");
  // The answer must also end the connection, or read_all below would never return. The length 8 in
  // the expected head is that of "<p>x</p>".
  LoopbackListener::respond(**got, 200, "text/html", "<p>x</p>");
  EXPECT_EQ(read_all(real),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 8\r\nConnection: close\r\n\r\n<p>x</p>");
  l.close();
  // The port number can still be asked for after close, which lets the test try to connect to it
  // again.
  EXPECT_LT(connect_to(l.port()), 0) << "a closed listener refuses connections";
  for (int fd : {idle, partial, real}) ::close(fd);
}

// A program of this account whose socket is a dual-stack IPv6 one reaches 127.0.0.1
// through its IPv4-mapped address; its request is taken like any other.
TEST(LoopbackListenerTest, TakesARequestFromAnIpv6SocketOfThisAccount) {
  auto listener = LoopbackListener::bind();
  ASSERT_TRUE(listener.ok());
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons((*listener)->port());
  ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr), 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string req = "GET /callback?code=c&state=s HTTP/1.1\r\nHost: x\r\n\r\n";
  // The request is sent before the wait begins. The kernel completes the connection and keeps the
  // data for the bound listener until it gets round to accepting.
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  auto got = (*listener)->wait_request(20s);
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(*got) << "the request of this account's program was not taken";
  EXPECT_EQ((*got)->target, "/callback?code=c&state=s");
  ::close(fd);
}

TEST(LoopbackListenerTest, NothingWithinTheTimeout) {
  auto listener = LoopbackListener::bind();
  ASSERT_TRUE(listener.ok());
  auto got = (*listener)->wait_request(20ms);
  // Running out of time is not an error: the result is ok and holds no request.
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(*got);
}

// A whole sign-in against the fake service, with a browser that follows redirects.
struct SignInRig {
  AccountEnv env;
  FakeService service;
  // Takes its value from the service, which must therefore be declared above it. It also replaces
  // the plain guard of the same variable in env.
  testing_support::EnvGuard api{"VELMORANTH_API_URL", service.base_url()};
  FakeBrowser browser;
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::vector<std::thread> waits;
  SignInDeps deps;

  explicit SignInRig(SignInTimeouts timeouts = {}) {
    deps.state = std::make_shared<AuthState>();
    deps.credentials = env.store;
    // The callbacks hold a pointer to this rig, so it must stay where it was built while sign-ins
    // are running.
    deps.open_browser = [this](const std::string& url) {
      browser.open(url);
      return Status{};
    };
    deps.events = events;
    // Each wait gets its own thread, kept in the list so that a test can join it and then look at
    // results that no longer change.
    deps.run_detached = [this](std::function<void()> job) { waits.emplace_back(std::move(job)); };
    deps.timeouts = timeouts;
  }
  // A failed ASSERT can leave a test with waits still running. They use the service, the browser
  // and the events, so they must end before those members go, and destroying a thread that was not
  // joined would end the whole program.
  ~SignInRig() {
    for (auto& t : waits) t.join();
  }
  void join_waits() {
    for (auto& t : waits) t.join();
    // Joining the same thread twice throws, so the list is emptied before the destructor walks it
    // again.
    waits.clear();
  }
};

TEST(SignInTest, SucceedsAndStoresTheTokenSealed) {
  SignInRig rig;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(start_auth(rig.deps).ok());
  rig.join_waits();
  ::testing::internal::GetCapturedStderr();
  auto events = rig.events->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "auth-success");
  // The event for the front end carries the user but not the token.
  EXPECT_EQ(events[0].second, R"({"id":"u-1","name":"Ada Student","email":"ada@example.com","image":null})");
  auto pages = rig.browser.pages(1);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].status, 200);
  EXPECT_EQ(pages[0].body, kSignedInPage);
  // The exact sizes make an accidental change to either page text show up.
  EXPECT_EQ(kSignedInPage.size(), 453u);
  EXPECT_EQ(kStateMismatchPage.size(), 80u);

  // The page was opened with the state and challenge that the exchange then proved.
  auto pending = rig.deps.state->current();
  ASSERT_TRUE(pending);
  const std::string opened = rig.browser.opened().at(0);
  // Calling rfind with position 0 tests for a prefix only. The port that follows is chosen at run
  // time, so it is not compared.
  EXPECT_EQ(opened.rfind(rig.service.base_url() + "/auth/desktop?port=", 0), 0u);
  EXPECT_NE(opened.find("&dstate=" + pending->state + "&dchallenge=" + pending->code_challenge), std::string::npos);
  auto exchanges = rig.service.requests(FakeService::Endpoint::kExchange);
  ASSERT_EQ(exchanges.size(), 1u);
  // No account token exists yet at this point; the code and the verifier in the body are what the
  // request has to offer.
  EXPECT_EQ(exchanges[0].header("authorization"), "");
  EXPECT_EQ(exchanges[0].header("content-type"), "application/json");
  // The verifier is sent only here. The opened address held just its challenge, so knowing that
  // address is not enough to make this request.
  EXPECT_NE(exchanges[0].body.find(R"(","code_verifier":")" + pending->code_verifier + "\"}"), std::string::npos);

  const std::string token = rig.service.issued_tokens().at(0);
  // Compares with the token the service really issued, then reads it back through the store to
  // show that it was sealed and not lost.
  EXPECT_EQ(testing_support::read_text(rig.env.credentials_file()).find(token), std::string::npos);
  ::testing::internal::CaptureStderr();
  auto creds = rig.env.store->read_credentials();
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(creds.ok() && *creds);
  EXPECT_EQ((*creds)->token, token);
}

TEST(SignInTest, TwoSignInsAtOnceEachCompleteWithTheirOwnState) {
  SignInRig rig;
  // Hold both browsers back until both sign-ins are waiting.
  std::vector<std::string> urls;
  // Only records the address, so nothing calls back until the test opens the pages itself.
  rig.deps.open_browser = [&urls](const std::string& url) {
    urls.push_back(url);
    return Status{};
  };
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(start_auth(rig.deps).ok());
  // Kept for comparison, because the second start replaces the current values in the shared state.
  const auto first = rig.deps.state->current();
  ASSERT_TRUE(start_auth(rig.deps).ok());
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_NE(urls[0], urls[1]);
  EXPECT_NE(rig.deps.state->current()->state, first->state) << "the state shows the newest sign-in";
  // The first page is opened when the shared state already shows the second sign-in. If its wait
  // compared against the shared state and not its own values, this callback would fail as a state
  // mismatch.
  rig.browser.open(urls[0]);
  rig.browser.open(urls[1]);
  rig.join_waits();
  ::testing::internal::GetCapturedStderr();
  auto events = rig.events->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "auth-success");
  EXPECT_EQ(events[1].first, "auth-success");
  // One token for each sign-in shows that both codes were exchanged, and not one of them twice
  // over with a single result.
  EXPECT_EQ(rig.service.issued_tokens().size(), 2u);
}

// Every account on the machine reaches the loopback port, and the sign-in address
// (port, state and challenge) stands on the launcher's and the browser's command
// lines, which every account may read. Another account's browser that visits that
// address, signed in to the service as someone else, brings back a code made for this
// challenge with the right state: it must neither sign this user in to that account
// (their recordings would go there) nor end this user's sign-in.
TEST(SignInTest, ACallbackFromAnotherAccountIsNotTaken) {
  // Only root may change to another user id, so without it the scenario cannot be acted out at
  // all.
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
  SignInRig rig;
  std::vector<std::string> urls;
  rig.deps.open_browser = [&urls](const std::string& url) {
    urls.push_back(url);
    return Status{};
  };
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(start_auth(rig.deps).ok());
  ASSERT_EQ(urls.size(), 1u);
  // The child leaves only through _exit. A normal return would run the rig's destructor and the
  // rest of the test run a second time in the copy.
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    // The order matters: groups and group id go first, because after setuid the process has no
    // right left to change them. Exit code 3 keeps a failed switch apart from the test's own
    // verdict.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    // Visits the sign-in page and follows the redirect to the listener, so this is a complete
    // callback with a valid code and the right state.
    const auto page = testing_support::FakeBrowser::visit(urls[0]);
    ::_exit(page.status == 200 && page.body == kSignedInPage ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 3) << "could not act as another account";
  // Code 0 would mean that the child saw the signed-in page, so here 1 is the wanted outcome.
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the other account's browser was told it signed this user in";
  // Checked before the user's browser starts, while no exchange at all should have happened.
  EXPECT_TRUE(rig.service.requests(FakeService::Endpoint::kExchange).empty())
      << "the other account's code was exchanged";

  // The user's own browser still completes the sign-in.
  rig.browser.open(urls[0]);
  rig.join_waits();
  ::testing::internal::GetCapturedStderr();
  auto events = rig.events->events();
  // Exactly one event: the refused attempt must not have reported an error to the front end
  // either.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "auth-success");
  auto pages = rig.browser.pages(1);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].body, kSignedInPage);
}

// Waits (at most 10 s) until the connection from 127.0.0.1:`port` stands in the
// kernel's table as FIN-WAIT-2 after its program closed it.
void wait_for_closed_entry(uint16_t port) {
  char local[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  for (int i = 0; i < 1000; ++i) {
    // Opened anew in each round to get a fresh view of the table.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, self, peer, state;
      // The first four columns are the slot, the local address, the remote address and the state.
      // The heading line passes through as well but cannot match.
      fields >> slot >> self >> peer >> state;
      if (self == local && state == "05") return;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// The other account's client takes the service's redirect itself and delivers the
// callback in ways a browser does not: it leaves at once after sending (its socket is
// then a closed connection the kernel keeps without its owner), it half-closes, it
// resets, or it comes through an IPv6 socket. Or its socket is bound to the loopback
// device (which any account may do) and to a port on which a server of this user's
// listens: the user's server started after the other account took the port, both with
// SO_REUSEADDR, as an SSH port forward or a development server does. None of them is
// taken, and the user's own browser then completes the sign-in.
TEST(SignInTest, ACallbackThatAnotherAccountDeliversByHandIsNotTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
  enum class Way { kLeaves, kHalfCloses, kResets, kIpv6, kDeviceBound };
  // Those that leave do so before the wait runs: the listener is bound before the wait
  // starts, and a busy pool starts it late. The others wait for their answer.
  const std::pair<const char*, Way> cases[] = {
      {"sends and leaves", Way::kLeaves},
      {"sends and half-closes", Way::kHalfCloses},
      {"sends and resets", Way::kResets},
      {"sends from an IPv6 socket", Way::kIpv6},
      {"sends from the port of a server of this user's, bound to the loopback device", Way::kDeviceBound},
  };
  for (const auto& [name, way] : cases) {
    const bool leaves = way == Way::kLeaves || way == Way::kResets;
    SCOPED_TRACE(name);
    SignInRig rig(SignInTimeouts{20s, 30s, 30s});
    std::vector<std::string> urls;
    rig.deps.open_browser = [&urls](const std::string& url) {
      urls.push_back(url);
      return Status{};
    };
    std::function<void()> wait;
    // Holds the wait back for the ways that leave. It is started further down, once the child has
    // exited, so the listener first meets a connection whose owner is already gone.
    if (leaves) rig.deps.run_detached = [&wait](std::function<void()> job) { wait = std::move(job); };
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(start_auth(rig.deps).ok());
    ASSERT_EQ(urls.size(), 1u);
    // Three pipes between the processes: the first brings the child's code to the test, the second
    // the port the child has bound, and the third tells the child to go on and connect.
    int told[2], port_told[2], go[2];
    ASSERT_EQ(::pipe(told), 0);
    ASSERT_EQ(::pipe(port_told), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
      ::close(told[0]);
      ::close(port_told[0]);
      ::close(go[1]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      const size_t path_at = urls[0].find('/', urls[0].find("://") + 3);
      httplib::Client service(urls[0].substr(0, path_at));
      // The client does not follow redirects by default, so the callback address can be read from
      // the Location header without being visited.
      auto redirect = service.Get(urls[0].substr(path_at));
      if (!redirect || !redirect->has_header("Location")) ::_exit(4);
      const std::string location = redirect->get_header_value("Location");
      const std::string target = location.substr(location.find('/', location.find("://") + 3));
      // Cuts the code out of the target and relies on it being the first parameter. In
      // "/?code=ab&state=s", "code=" is at 2 and "&" at 9, so the length is 9 - 2 - 5 = 2.
      const std::string code = target.substr(target.find("code=") + 5, target.find('&') - target.find("code=") - 5);
      if (::write(told[1], code.data(), code.size()) != static_cast<ssize_t>(code.size())) ::_exit(4);
      ::close(told[1]);
      const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      // The last colon must be the one before the port. stoi then reads the digits and stops at
      // the slash.
      const auto callback_port = static_cast<uint16_t>(std::stoi(location.substr(location.rfind(':') + 1)));
      int fd = -1;
      if (way == Way::kDeviceBound) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // The length 3 counts the two letters of "lo" and the closing zero.
        if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3) != 0) ::_exit(7);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The address asks for port 0, so the kernel picks a free one and getsockname tells which.
        // It travels through the pipe in network byte order, ready to be used in the parent's
        // address without conversion.
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
            ::write(port_told[1], &a.sin_port, sizeof a.sin_port) != sizeof a.sin_port) {
          ::_exit(7);
        }
        char ready = 0;
        // Blocks until the user's server has had its turn to listen on the same port. Connecting
        // earlier would miss the situation this case is about.
        if (::read(go[0], &ready, 1) != 1) ::_exit(7);
        // The address is reused as the destination: only the port changes, the loopback address
        // stays.
        a.sin_port = htons(callback_port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(5);
      } else if (way == Way::kIpv6) {
        fd = ::socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(callback_port);
        ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(5);
      } else {
        fd = connect_to(callback_port);
        if (fd < 0) ::_exit(5);
      }
      // Each exit code names the step that failed: 3 the change of account, 4 the service, 5 the
      // connection, 6 the sending and 7 the preparation of the device-bound socket.
      if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) ::_exit(6);
      if (way == Way::kResets) {
        // Lingering switched on with a time of zero makes close send a reset in place of an
        // orderly end.
        const linger now{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
      }
      if (leaves) {
        // The local port must be asked for before the close, because the socket is the only thing
        // that knows it.
        sockaddr_in mine{};
        socklen_t len = sizeof mine;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len);
        ::close(fd);
        // Once the listener's side has acknowledged the close (a delayed ACK: up to
        // some tens of ms), the kernel keeps the connection as a time-wait entry.
        if (way == Way::kLeaves) wait_for_closed_entry(ntohs(mine.sin_port));
        ::_exit(0);
      }
      // Ends the sending direction only, so the client can still read an answer.
      if (way == Way::kHalfCloses) ::shutdown(fd, SHUT_WR);
      // Waits until the listener's side ends the connection. Unlike in the test above, exit code 0
      // is the good outcome here and 1 means the signed-in page arrived.
      const std::string answer = read_all(fd);
      ::_exit(answer.find(std::string(kSignedInPage)) != std::string::npos ? 1 : 0);
    }
    ::close(told[1]);
    ::close(port_told[1]);
    ::close(go[0]);
    int server = -1;  // the user's own server
    if (way == Way::kDeviceBound) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::read(port_told[0], &a.sin_port, sizeof a.sin_port) == sizeof a.sin_port) {
        server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // Sharing the port works because both sockets set SO_REUSEADDR and the child's is bound
        // but not listening.
        EXPECT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
        EXPECT_EQ(::listen(server, 4), 0);
      }
      // Sent even when the server could not be set up, as the child would otherwise block for ever
      // on its read and the test on waiting for it.
      EXPECT_EQ(::write(go[1], "g", 1), 1);
    }
    ::close(port_told[0]);
    ::close(go[1]);
    std::string other_code;
    char piece[256];
    // Ends when no write end of the pipe is open any more. That is why the parent closed its own
    // copy above and the child closes its end right after writing the code.
    for (ssize_t n; (n = ::read(told[0], piece, sizeof piece)) > 0;) other_code.append(piece, static_cast<size_t>(n));
    ::close(told[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    if (server >= 0) ::close(server);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 3) << "could not act as another account";
    ASSERT_FALSE(other_code.empty());
    // The child has exited by now, so the held wait starts with the abandoned connection already
    // queued at its listener.
    if (leaves) rig.waits.emplace_back(std::move(wait));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the other account's client failed or was told it signed this user in";

    // Its connection reached the listener before the user's browser starts.
    rig.browser.open(urls[0]);
    rig.join_waits();
    ::testing::internal::GetCapturedStderr();
    for (const auto& exchange : rig.service.requests(FakeService::Endpoint::kExchange)) {
      // The user's own sign-in makes an exchange too by now, so the test looks for the other
      // account's code in the bodies and cannot expect an empty list.
      EXPECT_EQ(exchange.body.find(other_code), std::string::npos) << "the other account's code was exchanged";
    }
    auto events = rig.events->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "auth-success");
    auto pages = rig.browser.pages(1);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].body, kSignedInPage) << "the user's own browser did not sign in";
  }
}

// A browser that sends its own request to the listener instead of following the
// service's redirect.
struct Failure {
  const char* name;
  // Prepares the service or the key store before the sign-in starts; empty where nothing needs to
  // be changed.
  std::function<void(SignInRig&)> script;
  std::function<std::string(uint16_t port, const PendingSignIn&)> callback;  // empty: follow the redirect
  // Checked twice: as a JSON string in the event and as plain text in the line on standard error.
  std::string message;
  int status;           // what the browser got
  std::string_view page;
};

TEST(SignInTest, FailuresReportedToTheFrontEndAndTheBrowser) {
  // A wrong state and a failed exchange both get a readable page with status 200, while a callback
  // lacking a parameter gets status 500 with an empty body. The front end receives an error event
  // in each case.
  const std::vector<Failure> cases = {
      {"state mismatch", {},
       [](uint16_t port, const PendingSignIn&) {
         return "http://127.0.0.1:" + std::to_string(port) + "/?code=c&state=wrong";
       },
       "State mismatch — possible CSRF attack", 200, kStateMismatchPage},
      {"missing code", {},
       [](uint16_t port, const PendingSignIn& p) {
         // The state is the right one, so it is the missing code that ends the sign-in and not a
         // mismatch.
         return "http://127.0.0.1:" + std::to_string(port) + "/?state=" + p.state;
       },
       "Missing code parameter in callback", 500, ""},
      {"missing state", {},
       [](uint16_t port, const PendingSignIn&) { return "http://127.0.0.1:" + std::to_string(port) + "/?code=c"; },
       "Missing state parameter in callback", 500, ""},
      {"exchange refused",
       [](SignInRig& r) { r.service.script(FakeService::Endpoint::kExchange, {{400, "bad code", 0ms, false}}); },
       {}, "Exchange failed (HTTP 400 Bad Request): bad code", 200, kSignInFailedPage},
      {"exchange answers without a user",
       [](SignInRig& r) {
         // The status is a success and the body valid JSON, but without a user it cannot be
         // decoded into an exchange result.
         r.service.script(FakeService::Endpoint::kExchange, {{200, R"({"token":"vlmr_x"})", 0ms, false}});
       },
       {}, "Failed to parse exchange response: error decoding response body", 200, kSignInFailedPage},
      {"no secret store",
       [](SignInRig& r) { r.env.keys->set_reachable(false); },
       {}, "Failed to protect credentials: secret store: no such service", 200, kSignInFailedPage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignInRig rig;
    if (c.script) c.script(rig);
    std::string opened;
    if (c.callback) {
      // For cases with a callback of their own the address is only noted, so the genuine redirect
      // does not reach the listener first.
      rig.deps.open_browser = [&opened](const std::string& url) {
        opened = url;
        return Status{};
      };
    }
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(start_auth(rig.deps).ok());
    FakeBrowser::Page page;
    if (c.callback) {
      // The conversion stops at the "&" behind the port, so the rest of the address needs no
      // cutting.
      const uint16_t port = static_cast<uint16_t>(std::stoi(opened.substr(opened.find("port=") + 5)));
      page = FakeBrowser::visit(c.callback(port, *rig.deps.state->current()));
      // Joined before the port is tried again, so the wait has certainly ended and is not caught
      // while closing. Status 0 then means no answer came at all.
      rig.join_waits();
      EXPECT_EQ(FakeBrowser::visit("http://127.0.0.1:" + std::to_string(port) + "/").status, 0)
          << "the listener is closed after its one request";
    } else {
      rig.join_waits();
      page = rig.browser.pages(1).at(0);
    }
    const std::string err_text = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(page.status, c.status);
    EXPECT_EQ(page.body, c.page);
    auto events = rig.events->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "auth-error");
    // The payload is the message as JSON text, with quotes and escapes added, so it is encoded
    // here before the comparison.
    EXPECT_EQ(events[0].second, messages::to_json(c.message));
    EXPECT_NE(err_text.find("Auth flow error: " + c.message + "\n"), std::string::npos) << err_text;
    // No failure may leave credentials behind, not even the last case, where the service had
    // already issued a token.
    EXPECT_FALSE(std::filesystem::exists(rig.env.credentials_file()));
  }
}

TEST(SignInTest, TimesOutWithoutACallbackAndClosesThePort) {
  SignInTimeouts t;
  // Shortens just the wait for the callback; the other limits keep their defaults.
  t.callback = 30ms;
  SignInRig rig(t);
  std::string opened;
  rig.deps.open_browser = [&opened](const std::string& url) {
    opened = url;
    return Status{};
  };
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(start_auth(rig.deps).ok());
  rig.join_waits();
  ::testing::internal::GetCapturedStderr();
  auto events = rig.events->events();
  ASSERT_EQ(events.size(), 1u);
  // The wording is fixed and speaks of five minutes even though this test waits for 30 ms.
  EXPECT_EQ(events[0].second, R"("Auth timed out — no callback received within 5 minutes")");
  // Takes the text between "port=" and the first "&", which works because the port is the first
  // parameter of the address.
  const std::string port = opened.substr(opened.find("port=") + 5, opened.find('&') - opened.find("port=") - 5);
  EXPECT_EQ(FakeBrowser::visit("http://127.0.0.1:" + port + "/").status, 0);
}

TEST(SignInTest, ExchangeThatStallsIsBoundedByItsTimeLimit) {
  SignInTimeouts t;
  t.exchange_request = 200ms;
  t.exchange_body = 200ms;
  SignInRig rig(t);
  // The reply is held back for 10 s, far beyond the 200 ms limits, so only the client's own limit
  // can end the request this early.
  rig.service.script(FakeService::Endpoint::kExchange, {FakeService::Reply{200, "{}", 10s, false}});
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(start_auth(rig.deps).ok());
  rig.join_waits();
  ::testing::internal::GetCapturedStderr();
  auto events = rig.events->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second, R"("Exchange request failed: error sending request: operation timed out")");
  // The callback itself was fine, so the browser is still connected when the exchange fails and
  // gets the failure page as its answer.
  EXPECT_EQ(rig.browser.pages(1).at(0).body, kSignInFailedPage);
}

TEST(SignInTest, BrowserThatCannotBeLaunchedFailsTheCommandWithoutAnEvent) {
  SignInRig rig;
  rig.deps.open_browser = [](const std::string&) -> Status { return err("xdg-open: No such file or directory"); };
  Status s = start_auth(rig.deps);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Failed to open browser: xdg-open: No such file or directory");
  // The launch is tried before the wait is handed over, so no thread is left waiting for a browser
  // that never opened. The caller learns of the failure from the returned status, which is why no
  // event is sent as well.
  EXPECT_TRUE(rig.waits.empty());
  EXPECT_TRUE(rig.events->events().empty());
  EXPECT_TRUE(rig.deps.state->current()) << "the state keeps the new values";
}

}  // namespace
}  // namespace vr::auth
