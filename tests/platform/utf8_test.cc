/*
 * Checks two functions against one table: utf8_sequence_length() measures the sequence at an index
 * and returns 0 for a bad one, and is_valid_utf8() judges a whole text.
 */
#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace vr {
namespace {

TEST(Utf8, SequenceLengthsAndRefusals) {
  struct Case {
    const char* what;
    std::string text;
    size_t length;  // of the sequence at index 0
  };
  const Case cases[] = {
      {"ASCII", "a", 1},
      {"two bytes", "\xC3\xA9", 2},
      {"three bytes", "\xE2\x82\xAC", 3},
      {"four bytes", "\xF0\x9F\x98\x80", 4},
      {"largest value", "\xF4\x8F\xBF\xBF", 4},
      {"stray continuation byte", "\x80", 0},
      {"invalid lead byte", "\xFF", 0},
      {"cut sequence", "\xE2\x82", 0},
      {"bad continuation", "\xC3\x28", 0},
      {"overlong two bytes", "\xC0\xAF", 0},
      {"overlong three bytes", "\xE0\x80\xAF", 0},
      {"overlong four bytes", "\xF0\x80\x80\xAF", 0},
      {"surrogate", "\xED\xA0\x80", 0},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(utf8_sequence_length(c.text, 0), c.length);
    // Each text in the table is a single sequence, so it is valid just when that sequence covers
    // all of it; a refusal gives 0, which equals no size here.
    EXPECT_EQ(is_valid_utf8(c.text), c.length == c.text.size());
  }
}

TEST(Utf8, WholeTexts) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("S1-mic-\xC3\xA9\xF0\x9F\x98\x80.webm"));
  EXPECT_FALSE(is_valid_utf8("ok\xC3"));
  // A complete two-byte sequence, then a continuation byte without a lead.
  EXPECT_FALSE(is_valid_utf8("\xC3\xA9\xA9"));
}

}  // namespace
}  // namespace vr
