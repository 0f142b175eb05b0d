/*
 * Pins the JSON layer down to its exact text: number formatting, string escaping, parsing, and
 * reading into C++ types. parse_json turns text into a Json value, which to_json writes back and
 * from_value converts to a requested type, while describe names a value in the same words that the
 * type errors use. Most checks compare complete strings, so a reworded message or one changed
 * digit fails. Results are tested with ok() before their value is used wherever a failure is a
 * real possibility.
 */
#include "messages/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vr::messages {
namespace {

// The shortest form has the fewest digits that still read back as the same double, so
// 12345678901234567890.0 stops after 17 digits. Plain notation is used from 1e-5 up to just below
// 1e16, and exponents outside that: 1e15 is written out, 1e16 is not. Whole numbers in plain
// notation keep `.0`, without which they would parse back as integers.
TEST(FloatText, DoublesTakeTheirShortestForm) {
  struct Case {
    double value;
    const char* text;
  };
  // The two zeros compare equal as doubles, so only the text can show that the sign of -0.0 is
  // kept.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {120.0, "120.0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {123456.789, "123456.789"},
      {1e-5, "0.00001"},
      {1.234e-5, "0.00001234"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {1e16, "1e16"},
      {12345678901234567890.0, "1.2345678901234567e19"},
      {1e300, "1e300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {10800.5, "10800.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.value), c.text) << c.text;
}

// Digits are chosen to tell a float from its neighbouring floats; 0.1f widened to double would
// come out as 0.10000000149011612. The switch to exponents differs as well: 1e-6f is still written
// out where the double is not, and 1e13f already has an exponent where a double keeps plain
// notation up to 1e15. format_f32 therefore cannot simply pass its value to format_f64.
TEST(FloatText, FloatsAreShortestIn32Bits) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {0.1f, "0.1"},
      {0.3f, "0.3"},
      {1.0f, "1.0"},
      {0.70710677f, "0.70710677"},
      {16777216.0f, "16777216.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {std::numeric_limits<float>::max(), "3.4028235e38"},
      {-0.5f, "-0.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f32(c.value), c.text) << c.text;
}

// The calls never mention commas, so the writer has to know at each depth whether a value is the
// first. NaN and the infinities have no spelling in JSON and become null, and an empty optional
// writes null after its key, so the key stays in the object.
TEST(Writer, CompactObjectsWithCommasAndNulls) {
  std::string out;
  // The text is read from `out` at the end without any finishing call, so the writer must put it
  // there as the calls come, and `out` has to outlive it.
  JsonWriter w(out);
  w.begin_object().key("a").u64(18446744073709551615ull).key("b").begin_array();
  w.f64(std::nan("")).f32(std::numeric_limits<float>::infinity()).i64(-5).boolean(false);
  w.end_array().key("c").opt_string(std::nullopt).key("d").begin_object().end_object();
  w.key("e").f64(-std::numeric_limits<double>::infinity()).end_object();
  EXPECT_EQ(out, R"({"a":18446744073709551615,"b":[null,null,-5,false],"c":null,"d":{},"e":null})");
}

TEST(Writer, StringEscapes) {
  std::string out;
  using namespace std::string_literals;
  append_json_string(out, "q\"b\\n\nr\rt\tb\bf\f\x01\x1f\x7f\0z"s + "é→");
  EXPECT_EQ(out, "\"q\\\"b\\\\n\\nr\\rt\\tb\\bf\\f\\u0001\\u001f\x7f\\u0000z\xc3\xa9\xe2\x86\x92\"");
}

// What is written is UTF-8 whatever the text held: each byte that does not belong to a
// well-formed sequence (stray, cut, overlong, a surrogate) becomes U+FFFD.
TEST(Writer, StringsNotUtf8AreWrittenWithReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  // Replacement goes byte by byte: the cut sequence of two bytes gives two replacement characters
  // and the three-byte surrogate gives three. In the first row the literal is split before "b",
  // which would otherwise be taken as another digit of the hex escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\xff" "b", "a" + r + "b"},
      {"\x80\xbf", r + r},
      {"cut \xe2\x86", "cut " + r + r},
      {"overlong \xc0\xaf", "overlong " + r + r},
      {"surrogate \xed\xa0\x80", "surrogate " + r + r + r},
      {"\xc3\xa9\xff\xe2\x86\x92\xf0\x9f\x98\x80", "\xc3\xa9" + r + "\xe2\x86\x92\xf0\x9f\x98\x80"},
  };
  for (const auto& [text, want] : cases) {
    std::string out;
    append_json_string(out, text);
    EXPECT_EQ(out, "\"" + want + "\"") << text;
    // The parser refuses a string with a stray 0xff, so a byte left unreplaced would fail here
    // too.
    EXPECT_TRUE(parse_json(out).ok()) << text;
  }
}

// Members are kept as a list in document order with repeats included, and find returns the first
// match, so "b" gives 1 and not "x".
TEST(Parse, KeepsOrderDuplicatesAndNumberText) {
  auto v = parse_json(R"( {"b":1,"a":[1.0,-1,1E2,-0],"b":"x"} )");
  ASSERT_TRUE(v.ok()) << v.error();
  ASSERT_EQ(v->members().size(), 3u);
  EXPECT_EQ(v->members()[0].first, "b");
  EXPECT_EQ(v->members()[1].first, "a");
  EXPECT_EQ(v->members()[2].first, "b");
  EXPECT_EQ(v->find("b")->as_u64(), 1u);
  // The kind follows the spelling and not the value: 1.0 and 1E2 are floating point though whole.
  // So is -0, because an integer has no negative zero and would lose the sign.
  const auto& items = v->find("a")->items();
  EXPECT_TRUE(items[0].is_f64());
  EXPECT_EQ(items[0].raw_number(), "1.0");
  EXPECT_TRUE(items[1].is_i64());
  EXPECT_EQ(items[1].as_i64(), -1);
  EXPECT_TRUE(items[2].is_f64());
  EXPECT_TRUE(items[3].is_f64());
  EXPECT_TRUE(std::signbit(items[3].as_f64()));
  EXPECT_EQ(to_json(*v), R"({"b":1,"a":[1.0,-1,1E2,-0],"b":"x"})");
}

// Integers from 0 to 2^64-1 are u64 and negative ones down to -2^63 are i64. One step past either
// end is no error; the number becomes f64.
TEST(Parse, IntegerKindsAtTheirLimits) {
  struct Case {
    const char* text;
    Json::Kind kind;
  };
  const Case cases[] = {
      {"0", Json::Kind::kU64},
      {"18446744073709551615", Json::Kind::kU64},
      {"18446744073709551616", Json::Kind::kF64},
      {"-9223372036854775808", Json::Kind::kI64},
      {"-9223372036854775809", Json::Kind::kF64},
      {"9007199254740993", Json::Kind::kU64},
      {"1.0", Json::Kind::kF64},
      {"1e0", Json::Kind::kF64},
      {"1e-400", Json::Kind::kF64},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.text);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error();
    EXPECT_EQ(v->kind(), c.kind) << c.text;
  }
  // This is 2^53+1, the smallest positive whole number a double cannot hold. Parsing it through
  // one would give 9007199254740992.
  EXPECT_EQ(parse_json("9007199254740993")->as_u64(), 9007199254740993ull);
  EXPECT_EQ(parse_json("-9223372036854775808")->as_i64(), std::numeric_limits<int64_t>::min());
  // A number too small for a double is accepted as zero, whereas one too large, such as 1e400, is
  // an error.
  EXPECT_EQ(parse_json("1e-400")->as_f64(), 0.0);
}

TEST(Parse, UnicodeEscapes) {
  auto v = parse_json(R"("\u00e9\ud83d\ude00\/\b")");
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(v->as_string(), "\xc3\xa9\xf0\x9f\x98\x80/\b");
}

TEST(Parse, SyntaxErrorsNameTheirPlace) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
      {"[\n1,\n  x]", "expected value at line 3 column 3"},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.text);
    ASSERT_FALSE(v.ok()) << c.text;
    EXPECT_EQ(v.error(), c.error) << c.text;
  }
}

// The limit falls on the opening bracket that would make level 128, so the column is 128 and the
// closing brackets play no part.
TEST(Parse, RecursionLimitIs127Levels) {
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_json(ok).ok());
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  auto v = parse_json(deep);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error(), "recursion limit exceeded at line 1 column 128");
  // Each piece opens an object and an array in six characters, so 64 pieces make 128 levels and
  // the last `[` sits at column 384. Were objects and arrays counted apart, each would reach only
  // 64 and the error would be an early end of input.
  std::string mixed;
  for (int i = 0; i < 64; ++i) mixed += "{\"k\":[";
  auto m = parse_json(mixed);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error(), "recursion limit exceeded at line 1 column " + std::to_string(64 * 6));
}

TEST(Describe, ValuesAsTheReaderNamesThem) {
  struct Case {
    const char* json;
    const char* text;
  };
  const Case cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-1", "integer `-1`"},
      {"1.5", "floating point `1.5`"},
      {"1.0", "floating point `1.0`"},
      {"1e300", "floating point `1e300`"},
      {"18446744073709551616", "floating point `1.8446744073709552e19`"},
      {"-0", "floating point `-0.0`"},
      {R"("x")", R"(string "x")"},
      {R"("a\"b\\c\nd\u0001\u007f")", R"(string "a\"b\\c\nd\u{1}\u{7f}")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.json);
    ASSERT_TRUE(v.ok()) << c.json;
    EXPECT_EQ(describe(*v), c.text) << c.json;
  }
}

TEST(Describe, ListsOfAcceptedValues) {
  EXPECT_EQ(one_of({"a"}), "`a`");
  EXPECT_EQ(one_of({"a", "b"}), "`a` or `b`");
  EXPECT_EQ(one_of({"a", "b", "c"}), "one of `a`, `b`, `c`");
  EXPECT_EQ(unknown_variant("x", {"a", "b"}).text, "unknown variant `x`, expected `a` or `b`");
}

// Whole numbers are accepted as f64, but floating point is refused as u64 even for 1.0 and 1e3. A
// list fails with the error of its bad element, with no hint of the position.
TEST(ScalarReaders, ArgumentKinds) {
  struct Case {
    const char* json;
    // The type given to from_value is fixed at compile time, so a row can only name it as text,
    // which the chain of ifs in the loop maps to a call.
    const char* kind;  // "string", "u64", "f64", "bool", "list"
    const char* error;  // nullptr when accepted
  };
  const Case cases[] = {
      {R"("abc")", "string", nullptr},
      {R"("")", "string", nullptr},
      {"5", "string", "invalid type: integer `5`, expected a string"},
      {"null", "string", "invalid type: null, expected a string"},
      {"0", "u64", nullptr},
      {"18446744073709551615", "u64", nullptr},
      {"-1", "u64", "invalid value: integer `-1`, expected u64"},
      {"1.5", "u64", "invalid type: floating point `1.5`, expected u64"},
      {"1.0", "u64", "invalid type: floating point `1.0`, expected u64"},
      {"1e3", "u64", "invalid type: floating point `1000.0`, expected u64"},
      {"18446744073709551616", "u64",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"("1")", "u64", R"(invalid type: string "1", expected u64)"},
      {"true", "u64", "invalid type: boolean `true`, expected u64"},
      {"[]", "u64", "invalid type: sequence, expected u64"},
      {"{}", "u64", "invalid type: map, expected u64"},
      {"null", "u64", "invalid type: null, expected u64"},
      {"12.5", "f64", nullptr},
      {"12", "f64", nullptr},
      {"-3", "f64", nullptr},
      {R"("12")", "f64", R"(invalid type: string "12", expected f64)"},
      {"true", "bool", nullptr},
      {"1", "bool", "invalid type: integer `1`, expected a boolean"},
      {R"(["tab","mic","tab"])", "list", nullptr},
      {"[]", "list", nullptr},
      {R"(["tab",1])", "list", "invalid type: integer `1`, expected a string"},
      {R"("tab")", "list", R"(invalid type: string "tab", expected a sequence)"},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.json);
    ASSERT_TRUE(v.ok()) << c.json;
    std::string kind = c.kind;
    std::string err;
    // Has no value until `outcome` runs, so each branch below must call it before the checks read
    // `ok`.
    bool ok;
    // Generic because each from_value call returns a different result type; it reduces them to one
    // flag and one error text.
    auto outcome = [&](const auto& r) {
      ok = r.ok();
      if (!ok) err = r.error();
    };
    if (kind == "string") {
      outcome(from_value<std::string>(*v));
    } else if (kind == "u64") {
      outcome(from_value<uint64_t>(*v));
    } else if (kind == "f64") {
      outcome(from_value<double>(*v));
    } else if (kind == "bool") {
      outcome(from_value<bool>(*v));
    } else {
      // Any kind not matched above ends up here, so a misspelt kind in a row is read as a list.
      outcome(from_value<std::vector<std::string>>(*v));
    }
    if (c.error) {
      EXPECT_FALSE(ok) << c.json << " as " << kind;
      EXPECT_EQ(err, c.error) << c.json << " as " << kind;
    } else {
      EXPECT_TRUE(ok) << c.json << " as " << kind << ": " << err;
    }
  }
  // The table checks only whether a value is accepted, so the values themselves are compared here:
  // the largest u64 exactly, and a list with its order and repeats intact.
  EXPECT_EQ(*from_value<uint64_t>(*parse_json("18446744073709551615")), 18446744073709551615ull);
  EXPECT_EQ(*from_value<double>(*parse_json("12")), 12.0);
  auto list = from_value<std::vector<std::string>>(*parse_json(R"(["mic","tab","tab"])"));
  EXPECT_EQ(*list, (std::vector<std::string>{"mic", "tab", "tab"}));
}

// Null is a successful read that holds nothing, hence the separate checks of ok() and has_value(),
// and the double dereference of `some`. Any other value goes by the rules of the inner type, whose
// error comes through unchanged.
TEST(ScalarReaders, OptionalReadsNullAsNone) {
  auto none = from_value<std::optional<uint64_t>>(Json());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto some = from_value<std::optional<uint64_t>>(*parse_json("7"));
  EXPECT_EQ(**some, 7u);
  auto bad = from_value<std::optional<uint64_t>>(*parse_json("\"1\""));
  EXPECT_EQ(bad.error(), R"(invalid type: string "1", expected u64)");
}

TEST(Writer, PlainAnswers) {
  EXPECT_EQ(to_json(std::string("Not \"authenticated\"")), R"("Not \"authenticated\"")");
  // A string literal converts to bool more readily than to std::string, so an overload set without
  // a fitting choice for it could write `true` here.
  EXPECT_EQ(to_json("https://api.example"), R"("https://api.example")");
  EXPECT_EQ(to_json(true), "true");
  EXPECT_EQ(to_json(nullptr), "null");
  EXPECT_EQ(to_json(std::optional<std::string>()), "null");
  EXPECT_EQ(to_json(std::vector<std::string>{"a", "b"}), R"(["a","b"])");
}

TEST(Parse, WritesBackWhatItRead) {
  const char* docs[] = {
      R"({"a":[true,false,null,"\u0001é"],"b":{},"c":[],"d":-12.5e-3,"a":0})",
      R"([18446744073709551616,-9223372036854775809,1E400,0.1])",
  };
  // Numbers keep their source text; the out-of-range one fails before writing.
  auto first = parse_json(docs[0]);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(to_json(*first), "{\"a\":[true,false,null,\"\\u0001\xc3\xa9\"],\"b\":{},\"c\":[],\"d\":-12.5e-3,\"a\":0}");
  EXPECT_FALSE(parse_json(docs[1]).ok());
  // Both integers lie just outside the integer kinds and are held as f64, yet come back digit for
  // digit, which formatting the double would not give.
  auto big = parse_json("[18446744073709551616,-9223372036854775809]");
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(to_json(*big), "[18446744073709551616,-9223372036854775809]");
  EXPECT_EQ(to_json(Json::f64(std::nan(""))), "null");
  // Text handed in directly is written as it stands, trailing zero included, while a number built
  // from a double is formatted from its value.
  EXPECT_EQ(to_json(Json::number_text("1.50")), "1.50");
  EXPECT_EQ(to_json(Json::f64(2.0)), "2.0");
}

}  // namespace
}  // namespace vr::messages
