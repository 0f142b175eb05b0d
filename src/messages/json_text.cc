/*
 * Reads JSON text directly, either into a Json tree or into the fields of a record that the caller
 * describes. A single cursor, index_, is shared by all the reading steps: most of them peek at the
 * next character, decide, and only then consume it. Arrays and objects follow one order of calls:
 * enter() before the opening bracket is consumed, has_next_element or next_key for each entry,
 * then leave() and end_seq or end_map, which consume the closing bracket that the loop only peeked
 * at. Error positions are computed from the cursor, so how far it has moved before a failure
 * decides the column reported.
 */
#include "messages/json_text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

namespace vr::messages {

namespace {

// Message texts without a position; at() appends the line and column.
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlChar =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimitText = "recursion limit exceeded";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decodes each sequence to its code point, because a correct bit pattern alone does not make a
// valid character. An empty string is valid.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the string fails here, which keeps the s[i + k] reads below
    // in bounds.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Refuses overlong forms, surrogates and values past the Unicode range. Bytes c0 af, for
    // example, decode to 0x2f, which needs only one byte, so the two-byte form is rejected.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += len;
  }
  return true;
}

// Expects a code point that is not a surrogate and is at most 0x10ffff; parse_escape ensures both
// before calling. Example: 0x20ac takes the three-byte branch and becomes e2 82 ac.
void push_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Skips whitespace and returns the next character without consuming it, or nothing at the end of
// the text. Callers must still call eat() to move past that character.
std::optional<char> JsonTextReader::parse_whitespace() {
  while (index_ < text_.size()) {
    const char c = text_[index_];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      ++index_;
    } else {
      return c;
    }
  }
  return std::nullopt;
}

JsonTextReader::Position JsonTextReader::position_of(size_t index) const {
  const std::string_view before = text_.substr(0, index);
  const size_t nl = before.rfind('\n');
  const size_t start_of_line = nl == std::string_view::npos ? 0 : nl + 1;
  size_t line = 1;
  for (size_t i = 0; i < start_of_line; ++i) {
    if (text_[i] == '\n') ++line;
  }
  return Position{line, index - start_of_line};
}

Err JsonTextReader::at(size_t index, std::string_view message) const {
  const Position p = position_of(index);
  std::string s(message);
  s.append(" at line ");
  append_u64(s, p.line);
  s.append(" column ");
  append_u64(s, p.column);
  return Err{std::move(s)};
}

// For a problem in what has already been consumed: the column then counts the last consumed byte.
Err JsonTextReader::error(std::string_view message) const { return at(index_, message); }

// For a problem with a character that was peeked at but not consumed. Adding one makes the column
// include it, as if it had been consumed; at the end of the text the clamp gives the same position
// as error().
Err JsonTextReader::peek_error(std::string_view message) const {
  return at(std::min(text_.size(), index_ + 1), message);
}

// Fails when the counter reaches zero, so a counter starting at 128 allows 127 open containers. It
// must run before the bracket is consumed, since peek_error counts that bracket in the column.
Status JsonTextReader::enter() {
  if (--remaining_depth_ == 0) return peek_error(kRecursionLimitText);
  return {};
}

// Matches the rest of a literal whose first letter the caller has consumed. A wrong letter is
// consumed before the error, so the column includes it. What follows the literal is not examined:
// for "nullx" this succeeds and the x is left for the next step to refuse.
Status JsonTextReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= text_.size()) return error(kEofValue);
    const char c = text_[index_++];
    if (c != expected) return error(kExpectedIdent);
  }
  return {};
}

// Expects the cursor just after the u. All four characters are consumed even when one is not a hex
// digit, so the error position falls after the whole group; a bad digit counts as zero only to let
// the loop finish.
Result<uint16_t> JsonTextReader::decode_hex_escape() {
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return error(kEofString);
  }
  int v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(text_[index_ + k]);
    if (h < 0) ok = false;
    v = (v << 4) | (h < 0 ? 0 : h);
  }
  index_ += 4;
  if (!ok) return error(kInvalidEscape);
  return static_cast<uint16_t>(v);
}

// Expects the backslash to be consumed already, and appends the decoded character to out as UTF-8.
Status JsonTextReader::parse_escape(std::string& out) {
  if (index_ >= text_.size()) return error(kEofString);
  const char ch = text_[index_++];
  switch (ch) {
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': break;
    default: return error(kInvalidEscape);
  }
  auto n = decode_hex_escape();
  if (!n.ok()) return Err{n.error()};
  const uint16_t n1 = *n;
  // A trailing surrogate cannot come first, and anything else outside d800 to dbff is a complete
  // code point by itself.
  if (n1 >= 0xdc00 && n1 <= 0xdfff) return error(kLoneSurrogate);
  if (n1 < 0xd800 || n1 > 0xdbff) {
    push_utf8(out, n1);
    return {};
  }
  // A leading surrogate needs its trailing half as a second escape.
  if (index_ >= text_.size()) return error(kEofString);
  if (text_[index_] != '\\') {
    ++index_;
    return error(kUnexpectedEndOfHex);
  }
  ++index_;
  if (index_ >= text_.size()) return error(kEofString);
  if (text_[index_] != 'u') {
    ++index_;
    return error(kUnexpectedEndOfHex);
  }
  ++index_;
  auto m = decode_hex_escape();
  if (!m.ok()) return Err{m.error()};
  const uint16_t n2 = *m;
  if (n2 < 0xdc00 || n2 > 0xdfff) return error(kLoneSurrogate);
  // Each half carries ten bits. For d83d and de00: 0x3d shifted left by 10 is 0xf400, joined with
  // 0x200 is 0xf600, and adding 0x10000 gives 0x1f600.
  const uint32_t cp = ((static_cast<uint32_t>(n1 - 0xd800) << 10) | (n2 - 0xdc00)) + 0x10000;
  push_utf8(out, cp);
  return {};
}

// Expects the opening quote to be consumed. Unescaped runs are copied in one piece: start marks
// the first byte not yet copied, and moves past each escape once that has been decoded.
Result<std::string> JsonTextReader::parse_str() {
  std::string out;
  size_t start = index_;
  for (;;) {
    while (index_ < text_.size()) {
      // The unsigned cast matters: where char is signed, bytes from 0x80 up would be negative and
      // would be taken for control characters.
      const unsigned char c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    if (index_ == text_.size()) return error(kEofString);
    const char c = text_[index_];
    if (c == '"') {
      out.append(text_.data() + start, index_ - start);
      ++index_;
      // Checked once on the decoded string, after the closing quote is consumed, so the error
      // points past the quote and not at the bad byte.
      if (!valid_utf8(out)) return error(kInvalidCodePoint);
      return out;
    }
    if (c == '\\') {
      out.append(text_.data() + start, index_ - start);
      ++index_;
      if (auto s = parse_escape(out); !s.ok()) return Err{s.error()};
      start = index_;
    } else {
      ++index_;
      return error(kControlChar);
    }
  }
}

// With positive false, the caller has consumed the minus sign, so start steps back one byte to
// keep it in the raw text. Integers that fit become kU64 or, when negative, kI64; everything else
// becomes kF64.
Result<Json> JsonTextReader::parse_number(bool positive) {
  const size_t start = positive ? index_ : index_ - 1;
  if (index_ >= text_.size()) return error(kEofValue);
  const char first = text_[index_++];
  if (first == '0') {
    // A leading zero must stand alone, so "01" is refused here while "0", "0.5" and "0e1" go on.
    if (index_ < text_.size() && is_digit(text_[index_])) return peek_error(kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
  } else {
    return error(kInvalidNumber);
  }
  const size_t int_end = index_;
  bool is_float = false;
  if (index_ < text_.size() && text_[index_] == '.') {
    ++index_;
    const size_t frac_start = index_;
    while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
    // A point needs at least one digit after it: "1." at the end of the text is an EOF error,
    // while "1.x" is an invalid number.
    if (index_ == frac_start) {
      return index_ < text_.size() ? peek_error(kInvalidNumber) : peek_error(kEofValue);
    }
    is_float = true;
  }
  if (index_ < text_.size() && (text_[index_] == 'e' || text_[index_] == 'E')) {
    ++index_;
    if (index_ < text_.size() && (text_[index_] == '+' || text_[index_] == '-')) ++index_;
    if (index_ >= text_.size()) return error(kEofValue);
    if (!is_digit(text_[index_++])) return error(kInvalidNumber);
    while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
    is_float = true;
  }
  const std::string_view raw = text_.substr(start, index_ - start);
  // Integer digits without the sign, because from_chars does not accept a minus sign for an
  // unsigned type.
  const std::string_view digits = text_.substr(positive ? start : start + 1,
                                               int_end - (positive ? start : start + 1));
  if (!is_float) {
    uint64_t magnitude = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (r.ec == std::errc()) {
      if (positive) return Json::parsed_number(Json::Kind::kU64, magnitude, 0, 0.0, raw);
      // -0 and values below the signed 64-bit range are read as floats.
      if (magnitude != 0 && magnitude <= (uint64_t{1} << 63)) {
        // 2^63 does not fit in a positive int64_t, so the minimum is named directly instead of
        // being made by negation.
        const int64_t neg = magnitude == (uint64_t{1} << 63)
                                ? std::numeric_limits<int64_t>::min()
                                : -static_cast<int64_t>(magnitude);
        return Json::parsed_number(Json::Kind::kI64, 0, neg, 0.0, raw);
      }
    }
    // Too large for 64 bits (or -0): read as a float.
  }
  double value = 0.0;
  auto r = std::from_chars(raw.data(), raw.data() + raw.size(), value);
  if (r.ec == std::errc::result_out_of_range) {
    // Tell an overflow from an underflow by the decimal exponent of the first
    // significant digit.
    long exp10 = 0;
    size_t p = positive ? 0 : 1;
    long digit_pos = 0;
    long first_sig = -1;
    long int_digits = 0;
    bool in_frac = false;
    for (; p < raw.size() && raw[p] != 'e' && raw[p] != 'E'; ++p) {
      if (raw[p] == '.') {
        in_frac = true;
        continue;
      }
      // Digit positions run across the point: in 0.001 there is one integer digit and the first
      // significant digit is at position 3.
      if (!in_frac) ++int_digits;
      if (raw[p] != '0' && first_sig < 0) first_sig = digit_pos;
      ++digit_pos;
    }
    if (p < raw.size()) {
      ++p;
      bool neg = false;
      if (raw[p] == '+' || raw[p] == '-') neg = raw[p++] == '-';
      for (; p < raw.size(); ++p) {
        // The exponent stops growing once it reaches 100000000, so it stays below 10^9 and cannot
        // overflow even a 32-bit long.
        if (exp10 < 100000000) exp10 = exp10 * 10 + (raw[p] - '0');
      }
      if (neg) exp10 = -exp10;
    }
    // Power of ten of the first significant digit. 1e400 gives 400 + 1 - 0 - 1 = 400, an overflow;
    // 0.001e-400 gives -400 + 1 - 3 - 1 = -403, an underflow.
    const long lead = exp10 + int_digits - first_sig - 1;
    if (first_sig >= 0 && lead >= 0) return error(kNumberOutOfRange);
    // An underflow is accepted as zero and keeps its sign, so -1e-400 reads as -0.0.
    value = positive ? 0.0 : -0.0;
  } else if (r.ec != std::errc() || !std::isfinite(value)) {
    return error(kNumberOutOfRange);
  }
  return Json::parsed_number(Json::Kind::kF64, 0, 0, value, raw);
}

// Skips whitespace before the value but not after it, so a caller that expects a whole document
// must still call end(). Arrays and objects recurse, with enter() bounding the depth.
Result<Json> JsonTextReader::parse_value() {
  const auto peek = parse_whitespace();
  if (!peek) return peek_error(kEofValue);
  switch (*peek) {
    case 'n':
      eat();
      if (auto s = parse_ident("ull"); !s.ok()) return Err{s.error()};
      return Json();
    case 't':
      eat();
      if (auto s = parse_ident("rue"); !s.ok()) return Err{s.error()};
      return Json::boolean(true);
    case 'f':
      eat();
      if (auto s = parse_ident("alse"); !s.ok()) return Err{s.error()};
      return Json::boolean(false);
    case '-':
      eat();
      return parse_number(false);
    case '"': {
      eat();
      auto s = parse_str();
      if (!s.ok()) return Err{s.error()};
      return Json::string(std::move(s).value());
    }
    case '[': {
      if (auto s = enter(); !s.ok()) return Err{s.error()};
      eat();
      std::vector<Json> items;
      bool first = true;
      for (;;) {
        auto more = has_next_element(first);
        if (!more.ok()) return Err{more.error()};
        if (!*more) break;
        auto item = parse_value();
        if (!item.ok()) return item;
        items.push_back(std::move(item).value());
      }
      // The loop ended with the closing bracket peeked at but not consumed; end_seq consumes it.
      leave();
      if (auto s = end_seq(); !s.ok()) return Err{s.error()};
      return Json::array(std::move(items));
    }
    case '{': {
      if (auto s = enter(); !s.ok()) return Err{s.error()};
      eat();
      std::vector<Json::Member> members;
      bool first = true;
      for (;;) {
        auto key = next_key(first);
        if (!key.ok()) return Err{key.error()};
        if (!*key) break;
        if (auto s = parse_object_colon(); !s.ok()) return Err{s.error()};
        auto value = parse_value();
        if (!value.ok()) return value;
        // Appended without looking for an earlier member of the same name, which keeps duplicates
        // and document order.
        members.emplace_back(std::move(**key), std::move(value).value());
      }
      leave();
      if (auto s = end_map(); !s.ok()) return Err{s.error()};
      return Json::object(std::move(members));
    }
    default:
      // The digit stays unconsumed because parse_number reads its first digit itself; the minus
      // sign above is consumed first.
      if (is_digit(*peek)) return parse_number(true);
      return peek_error(kExpectedValue);
  }
}

// Expects whitespace to be skipped already. Containers are named from their opening bracket
// without being read, while a scalar is parsed so that the message can show its value, such as
// integer `5`. A malformed scalar reports its own syntax error instead of a type error.
Err JsonTextReader::peek_invalid_type(std::string_view expected) {
  if (index_ >= text_.size()) return peek_error(kExpectedValue);
  const char c = text_[index_];
  if (c == '[') return located(invalid_type("sequence", expected));
  if (c == '{') return located(invalid_type("map", expected));
  auto scalar = parse_value();
  if (!scalar.ok()) return Err{scalar.error()};
  return located(invalid_type(describe(*scalar), expected));
}

// Returns false at the closing bracket and leaves it unconsumed. The caller starts first as true
// and passes the same variable each time. After a comma another element must follow, so "[1,]" is
// a trailing comma; in "[,1]" the comma is left in place for the element's reader to refuse.
Result<bool> JsonTextReader::has_next_element(bool& first) {
  const auto peek = parse_whitespace();
  if (!peek) return peek_error(kEofList);
  if (*peek == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (*peek == ',') {
    eat();
    const auto next = parse_whitespace();
    if (!next) return peek_error(kEofValue);
    if (*next == ']') return peek_error(kTrailingComma);
    return true;
  }
  return peek_error(kExpectedListCommaOrEnd);
}

// Returns no key at the closing brace, which stays unconsumed; otherwise the cursor ends just
// after the key's closing quote, ready for parse_object_colon. A comma before the first key is not
// skipped, so "{,}" fails with "key must be a string".
Result<std::optional<std::string>> JsonTextReader::next_key(bool& first) {
  auto peek = parse_whitespace();
  if (!peek) return peek_error(kEofObject);
  if (*peek == '}') return std::optional<std::string>();
  if (*peek == ',' && !first) {
    eat();
    peek = parse_whitespace();
  } else if (first) {
    first = false;
  } else {
    return peek_error(kExpectedObjectCommaOrEnd);
  }
  if (!peek) return peek_error(kEofValue);
  if (*peek == '"') {
    eat();
    auto key = parse_str();
    if (!key.ok()) return Err{key.error()};
    return std::optional<std::string>(std::move(key).value());
  }
  // A closing brace can only be met here after a comma, since the check at the top returns for any
  // other.
  if (*peek == '}') return peek_error(kTrailingComma);
  return peek_error(kKeyMustBeString);
}

Status JsonTextReader::parse_object_colon() {
  const auto peek = parse_whitespace();
  if (!peek) return peek_error(kEofObject);
  if (*peek != ':') return peek_error(kExpectedColon);
  eat();
  return {};
}

// Also catches surplus elements when read_text_record has filled its last field: with two fields,
// a third element leaves a comma here and gives "trailing characters", while a comma directly
// before the bracket gives "trailing comma".
Status JsonTextReader::end_seq() {
  const auto peek = parse_whitespace();
  if (!peek) return peek_error(kEofList);
  if (*peek == ']') {
    eat();
    return {};
  }
  if (*peek == ',') {
    eat();
    const auto next = parse_whitespace();
    if (next && *next == ']') return peek_error(kTrailingComma);
  }
  return peek_error(kTrailingCharacters);
}

Status JsonTextReader::end_map() {
  const auto peek = parse_whitespace();
  if (!peek) return peek_error(kEofObject);
  if (*peek == '}') {
    eat();
    return {};
  }
  if (*peek == ',') return peek_error(kTrailingComma);
  return peek_error(kTrailingCharacters);
}

// Moves past the closing bracket if it comes next, so the cursor stands after the container when
// the caller builds its error. With anything else next, only whitespace is skipped.
void JsonTextReader::skip_close(char close) {
  const auto peek = parse_whitespace();
  if (peek && *peek == close) eat();
}

Status JsonTextReader::end() {
  if (parse_whitespace()) return peek_error(kTrailingCharacters);
  return {};
}

Result<std::string> JsonTextReader::read_string() {
  const auto peek = parse_whitespace();
  if (!peek) return peek_error(kEofValue);
  if (*peek != '"') return peek_invalid_type("a string");
  eat();
  return parse_str();
}

// A leading n commits to null, so "nope" fails with "expected ident" and not with a type error.
// The end of the text falls through to read_string, which reports it.
Result<std::optional<std::string>> JsonTextReader::read_optional_string() {
  const auto peek = parse_whitespace();
  if (peek && *peek == 'n') {
    eat();
    if (auto s = parse_ident("ull"); !s.ok()) return Err{s.error()};
    return std::optional<std::string>();
  }
  auto s = read_string();
  if (!s.ok()) return Err{s.error()};
  return std::optional<std::string>(std::move(s).value());
}

// The returned function holds a reference, so target must outlive it. A failed read leaves target
// unchanged.
std::function<Status(JsonTextReader&)> text_into(std::string& target) {
  return [&target](JsonTextReader& r) -> Status {
    auto s = r.read_string();
    if (!s.ok()) return Err{s.error()};
    target = std::move(s).value();
    return {};
  };
}

// Null resets target to empty; as in the overload above, target must outlive the returned
// function.
std::function<Status(JsonTextReader&)> text_into(std::optional<std::string>& target) {
  return [&target](JsonTextReader& r) -> Status {
    auto s = r.read_optional_string();
    if (!s.ok()) return Err{s.error()};
    target = std::move(s).value();
    return {};
  };
}

// Fields are stored as they are met, so a failure can leave earlier ones already written. The
// array form needs an element for every field and ignores required; an object may omit optional
// fields, whose readers then never run.
Status read_text_record(JsonTextReader& r, std::string_view name,
                        std::span<const TextField> fields) {
  const auto peek = r.parse_whitespace();
  if (!peek) return r.peek_error(kEofValue);
  if (*peek == '[') {
    if (auto s = r.enter(); !s.ok()) return s;
    r.eat();
    bool first = true;
    for (size_t i = 0; i < fields.size(); ++i) {
      auto more = r.has_next_element(first);
      if (!more.ok()) return Err{more.error()};
      if (!*more) {
        r.skip_close(']');
        // Here i is the number of elements already read: one element for a two-field record
        // reports length 1 against the expected 2.
        return r.located(invalid_length(i, struct_with_elements("struct " + std::string(name), fields.size())));
      }
      if (auto s = fields[i].read(r); !s.ok()) return s;
    }
    r.leave();
    return r.end_seq();
  }
  if (*peek == '{') {
    if (auto s = r.enter(); !s.ok()) return s;
    r.eat();
    std::vector<bool> seen(fields.size(), false);
    bool first = true;
    for (;;) {
      auto key = r.next_key(first);
      if (!key.ok()) return Err{key.error()};
      if (!*key) break;
      // An index equal to fields.size() marks an unknown key.
      size_t idx = fields.size();
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key == **key) {
          idx = i;
          break;
        }
      }
      // Refused as soon as the key is read, before its colon and value. Unknown keys have no entry
      // in seen, so they may repeat.
      if (idx < fields.size() && seen[idx]) {
        r.skip_close('}');
        return r.located(duplicate_field(fields[idx].key));
      }
      if (auto s = r.parse_object_colon(); !s.ok()) return s;
      if (idx == fields.size()) {
        // The value of an unknown key is parsed and dropped: this moves the cursor past it, and
        // its syntax and depth errors still fail the record.
        auto skipped = r.parse_value();
        if (!skipped.ok()) return Err{skipped.error()};
        continue;
      }
      if (auto s = fields[idx].read(r); !s.ok()) return s;
      seen[idx] = true;
    }
    // Runs only after the whole object has been read, so a duplicate or malformed member is
    // reported ahead of a missing one. The first gap in declared order is named.
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) {
        r.skip_close('}');
        return r.located(missing_field(fields[i].key));
      }
    }
    r.leave();
    return r.end_map();
  }
  return r.peek_invalid_type("struct " + std::string(name));
}

}  // namespace vr::messages
