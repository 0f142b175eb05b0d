/*
 * Checks how command arguments are read from JSON into StopCaptureArgs, SuccessorCleanupArgs and
 * PillEdge. Most tests are tables whose rows hold a JSON text, the value expected from it or
 * nullopt, and the error message or nullptr; expect_read handles each row. The messages are
 * compared as exact text, so a change of wording in the reader shows up here. The last test calls
 * from_json directly, to cover a syntax error beside a reading error.
 */
#include "messages/args.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "messages/read_case.h"

namespace vr::messages {
namespace {

using StopCase = ReadCase<StopCaptureArgs>;

// In the object form epoch may be left out or null, and both give nullopt. The array form goes by
// position and needs both elements, so ["x"] is refused although ["x",null] is accepted.
TEST(StopCaptureArgsReading, ObjectAndArrayForms) {
  // The large epochs show that integers do not pass through a double: 9007199254740993 is 2^53 +
  // 1, which a double cannot hold, and 18446744073709551615 is the largest uint64_t. One more than
  // that no longer fits, so it is reported as the floating point 1.8446744073709552e19. A whole
  // number written as 1.0 or 1e2 is refused as well. Elements are read before the length is
  // judged: [5] fails on the type of its first element, not on having one element. Unknown keys
  // are skipped, and key case matters, so "Epoch":"no" does not touch epoch.
  const StopCase cases[] = {
      {R"({"captureRequestId":"x","epoch":null})", StopCaptureArgs{"x", std::nullopt}, nullptr},
      {R"({"captureRequestId":"x"})", StopCaptureArgs{"x", std::nullopt}, nullptr},
      {R"({"captureRequestId":"x","epoch":7})", StopCaptureArgs{"x", 7}, nullptr},
      {R"({"epoch":7,"captureRequestId":""})", StopCaptureArgs{"", 7}, nullptr},
      {R"({"captureRequestId":"x","epoch":9007199254740993})", StopCaptureArgs{"x", 9007199254740993ull}, nullptr},
      {R"({"captureRequestId":"x","epoch":18446744073709551615})", StopCaptureArgs{"x", 18446744073709551615ull}, nullptr},
      {R"({"captureRequestId":"x","extra":{"deep":[1,{"a":null}]},"Epoch":"no"})", StopCaptureArgs{"x", std::nullopt}, nullptr},
      {R"(["x",null])", StopCaptureArgs{"x", std::nullopt}, nullptr},
      {R"(["x",3])", StopCaptureArgs{"x", 3}, nullptr},
      {R"(["x"])", std::nullopt, "invalid length 1, expected struct StopCaptureArgs with 2 elements"},
      {R"([])", std::nullopt, "invalid length 0, expected struct StopCaptureArgs with 2 elements"},
      {R"([5])", std::nullopt, "invalid type: integer `5`, expected a string"},
      {R"(["x",null,null])", std::nullopt, "invalid length 3, expected fewer elements in array"},
      {R"(["x",1,"surplus",{}])", std::nullopt, "invalid length 4, expected fewer elements in array"},
      {R"({"epoch":1})", std::nullopt, "missing field `captureRequestId`"},
      {R"({"captureRequestID":"x"})", std::nullopt, "missing field `captureRequestId`"},
      {R"({"captureRequestId":5})", std::nullopt, "invalid type: integer `5`, expected a string"},
      {R"({"captureRequestId":null})", std::nullopt, "invalid type: null, expected a string"},
      {R"({"captureRequestId":"a","captureRequestId":"b"})", std::nullopt, "duplicate field `captureRequestId`"},
      {R"({"captureRequestId":"x","epoch":-1})", std::nullopt, "invalid value: integer `-1`, expected u64"},
      {R"({"captureRequestId":"x","epoch":1.5})", std::nullopt, "invalid type: floating point `1.5`, expected u64"},
      {R"({"captureRequestId":"x","epoch":1.0})", std::nullopt, "invalid type: floating point `1.0`, expected u64"},
      {R"({"captureRequestId":"x","epoch":1e2})", std::nullopt, "invalid type: floating point `100.0`, expected u64"},
      {R"({"captureRequestId":"x","epoch":18446744073709551616})", std::nullopt,
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"captureRequestId":"x","epoch":"1"})", std::nullopt, R"(invalid type: string "1", expected u64)"},
      {R"({"captureRequestId":"x","epoch":true})", std::nullopt, "invalid type: boolean `true`, expected u64"},
      {R"({"captureRequestId":"x","epoch":[]})", std::nullopt, "invalid type: sequence, expected u64"},
      {R"({"captureRequestId":"x","epoch":{}})", std::nullopt, "invalid type: map, expected u64"},
      {R"(null)", std::nullopt, "invalid type: null, expected struct StopCaptureArgs"},
      {R"("x")", std::nullopt, R"(invalid type: string "x", expected struct StopCaptureArgs)"},
      {R"(5)", std::nullopt, "invalid type: integer `5`, expected struct StopCaptureArgs"},
  };
  for (const auto& c : cases) expect_read(c);
}

using CleanupCase = ReadCase<SuccessorCleanupArgs>;

// Unlike in StopCaptureArgs, epoch is a plain number here, so null is refused in both the object
// and the array form, and leaving it out is a missing field.
TEST(SuccessorCleanupArgsReading, AllMembersRequired) {
  // When several members are missing, the first in the order captureRequestId, sessionId, epoch is
  // named: {} reports captureRequestId, and an object with just that member reports sessionId. The
  // order of the keys in the input does not matter, as the second row shows.
  const CleanupCase cases[] = {
      {R"({"captureRequestId":"c","sessionId":"s","epoch":0})", SuccessorCleanupArgs{"c", "s", 0}, nullptr},
      {R"({"epoch":5,"sessionId":"s","captureRequestId":"c","x":1})", SuccessorCleanupArgs{"c", "s", 5}, nullptr},
      {R"(["c","s",9007199254740993])", SuccessorCleanupArgs{"c", "s", 9007199254740993ull}, nullptr},
      {R"({"captureRequestId":"c","sessionId":"s","epoch":null})", std::nullopt, "invalid type: null, expected u64"},
      {R"({"captureRequestId":"c"})", std::nullopt, "missing field `sessionId`"},
      {R"({"captureRequestId":"c","sessionId":"s"})", std::nullopt, "missing field `epoch`"},
      {R"({})", std::nullopt, "missing field `captureRequestId`"},
      {R"({"captureRequestId":"c","sessionId":1,"epoch":1})", std::nullopt, "invalid type: integer `1`, expected a string"},
      {R"({"captureRequestId":"c","sessionId":"s","epoch":-3})", std::nullopt, "invalid value: integer `-3`, expected u64"},
      {R"(["c","s"])", std::nullopt, "invalid length 2, expected struct SuccessorCleanupArgs with 3 elements"},
      {R"(["c","s",1,null])", std::nullopt, "invalid length 4, expected fewer elements in array"},
      {R"(["c",null,1])", std::nullopt, "invalid type: null, expected a string"},
      {R"(["c","s",null])", std::nullopt, "invalid type: null, expected u64"},
      {R"(true)", std::nullopt, "invalid type: boolean `true`, expected struct SuccessorCleanupArgs"},
      {R"(null)", std::nullopt, "invalid type: null, expected struct SuccessorCleanupArgs"},
  };
  for (const auto& c : cases) expect_read(c);
}

TEST(PillEdgeReading, StringOrSingleKeyMap) {
  // An edge is either its name or an object with that name as its one key and null as the value.
  // Names are case-sensitive, so "Left" is unknown. An object with no key or two keys is refused
  // for its shape, even if both keys are known names. With one known key, a value other than null
  // is refused, including an empty object.
  const ReadCase<PillEdge> cases[] = {
      {R"("left")", PillEdge::kLeft, nullptr},
      {R"("right")", PillEdge::kRight, nullptr},
      {R"({"left":null})", PillEdge::kLeft, nullptr},
      {R"({"right":null})", PillEdge::kRight, nullptr},
      {R"("Left")", std::nullopt, "unknown variant `Left`, expected `left` or `right`"},
      {R"("")", std::nullopt, "unknown variant ``, expected `left` or `right`"},
      {R"({"up":null})", std::nullopt, "unknown variant `up`, expected `left` or `right`"},
      {R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({"left":null,"right":null})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({"left":1})", std::nullopt, "invalid type: integer `1`, expected unit variant"},
      {R"({"left":{}})", std::nullopt, "invalid type: map, expected unit variant"},
      {R"({"left":"x"})", std::nullopt, R"(invalid type: string "x", expected unit variant)"},
      {R"(1)", std::nullopt, "invalid type: integer `1`, expected string or map"},
      {R"(true)", std::nullopt, "invalid type: boolean `true`, expected string or map"},
      {R"(["left"])", std::nullopt, "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) expect_read(c);
  // As the optional argument `edge`, null means no edge.
  auto none = from_json<std::optional<PillEdge>>("null");
  ASSERT_TRUE(none.ok());
  // There are two layers here: none.ok() says the reading succeeded, and none->has_value() says
  // whether an edge was given.
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(to_string(PillEdge::kRight), "right");
}

TEST(ArgumentsFromText, ParsedThenRead) {
  auto ok = from_json<StopCaptureArgs>(R"( {"captureRequestId":"x","epoch":2} )");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(*ok, (StopCaptureArgs{"x", 2}));
  // This text is valid JSON that lacks a member, so the message names the field and gives no
  // position. The next text is cut off before its closing brace, so the parser reports where the
  // input ended: {"epoch":2 is 10 characters long, hence column 10.
  EXPECT_EQ(from_json<StopCaptureArgs>(R"({"epoch":2})").error(), "missing field `captureRequestId`");
  EXPECT_EQ(from_json<StopCaptureArgs>(R"({"epoch":2)").error(), "EOF while parsing an object at line 1 column 10");
  // A bare number is a complete JSON text, and the largest uint64_t comes through without
  // rounding.
  EXPECT_EQ(*from_json<uint64_t>("18446744073709551615"), 18446744073709551615ull);
}

}  // namespace
}  // namespace vr::messages
