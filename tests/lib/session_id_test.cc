/*
 * Feeds session ids to validate_session_id and checks the returned Status. Accepted ids need only
 * succeed, while each refused id must give the exact error text, which a helper rebuilds around
 * the id. The empty string has a message of its own.
 */
#include "lib/session_id.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vr::lib {
namespace {

std::string invalid(const std::string& id) {
  return "session_id contains invalid characters: '" + id +
         "'. Only alphanumeric, hyphens, and underscores allowed.";
}

TEST(ValidateSessionIdTest, Accepted) {
  const std::vector<std::string> ids = {
      "AbcXYZ019-_",
      "123e4567-e89b-12d3-a456-426614174000",
      "\xCE\xB1\xCE\xB2\xCE\xB3",                     // Greek
      "\xD0\xB4\xD0\xB0",                             // Cyrillic
      "\xEF\xBC\xA1\xEF\xBD\x82",                     // full-width Latin A, b
      "\xC3\x9Cn\xC3\xAF" "c\xC3\xB6" "d\xC3\xA9",    // Ünïcödé
      "\xD9\xA0\xD9\xA1\xD9\xA9",                     // Arabic-Indic digits (Nd)
      "x\xC2\xB2",                                    // superscript two (No)
      "\xE2\x85\xA0\xE2\x85\xAB",                     // Roman numerals (Nl)
      "\xE6\xBC\xA2\xE5\xAD\x97",                     // CJK ideographs
      "-", "_", "--__",
  };
  for (const auto& id : ids) EXPECT_TRUE(validate_session_id(id).ok()) << id;
}

TEST(ValidateSessionIdTest, Refused) {
  // The explicit length 3 keeps the NUL and the b; a plain literal would end at "a", which is a
  // valid id. "\xFF" and "b" are separate literals because b is a hex digit and would be read as
  // part of the escape.
  const std::vector<std::string> ids = {
      "a b",
      "../x",
      "a.b",
      "a/b",
      "a\\b",
      "a:b",
      " ",
      "\t",
      "\n",
      "abc\x7F",
      std::string("a\0b", 3),
      "smile\xF0\x9F\x98\x80",  // emoji
      "a+b",
      "\xC3",          // truncated sequence
      "a\xFF" "b",     // not UTF-8
      "\xED\xA0\x80",  // encoded surrogate
  };
  for (const auto& id : ids) {
    Status s = validate_session_id(id);
    ASSERT_FALSE(s.ok()) << id;
    EXPECT_EQ(s.error(), invalid(id));
  }
}

TEST(ValidateSessionIdTest, EmptyHasItsOwnMessage) {
  EXPECT_EQ(validate_session_id("").error(), "session_id must not be empty");
}

TEST(ValidateSessionIdTest, AnyLengthIsChecked) {
  std::string longest(100000, 'a');
  EXPECT_TRUE(validate_session_id(longest).ok());
  // Changing just the last of 100000 bytes fails unless the check reaches the end.
  longest.back() = '.';
  EXPECT_EQ(validate_session_id(longest).error(), invalid(longest));
}

}  // namespace
}  // namespace vr::lib
