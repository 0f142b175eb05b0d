// Mutated documents thrown at the parser and at every reader: each must give a value
// or an error (never a crash or a hang), and whatever parses must write back to text
// that parses to the same text again.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "messages/messages.h"

namespace vr::messages {
namespace {

const char* const kSeeds[] = {
    R"({"event":"successor_reconcile_requested","sequence":1,"captureRequestId":"c","epoch":null})",
    R"(["start_invoke_decode","c",{"recording":{}}])",
    R"({"captureRequestId":"x","epoch":18446744073709551615,"other":[1,-0,1e-400,{"a":"\ud83d\ude00"}]})",
    R"(["c","s",9007199254740993])",
    R"({"token":"t","user":{"id":"u","name":null,"email":"e","image":"\u00e9"}})",
    R"(["t",["u",null,"e",null]])",
    R"({"url":"https://x/y?z=1","key":"k","extra":[[[]]]})",
    R"({"id":"s-1","n":-12.5e-3,"b":true,"f":false})",
    R"({"left":null})",
    "  [1.0, 0.1e+2, -9223372036854775808, \"\\\\\\\"\\/\\b\\f\\n\\r\\t\"]\r\n",
};

// Fragments that steer mutations toward the parser's edge cases.
const char* const kFragments[] = {
    "\\u",    "\\ud800", "\\udc00", "\"",   "\\",   "[",     "]",   "{",    "}",  ",",  ":",
    "-",      "0",       "1e",      "1.",   "e+",   "E-999", "null", "tru", "\xff", "\xc3", "\xed\xa0\x80",
    "\x00",   "\n",      "\t",      "99999999999999999999", "-0",  "1e309",
};

std::string mutate(std::string s, std::mt19937& rng) {
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    const size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 5) {
      case 0:  // drop a run of bytes
        if (!s.empty() && at < s.size()) s.erase(at, 1 + rng() % 4);
        break;
      case 1:  // flip one byte
        if (!s.empty() && at < s.size()) s[at] = static_cast<char>(rng() % 256);
        break;
      case 2: {  // insert a fragment
        const char* f = kFragments[rng() % std::size(kFragments)];
        s.insert(at, std::string(f, f[0] == '\0' ? 1 : std::char_traits<char>::length(f)));
        break;
      }
      case 3:  // duplicate a slice
        if (!s.empty()) {
          const size_t from = rng() % s.size();
          s.insert(at, s.substr(from, 1 + rng() % 16));
        }
        break;
      default:  // cut the document short
        s.resize(at);
        break;
    }
  }
  return s;
}

void read_everything(std::string_view text) {
  auto parsed = parse_json(text);
  if (parsed.ok()) {
    const std::string once = to_json(*parsed);
    auto again = parse_json(once);
    ASSERT_TRUE(again.ok()) << "written text does not parse: " << once << " (" << again.error() << ")";
    EXPECT_EQ(to_json(*again), once);
    (void)describe(*parsed);
    (void)from_value<StopCaptureArgs>(*parsed);
    (void)from_value<SuccessorCleanupArgs>(*parsed);
    (void)from_value<PillEdge>(*parsed);
    (void)from_value<FrontendSystemAudioDiagnosticEvent>(*parsed);
    (void)from_value<std::vector<std::string>>(*parsed);
    (void)from_value<uint64_t>(*parsed);
    (void)from_value<double>(*parsed);
  }
  (void)from_json<StoredCredentials>(text);
  (void)from_json<ExchangeResponse>(text);
  (void)from_json<AuthUser>(text);
  (void)from_json<PresignResponse>(text);
  (void)from_json<CreateSessionResponse>(text);
}

TEST(JsonMutation, EveryMutatedDocumentReadsOrFailsCleanly) {
  std::mt19937 rng(20261217);
  for (const char* seed : kSeeds) {
    read_everything(seed);
    std::string doc = seed;
    for (int i = 0; i < 3000; ++i) {
      // Half the time build on the last mutation, so damage accumulates.
      doc = mutate(rng() % 2 ? doc : std::string(seed), rng);
      read_everything(doc);
      if (HasFatalFailure()) return;
    }
  }
}

TEST(JsonMutation, DeepAndLongInputsFailWithoutExhaustingTheStack) {
  std::string objects;
  for (int i = 0; i < 50000; ++i) objects += "{\"a\":";
  for (const std::string& doc : {std::string(100000, '['), objects,
                                 std::string(50000, '[') + std::string(50000, ']'),
                                 "{\"a\":" + std::string(100000, '[')}) {
    auto r = parse_json(doc);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("recursion limit exceeded"), std::string::npos) << r.error();
    read_everything(doc);
  }
  // A long flat document is fine.
  std::string flat = "[";
  for (int i = 0; i < 100000; ++i) flat += i ? ",1" : "1";
  flat += "]";
  auto r = parse_json(flat);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->items().size(), 100000u);
}

}  // namespace
}  // namespace vr::messages
