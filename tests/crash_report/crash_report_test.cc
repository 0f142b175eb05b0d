#include "crash_report/crash_report.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "build_settings.h"

namespace vr::crash {
namespace {

using messages::parse_json;
using messages::to_json;

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    if (auto it = vars.find(name); it != vars.end()) return it->second;
    return std::nullopt;
  };
}

TEST(CrashReportDsn, WhichVariableIsTaken) {
  const std::string ours = "https://k1@errors.example/1";
  const std::string front = "https://k2@errors.example/2";
  const std::string standard = "https://k3@errors.example/3";
  const std::string bad_utf8 = "https://k\xff@errors.example/9";
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::optional<std::string> program;   // the public key of the program's DSN
    std::optional<std::string> resolved;  // the public key the client uses
  };
  const std::vector<Case> cases = {
      {"ours first", {{kDsnVariable, ours}, {kFrontEndDsnVariable, front}}, "k1", "k1"},
      {"the front end's next", {{kFrontEndDsnVariable, front}}, "k2", "k2"},
      {"ours not UTF-8: the front end's", {{kDsnVariable, bad_utf8}, {kFrontEndDsnVariable, front}}, "k2", "k2"},
      {"both not UTF-8", {{kDsnVariable, bad_utf8}, {kFrontEndDsnVariable, bad_utf8}}, std::nullopt, std::nullopt},
      {"ours empty wins over the front end's", {{kDsnVariable, ""}, {kFrontEndDsnVariable, front}}, std::nullopt,
       std::nullopt},
      {"ours empty, standard set", {{kDsnVariable, ""}, {kStandardDsnVariable, standard}}, std::nullopt, "k3"},
      {"ours unparsable", {{kDsnVariable, "no dsn"}}, std::nullopt, std::nullopt},
      {"ours unparsable, standard set", {{kDsnVariable, "no dsn"}, {kStandardDsnVariable, standard}}, std::nullopt,
       "k3"},
      {"standard unparsable", {{kStandardDsnVariable, "no dsn"}}, std::nullopt, std::nullopt},
      {"nothing", {}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto env = env_of(c.env);
    auto p = program_dsn(env);
    auto r = resolve_dsn(env);
    EXPECT_EQ(p ? std::optional<std::string>(p->public_key) : std::nullopt, c.program) << c.what;
    EXPECT_EQ(r ? std::optional<std::string>(r->public_key) : std::nullopt, c.resolved) << c.what;
  }
}

TEST(CrashReportDsn, Parsing) {
  struct Case {
    std::string text;
    std::optional<std::string> envelope_url;
    std::string auth_tail;
  };
  const std::vector<Case> cases = {
      {"https://abc@o1.ingest.example/42", "https://o1.ingest.example/api/42/envelope/", "sentry_key=abc"},
      {"http://abc:sec@127.0.0.1:9000/prefix/7", "http://127.0.0.1:9000/prefix/api/7/envelope/",
       "sentry_key=abc, sentry_secret=sec"},
      {"HTTPS://abc@host/5/", "https://host/api/5/envelope/", "sentry_key=abc"},
      {"https://host/42", std::nullopt, ""},
      {"https://@host/42", std::nullopt, ""},
      {"https://abc@host/", std::nullopt, ""},
      {"https://abc@host", std::nullopt, ""},
      {"ftp://abc@host/42", std::nullopt, ""},
      {"file:///etc/passwd", std::nullopt, ""},
      {"https://a b@host/42", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto d = parse_dsn(c.text);
    ASSERT_EQ(d.has_value(), c.envelope_url.has_value()) << c.text;
    if (!d) continue;
    EXPECT_EQ(d->envelope_url(), *c.envelope_url) << c.text;
    EXPECT_EQ(d->auth_header(), "Sentry sentry_version=7, sentry_client=velmoranth-recorder/2.4.10, " + c.auth_tail);
  }
  EXPECT_EQ(release_name(), "velmoranth-recorder@2.4.10");
}

TEST(CrashReportScrub, RedactionTest) {
  const std::string prefix = build_settings::kDeviceTokenPrefix;
  std::string upper_prefix = prefix;
  for (char& c : upper_prefix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string text;
    bool redacted;
  };
  const std::vector<Case> cases = {
      {"Authorization: Bearer " + prefix + "abc", true},
      {"BEARER " + upper_prefix + "ABC", true},
      {"token " + prefix + "abc without the word", true},
      {"see OP://VELMORANTH/vault/item", true},
      {"op://velmoranth", true},
      {"bearer someone-else", false},
      {"op://elsewhere", false},
      {"", false},
      // Only ASCII letters are folded: a Turkish dotted capital I stays itself.
      {"bearer \xc4\xb0", false},
  };
  for (const Case& c : cases) {
    auto r = redact(c.text);
    EXPECT_EQ(r.has_value(), c.redacted) << c.text;
    if (r) {
      EXPECT_EQ(*r, "[REDACTED]");
    }
  }
}

TEST(CrashReportScrub, EventMembers) {
  const std::string t = std::string(build_settings::kDeviceTokenPrefix) + "SeCrEt";
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"message in any case", R"({"message":"Bearer )" + t + R"("})", R"({"message":"[REDACTED]"})"},
      {"clean message stays", R"({"message":"all good"})", R"({"message":"all good"})"},
      {"user keeps only its id and other data",
       R"({"user":{"id":"u1","email":"e@x","username":"n","ip_address":"1.2.3.4","segment":"s"}})",
       R"({"user":{"id":"u1","segment":"s"}})"},
      {"extra strings; numbers stay", R"({"extra":{"a":"OP://VELMORANTH/x","b":5,"c":"fine"}})",
       R"({"extra":{"a":"[REDACTED]","b":5,"c":"fine"}})"},
      {"strings nested in extra", R"({"extra":{"a":["op://velmoranth/x",{"k":")" + t + R"("}],"n":[1]}})",
       R"({"extra":{"a":["[REDACTED]",{"k":"[REDACTED]"}],"n":[1]}})"},
      {"breadcrumb without message keeps category and level",
       R"({"breadcrumbs":[{"category":"http","level":"info","data":{"h":"bearer )" + t + R"(","n":1}}]})",
       R"({"breadcrumbs":[{"category":"http","level":"info","data":{"h":"[REDACTED]","n":1}}]})"},
      {"breadcrumbs in their values list are kept, not dropped",
       R"({"breadcrumbs":{"values":[{"message":")" + t + R"("},{"message":"ok"}]}})",
       R"({"breadcrumbs":{"values":[{"message":"[REDACTED]"},{"message":"ok"}]}})"},
      {"exception values", R"({"exception":{"values":[{"type":"E","value":"got )" + t + R"("}]}})",
       R"({"exception":{"values":[{"type":"E","value":"[REDACTED]"}]}})"},
      {"the structured log entry", R"({"logentry":{"message":"tok %s","params":[")" + t + R"("]}})",
       R"({"logentry":{"message":"tok %s","params":["[REDACTED]"]}})"},
      {"tags", R"({"tags":{"t":")" + t + R"(","u":"x"}})", R"({"tags":{"t":"[REDACTED]","u":"x"}})"},
      // A parsed object may repeat a name; every copy is scrubbed, not only the first.
      {"repeated message and extra",
       R"({"message":"ok","message":")" + t + R"(","extra":{"a":1},"extra":{"b":"op://velmoranth/x"}})",
       R"({"message":"ok","message":"[REDACTED]","extra":{"a":1},"extra":{"b":"[REDACTED]"}})"},
      {"repeated members inside nested objects and lists",
       R"({"extra":{"k":"x","k":")" + t + R"("},"tags":{"t":"a","t":")" + t + R"("}})",
       R"({"extra":{"k":"x","k":"[REDACTED]"},"tags":{"t":"a","t":"[REDACTED]"}})"},
      {"repeated user, exception, values and breadcrumbs",
       R"({"user":{"id":"1"},"user":{"id":"2","email":"e@x"},)"
       R"("exception":{"values":[]},"exception":{"values":[],"values":[{"value":")" + t + R"("}]},)"
       R"("breadcrumbs":[],"breadcrumbs":{"values":[{"message":"a","message":")" + t + R"("}]}})",
       R"({"user":{"id":"1"},"user":{"id":"2"},"exception":{"values":[]},)"
       R"("exception":{"values":[],"values":[{"value":"[REDACTED]"}]},)"
       R"("breadcrumbs":[],"breadcrumbs":{"values":[{"message":"a","message":"[REDACTED]"}]}})"},
      {"everything else stays", R"({"level":"fatal","contexts":{"os":{"name":"Linux"}},"fingerprint":["a"]})",
       R"({"level":"fatal","contexts":{"os":{"name":"Linux"}},"fingerprint":["a"]})"},
  };
  for (const Case& c : cases) {
    auto in = parse_json(c.in);
    ASSERT_TRUE(in.ok()) << c.in;
    EXPECT_EQ(to_json(scrub_event(*in)), c.out) << c.what;
  }
}

// A transport that records envelopes and answers from a script.
class ScriptedTransport {
 public:
  Transport transport() {
    return [this](const Envelope& e) {
      std::unique_lock<std::mutex> l(mu_);
      sent_.push_back(e);
      PostResult r;
      if (!answers_.empty()) {
        r = answers_.front();
        answers_.erase(answers_.begin());
      } else {
        r.status = 200;
      }
      cv_.notify_all();
      return r;
    };
  }
  void answer(PostResult r) {
    std::lock_guard<std::mutex> l(mu_);
    answers_.push_back(std::move(r));
  }
  std::vector<Envelope> sent() {
    std::lock_guard<std::mutex> l(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PostResult> answers_;
  std::vector<Envelope> sent_;
};

Client::Options options_for(ScriptedTransport& t) {
  return Client::Options{*parse_dsn("https://pub@errors.example/42"), t.transport()};
}

Json event_of(const Envelope& e) {
  const size_t second = e.body.find('\n', e.body.find('\n') + 1);
  auto ev = parse_json(std::string_view(e.body).substr(second + 1));
  EXPECT_TRUE(ev.ok());
  return ev.ok() ? *ev : Json();
}

TEST(CrashReportClient, FailuresAreNotRetriedAndRateLimitsSilenceTheClient) {
  ScriptedTransport t;
  Client c(options_for(t));
  t.answer(PostResult{0, std::nullopt, std::nullopt});  // no response: dropped
  EXPECT_TRUE(c.capture_message("one", "error"));
  ASSERT_TRUE(c.flush(std::chrono::seconds(10)));
  EXPECT_EQ(t.sent().size(), 1u);

  t.answer(PostResult{429, std::string("120"), std::nullopt});
  EXPECT_TRUE(c.capture_message("two", "error"));
  ASSERT_TRUE(c.flush(std::chrono::seconds(10)));
  EXPECT_FALSE(c.capture_message("three", "error"));  // still within Retry-After
  ASSERT_TRUE(c.flush(std::chrono::seconds(10)));
  EXPECT_EQ(t.sent().size(), 2u);
  EXPECT_EQ(t.sent()[1].url, "https://errors.example/api/42/envelope/");
}

TEST(CrashReportClient, AnEventWithRepeatedMembersLeavesWithoutTheToken) {
  ScriptedTransport t;
  Client c(options_for(t));
  const std::string token = std::string(build_settings::kDeviceTokenPrefix) + "RepeatedSecret";
  auto event = parse_json(R"({"message":"first","message":"bearer )" + token + R"(","extra":{},"extra":{"k":")" +
                          token + R"("}})");
  ASSERT_TRUE(event.ok());
  EXPECT_TRUE(c.capture(*event));
  ASSERT_TRUE(c.flush(std::chrono::seconds(10)));
  ASSERT_EQ(t.sent().size(), 1u);
  EXPECT_EQ(t.sent()[0].body.find("RepeatedSecret"), std::string::npos) << t.sent()[0].body;
}

TEST(CrashReportClient, RateLimitHeaderOnASuccessAlsoSilences) {
  ScriptedTransport t;
  Client c(options_for(t));
  t.answer(PostResult{200, std::nullopt, std::string("60:error:organization")});
  EXPECT_TRUE(c.capture_message("one", "error"));
  ASSERT_TRUE(c.flush(std::chrono::seconds(10)));
  EXPECT_FALSE(c.capture_message("two", "error"));
}

TEST(CrashReportClient, KeepsTheNewestHundredBreadcrumbsAndFillsTheEvent) {
  ScriptedTransport t;
  Client c(options_for(t));
  for (int i = 0; i < 150; ++i) c.add_breadcrumb(Json::object({{"message", Json::string(std::to_string(i))}}));
  EXPECT_TRUE(c.capture_message("done", "warning"));
  ASSERT_TRUE(c.flush(std::chrono::seconds(10)));
  ASSERT_EQ(t.sent().size(), 1u);
  Json ev = event_of(t.sent()[0]);
  const auto& crumbs = ev.find("breadcrumbs")->find("values")->items();
  ASSERT_EQ(crumbs.size(), 100u);
  EXPECT_EQ(crumbs.front().find("message")->as_string(), "50");
  EXPECT_EQ(crumbs.back().find("message")->as_string(), "149");
  EXPECT_EQ(ev.find("message")->as_string(), "done");
  EXPECT_EQ(ev.find("level")->as_string(), "warning");
  EXPECT_EQ(ev.find("release")->as_string(), "velmoranth-recorder@2.4.10");
  EXPECT_EQ(ev.find("environment")->as_string(), "production");
  EXPECT_EQ(ev.find("event_id")->as_string().size(), 32u);
}

}  // namespace
}  // namespace vr::crash
