/*
 * Holds the JSON layer the message types are built on: number and string text, a streaming writer,
 * the Json value tree and the readers that turn it into typed fields. parse_json builds a tree,
 * the JsonRead specialisations, read_record and read_unit_enum pick it apart, and the first
 * failure travels back as a finished error text. In the other direction write_json walks a tree
 * into JsonWriter, copying the text that numbers carry beside their value. The writer keeps one
 * comma flag and no nesting record, so its calls must come in document order.
 */
#include "messages/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "messages/json_text.h"
#include "platform/utf8.h"

namespace vr::messages {

// ---------------------------------------------------------------------------------
// Numbers.

namespace {

// Lays out the shortest digits of a float. `sci` is the shortest scientific text
// ("-1.234e+05"). Up to `max_int` integer digits are written in full, and numbers
// below one down to `min_exp` leading zeros after the point; beyond those an exponent
// is used.
void layout_float(std::string& out, const char* sci, const char* end, int max_int,
                  int min_kk) {
  const char* p = sci;
  // The sign goes out first, so negative zero ends as "-0.0".
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  // The shortest form of a double has at most 17 digits.
  char digits[32];
  int length = 0;
  // "-1.234e+05" leaves the digits 1234, length 4 and exp 5.
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[length++] = *p;
  }
  int exp = 0;
  if (p < end && *p == 'e') {
    ++p;
    bool neg = false;
    if (*p == '+' || *p == '-') neg = (*p++ == '-');
    for (; p < end; ++p) exp = exp * 10 + (*p - '0');
    if (neg) exp = -exp;
  }
  if (length == 1 && digits[0] == '0') {
    out.append("0.0");
    return;
  }
  // kk is where the point falls in the digits and k how many zeros are missing before it:
  // 1.234e+05 has kk 6 and k 2, giving "123400.0".
  const int kk = exp + 1;  // 10^(kk-1) <= |v| < 10^kk
  const int k = kk - length;
  // With max_int 16, 1e15 (kk 16) is written out as "1000000000000000.0", while 1e16 (kk 17) falls
  // through to "1e16".
  if (k >= 0 && kk <= max_int) {
    out.append(digits, length);
    out.append(static_cast<size_t>(k), '0');
    out.append(".0");
  } else if (kk > 0 && kk <= max_int) {
    out.append(digits, kk);
    out.push_back('.');
    out.append(digits + kk, length - kk);
  } else if (kk > min_kk && kk <= 0) {
    // 1.5e-03 has kk -2, so two zeros follow the point: "0.0015".
    out.append("0.");
    out.append(static_cast<size_t>(-kk), '0');
    out.append(digits, length);
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits + 1, length - 1);
    }
    out.push_back('e');
    // kk - 1 is exp again, now without plus sign or padding: "1.5e+20" becomes "1.5e20".
    append_i64(out, kk - 1);
  }
}

}  // namespace

// The value must be finite: to_chars writes "inf" or "nan" otherwise, and layout_float would take
// the letters for digits. With min_kk -5, 1e-5 (kk -4) gives "0.00001" and 1e-6 (kk -5) gives
// "1e-6".
void append_f64(std::string& out, double value) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  layout_float(out, buf, r.ptr, 16, -5);
}

std::string format_f64(double value) {
  std::string s;
  append_f64(s, value);
  return s;
}

// Formats the float itself; widened to double first, 0.1f would show as 0.10000000149011612. The
// limits differ from the double's: 1e13 already takes an exponent, and 1e-6 is still written as
// "0.000001".
void append_f32(std::string& out, float value) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  layout_float(out, buf, r.ptr, 13, -6);
}

std::string format_f32(float value) {
  std::string s;
  append_f32(s, value);
  return s;
}

void append_u64(std::string& out, uint64_t value) {
  // The longest results, 2^64 - 1 here and the lowest int64_t with its sign in append_i64, take 20
  // characters.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void append_i64(std::string& out, int64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

// Copies unescaped stretches in one go. `start` is the first byte not yet copied, so each escape
// first flushes the stretch before it and then moves `start` past itself: for a"b it appends a,
// then the escaped quote, then b after the loop.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // JSON text is UTF-8: bytes that are not (a service's body, a name from the
      // system) are written as U+FFFD, as a lossy reading of the text gives them. The
      // page's side refuses a whole message that is not UTF-8.
      const size_t len = utf8_sequence_length(text, i);
      if (len != 0) {
        // Stops on the sequence's last byte; the loop's ++i moves on. The bytes stay in the
        // pending stretch.
        i += len - 1;
        continue;
      }
      // Just this one byte is replaced, so a run of bad bytes gives one U+FFFD for each.
      out.append(text.data() + start, i - start);
      start = i + 1;
      out.append("\xEF\xBF\xBD");
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
  out.append(text.data() + start, text.size() - start);
  out.push_back('"');
}

// ---------------------------------------------------------------------------------
// Writer.

void JsonWriter::separate() {
  // The flag is set after each finished value and cleared after an opening bracket or a key.
  // Closing a container sets it whatever came before, which is why no stack of levels is needed.
  if (need_comma_) out_.push_back(',');
}

JsonWriter& JsonWriter::begin_object() {
  separate();
  out_.push_back('{');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  out_.push_back('}');
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  separate();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}

// Exactly one value must follow; the writer doesn't check this.
JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  append_json_string(out_, name);
  out_.push_back(':');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_.append("null");
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
  separate();
  out_.append(v ? "true" : "false");
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::u64(uint64_t v) {
  separate();
  append_u64(out_, v);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::i64(int64_t v) {
  separate();
  append_i64(out_, v);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::f64(double v) {
  // JSON has no NaN or infinity. This returns before separate(), as null() writes its own comma.
  if (!std::isfinite(v)) return null();
  separate();
  append_f64(out_, v);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::f32(float v) {
  if (!std::isfinite(v)) return null();
  separate();
  append_f32(out_, v);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view v) {
  separate();
  append_json_string(out_, v);
  need_comma_ = true;
  return *this;
}

// `json` must be one complete JSON value: it is neither checked nor escaped.
JsonWriter& JsonWriter::raw(std::string_view json) {
  separate();
  out_.append(json);
  need_comma_ = true;
  return *this;
}

// An absent value still writes null, as a key already written needs a value.
JsonWriter& JsonWriter::opt_string(const std::optional<std::string>& v) {
  return v ? string(*v) : null();
}
JsonWriter& JsonWriter::opt_u64(const std::optional<uint64_t>& v) { return v ? u64(*v) : null(); }
JsonWriter& JsonWriter::opt_f64(const std::optional<double>& v) { return v ? f64(*v) : null(); }
JsonWriter& JsonWriter::opt_bool(const std::optional<bool>& v) { return v ? boolean(*v) : null(); }

// ---------------------------------------------------------------------------------
// Json.

Json Json::boolean(bool v) {
  Json j;
  j.kind_ = Kind::kBool;
  j.b_ = v;
  return j;
}

Json Json::u64(uint64_t v) {
  Json j;
  j.kind_ = Kind::kU64;
  j.u_ = v;
  append_u64(j.text_, v);
  return j;
}

// Non-negative values become kU64, so equal integers compare equal whichever function made them,
// since operator== looks at the kind first.
Json Json::i64(int64_t v) {
  if (v >= 0) return u64(static_cast<uint64_t>(v));
  Json j;
  j.kind_ = Kind::kI64;
  j.i_ = v;
  append_i64(j.text_, v);
  return j;
}

Json Json::f64(double v) {
  Json j;
  j.kind_ = Kind::kF64;
  j.f_ = v;
  // Empty text marks a non-finite number, and write_json turns it into null.
  if (std::isfinite(v)) append_f64(j.text_, v);
  return j;
}

// Goes through JsonTextReader, as parse_json does. The minus sign is taken off first, since
// parse_number gets the sign as an argument. Text it refuses becomes NaN, hence null when written.
Json Json::number_text(std::string_view raw) {
  JsonTextReader r(raw);
  const bool positive = !raw.empty() && raw[0] != '-';
  if (!positive) r.eat();
  auto n = r.parse_number(positive);
  if (!n.ok()) return Json::f64(std::numeric_limits<double>::quiet_NaN());
  return std::move(n).value();
}

// `kind` says which of the three numbers counts. `raw` is copied and later written unchanged, so
// 1.50 isn't shortened to 1.5.
Json Json::parsed_number(Kind kind, uint64_t u, int64_t i, double f, std::string_view raw) {
  Json j;
  j.kind_ = kind;
  j.u_ = u;
  j.i_ = i;
  j.f_ = f;
  j.text_.assign(raw);
  return j;
}

Json Json::string(std::string v) {
  Json j;
  j.kind_ = Kind::kString;
  j.text_ = std::move(v);
  return j;
}

Json Json::array(std::vector<Json> items) {
  Json j;
  j.kind_ = Kind::kArray;
  j.items_ = std::move(items);
  return j;
}

// Keeps order and duplicate keys: find gives the first, the field readers refuse a repeated known
// key.
Json Json::object(std::vector<Member> members) {
  Json j;
  j.kind_ = Kind::kObject;
  j.members_ = std::move(members);
  return j;
}

// Integers above 2^53 may be rounded. A value that isn't a number gives 0.0, so check the kind
// first.
double Json::as_f64() const {
  switch (kind_) {
    case Kind::kU64: return static_cast<double>(u_);
    case Kind::kI64: return static_cast<double>(i_);
    case Kind::kF64: return f_;
    default: return 0.0;
  }
}

// nullptr means either no such key or not an object. The pointer is into this value's own members
// and lasts no longer than they do.
const Json* Json::find(std::string_view key) const {
  if (kind_ != Kind::kObject) return nullptr;
  for (const Member& m : members_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

// A number's text doesn't count, but its kind does: Json::u64(1) and Json::f64(1) differ. Members
// compare in order, so the same members in another order are unequal.
bool Json::operator==(const Json& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::kNull: return true;
    case Kind::kBool: return b_ == o.b_;
    case Kind::kU64: return u_ == o.u_;
    case Kind::kI64: return i_ == o.i_;
    // NaN matches NaN here, so a value stays equal to its copy.
    case Kind::kF64: return f_ == o.f_ || (std::isnan(f_) && std::isnan(o.f_));
    case Kind::kString: return text_ == o.text_;
    case Kind::kArray: return items_ == o.items_;
    case Kind::kObject: return members_ == o.members_;
  }
  return false;
}

void write_json(JsonWriter& w, const Json& v) {
  switch (v.kind()) {
    case Json::Kind::kNull: w.null(); break;
    case Json::Kind::kBool: w.boolean(v.as_bool()); break;
    case Json::Kind::kU64:
    case Json::Kind::kI64:
    case Json::Kind::kF64:
      if (v.raw_number().empty()) {
        w.null();  // a non-finite number made in code
      } else {
        w.raw(v.raw_number());
      }
      break;
    case Json::Kind::kString: w.string(v.as_string()); break;
    case Json::Kind::kArray:
      w.begin_array();
      for (const Json& item : v.items()) write_json(w, item);
      w.end_array();
      break;
    case Json::Kind::kObject:
      w.begin_object();
      for (const auto& [k, val] : v.members()) {
        w.key(k);
        write_json(w, val);
      }
      w.end_object();
      break;
  }
}

Result<Json> parse_json(std::string_view text) {
  JsonTextReader r(text);
  auto v = r.parse_value();
  if (!v.ok()) return v;
  // A value alone isn't enough: the reader must also accept what comes after it.
  if (auto s = r.end(); !s.ok()) return Err{s.error()};
  return v;
}

// ---------------------------------------------------------------------------------
// Error texts.

std::string describe_float(double v) {
  if (std::isnan(v)) return "floating point `NaN`";
  if (std::isinf(v)) return v > 0 ? "floating point `inf`" : "floating point `-inf`";
  std::string s = "floating point `";
  append_f64(s, v);
  s.push_back('`');
  return s;
}

std::string describe_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s = "string \"";
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': s.append("\\\""); continue;
      case '\\': s.append("\\\\"); continue;
      case '\n': s.append("\\n"); continue;
      case '\r': s.append("\\r"); continue;
      case '\t': s.append("\\t"); continue;
      case '\0': s.append("\\0"); continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      s.append("\\u{");
      if (c >= 0x10) s.push_back(kHex[c >> 4]);
      s.push_back(kHex[c & 0xf]);
      s.push_back('}');
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // C1 control characters (U+0080..U+009F).
      const unsigned char cp = static_cast<unsigned char>(text[i + 1]);
      s.append("\\u{");
      s.push_back(kHex[cp >> 4]);
      s.push_back(kHex[cp & 0xf]);
      s.push_back('}');
      ++i;
    } else {
      s.push_back(static_cast<char>(c));
    }
  }
  s.push_back('"');
  return s;
}

std::string describe(const Json& v) {
  switch (v.kind()) {
    case Json::Kind::kNull: return "null";
    case Json::Kind::kBool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Json::Kind::kU64: {
      std::string s = "integer `";
      append_u64(s, v.as_u64());
      s.push_back('`');
      return s;
    }
    case Json::Kind::kI64: {
      std::string s = "integer `";
      append_i64(s, v.as_i64());
      s.push_back('`');
      return s;
    }
    case Json::Kind::kF64: return describe_float(v.as_f64());
    case Json::Kind::kString: return describe_string(v.as_string());
    case Json::Kind::kArray: return "sequence";
    case Json::Kind::kObject: return "map";
  }
  return "map";
}

std::string one_of(const std::vector<std::string_view>& names) {
  std::string s;
  auto tick = [&](std::string_view n) {
    s.push_back('`');
    s.append(n);
    s.push_back('`');
  };
  if (names.size() == 1) {
    tick(names[0]);
  } else if (names.size() == 2) {
    tick(names[0]);
    s.append(" or ");
    tick(names[1]);
  } else {
    s.append("one of ");
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) s.append(", ");
      tick(names[i]);
    }
  }
  return s;
}

// For a value of the wrong kind; invalid_value is for the right kind with unacceptable content,
// such as -3 for a u64.
Err invalid_type(std::string_view found, std::string_view expected) {
  std::string s = "invalid type: ";
  s.append(found).append(", expected ").append(expected);
  return Err{std::move(s)};
}

Err invalid_value(std::string_view found, std::string_view expected) {
  std::string s = "invalid value: ";
  s.append(found).append(", expected ").append(expected);
  return Err{std::move(s)};
}

Err invalid_length(size_t len, std::string_view expected) {
  std::string s = "invalid length ";
  append_u64(s, len);
  s.append(", expected ").append(expected);
  return Err{std::move(s)};
}

Err missing_field(std::string_view name) {
  return Err{"missing field `" + std::string(name) + "`"};
}

Err duplicate_field(std::string_view name) {
  return Err{"duplicate field `" + std::string(name) + "`"};
}

Err unknown_variant(std::string_view name, const std::vector<std::string_view>& expected) {
  std::string s = "unknown variant `";
  s.append(name);
  if (expected.empty()) {
    s.append("`, there are no variants");
  } else {
    s.append("`, expected ").append(one_of(expected));
  }
  return Err{std::move(s)};
}

// ---------------------------------------------------------------------------------
// Scalar readers.

Result<std::string> JsonRead<std::string>::read(const Json& v) {
  if (!v.is_string()) return invalid_type(describe(v), "a string");
  return v.as_string();
}

// -3 is an invalid value, 1.0 an invalid type: a float isn't converted even when it is whole.
Result<uint64_t> JsonRead<uint64_t>::read(const Json& v) {
  if (v.is_u64()) return v.as_u64();
  if (v.is_i64()) return invalid_value(describe(v), "u64");
  return invalid_type(describe(v), "u64");
}

Result<double> JsonRead<double>::read(const Json& v) {
  if (v.is_number()) return v.as_f64();
  return invalid_type(describe(v), "f64");
}

Result<bool> JsonRead<bool>::read(const Json& v) {
  if (v.is_bool()) return v.as_bool();
  return invalid_type(describe(v), "a boolean");
}

// ---------------------------------------------------------------------------------
// Records and unit enumerations.

std::string struct_with_elements(std::string_view prefix, size_t count) {
  std::string s(prefix);
  s.append(" with ");
  append_u64(s, count);
  s.append(count == 1 ? " element" : " elements");
  return s;
}

// Fills fields from members in any order. Keys that match no field are ignored, while a known key
// given twice is an error. Fields read before a failure may already hold new values, so the caller
// has to drop the target.
Status read_fields_from_members(std::span<const Json::Member* const> members,
                                std::span<const ValueField> fields) {
  std::vector<bool> seen(fields.size(), false);
  for (const Json::Member* m : members) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != m->first) continue;
      if (seen[i]) return duplicate_field(fields[i].key);
      if (auto s = fields[i].read(m->second); !s.ok()) return s;
      seen[i] = true;
      break;
    }
  }
  // Runs in declaration order, so of several missing required fields the first declared is
  // reported.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) return missing_field(fields[i].key);
    if (!seen[i]) {
      // An optional member that is absent reads as null.
      if (auto s = fields[i].read(Json()); !s.ok()) return s;
    }
  }
  return {};
}

// Matches by position and ignores keys and the required flag. Surplus items are left to the
// caller, which words that error its own way.
Status read_fields_from_items(std::span<const Json> items, std::span<const ValueField> fields,
                              std::string_view too_few) {
  for (size_t i = 0; i < fields.size(); ++i) {
    // The first i without an item equals items.size(), so the actual length is reported.
    if (i >= items.size()) return invalid_length(i, too_few);
    if (auto s = fields[i].read(items[i]); !s.ok()) return s;
  }
  return {};
}

// Reads a struct from an object by key or an array by position. Nothing but the error texts
// depends on `name`.
Status read_record(const Json& v, std::string_view name, std::span<const ValueField> fields) {
  std::string struct_name = "struct ";
  struct_name.append(name);
  if (v.is_object()) {
    std::vector<const Json::Member*> members;
    members.reserve(v.members().size());
    for (const auto& m : v.members()) members.push_back(&m);
    return read_fields_from_members(members, fields);
  }
  if (v.is_array()) {
    const auto& items = v.items();
    if (auto s = read_fields_from_items(items, fields, struct_with_elements(struct_name, fields.size()));
        !s.ok()) {
      return s;
    }
    if (items.size() > fields.size()) return invalid_length(items.size(), "fewer elements in array");
    return {};
  }
  return invalid_type(describe(v), struct_name);
}

// Returns the position in `names`, which a caller can cast to its enumeration. Accepts "failed" or
// {"failed": null}, and {"failed": {}} just when `payload` allows the empty object.
Result<size_t> read_unit_enum(const Json& v, std::span<const std::string_view> names,
                              UnitPayload payload) {
  auto find = [&](std::string_view name) -> Result<size_t> {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return unknown_variant(name, std::vector<std::string_view>(names.begin(), names.end()));
  };
  if (v.is_string()) return find(v.as_string());
  if (v.is_object()) {
    if (v.members().size() != 1) return invalid_value("map", "map with a single key");
    const auto& [key, value] = v.members().front();
    // The name is checked before the payload, so an unknown name is the error reported when both
    // are wrong.
    auto index = find(key);
    if (!index.ok()) return index;
    if (value.is_null()) return index;
    if (payload == UnitPayload::kNullOrEmptyObject) {
      if (value.is_object() && value.members().empty()) return index;
      return invalid_type(describe(value), "unit");
    }
    return invalid_type(describe(value), "unit variant");
  }
  return invalid_type(describe(v), "string or map");
}

}  // namespace vr::messages
