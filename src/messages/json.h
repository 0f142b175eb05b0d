#pragma once
// The wire layer of every message the native side writes or reads: a compact JSON
// writer with fixed key order and shortest float forms, a parsed JSON value that keeps
// document order, duplicate keys and the raw text of numbers, and the reader's error
// texts ("invalid type: ..., expected ...", "missing field `...`", ...).
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace vr::messages {

// ---------------------------------------------------------------------------------
// Number and string forms.

// Shortest text that reads back as the same double; whole numbers keep ".0"
// (120.0), very large or small magnitudes use an exponent (1e300, 1e-7).
// The value must be finite.
void append_f64(std::string& out, double value);
std::string format_f64(double value);
// The same for a 32-bit float, shortest in 32 bits (0.1f is "0.1").
void append_f32(std::string& out, float value);
std::string format_f32(float value);
void append_u64(std::string& out, uint64_t value);
void append_i64(std::string& out, int64_t value);
// A JSON string literal with the standard escapes; other bytes are copied as they are.
void append_json_string(std::string& out, std::string_view text);

// ---------------------------------------------------------------------------------
// Writer.

// Appends compact JSON to a caller's buffer. Commas are placed automatically: call
// key() before each member value, and the value functions for array elements.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);

  JsonWriter& null();
  JsonWriter& boolean(bool v);
  JsonWriter& u64(uint64_t v);
  JsonWriter& i64(int64_t v);
  // Non-finite values are written as null.
  JsonWriter& f64(double v);
  JsonWriter& f32(float v);
  JsonWriter& string(std::string_view v);
  // Already written JSON text, inserted as one value.
  JsonWriter& raw(std::string_view json);

  // Absent values are written as null.
  JsonWriter& opt_string(const std::optional<std::string>& v);
  JsonWriter& opt_u64(const std::optional<uint64_t>& v);
  JsonWriter& opt_f64(const std::optional<double>& v);
  JsonWriter& opt_bool(const std::optional<bool>& v);

  std::string& buffer() { return out_; }

 private:
  void separate();
  std::string& out_;
  bool need_comma_ = false;
};

// Plain values: a command that answers a string, a boolean or nothing.
inline void write_json(JsonWriter& w, const std::string& v) { w.string(v); }
inline void write_json(JsonWriter& w, std::string_view v) { w.string(v); }
inline void write_json(JsonWriter& w, const char* v) { w.string(v); }
template <class B>
  requires std::same_as<B, bool>
void write_json(JsonWriter& w, B v) {
  w.boolean(v);
}
inline void write_json(JsonWriter& w, std::nullptr_t) { w.null(); }

// An absent value is written as null.
template <class T>
void write_json(JsonWriter& w, const std::optional<T>& v) {
  if (v) {
    write_json(w, *v);
  } else {
    w.null();
  }
}

// A JSON array of values, each written by its own type's writer ([] when empty).
template <class T>
void write_json(JsonWriter& w, const std::vector<T>& items) {
  w.begin_array();
  for (const T& item : items) write_json(w, item);
  w.end_array();
}

// Every message type has `void write_json(JsonWriter&, const T&)`; to_json runs it on
// a fresh buffer that starts with room for 128 bytes.
template <class T>
std::string to_json(const T& value) {
  std::string out;
  out.reserve(128);
  JsonWriter w(out);
  write_json(w, value);
  return out;
}

// ---------------------------------------------------------------------------------
// Parsed JSON value.

class Json {
 public:
  enum class Kind { kNull, kBool, kU64, kI64, kF64, kString, kArray, kObject };
  using Member = std::pair<std::string, Json>;

  Json() = default;
  static Json null_value() { return Json(); }
  static Json boolean(bool v);
  static Json u64(uint64_t v);
  static Json i64(int64_t v);  // a negative value; non-negative ones are stored as u64
  static Json f64(double v);
  // A number from its JSON text, kept as written (kind decided as the reader does).
  static Json number_text(std::string_view raw);
  static Json string(std::string v);
  // A number as the text reader found it: its kind, value and source text.
  static Json parsed_number(Kind kind, uint64_t u, int64_t i, double f, std::string_view raw);
  static Json array(std::vector<Json> items = {});
  static Json object(std::vector<Member> members = {});

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_number() const { return kind_ == Kind::kU64 || kind_ == Kind::kI64 || kind_ == Kind::kF64; }
  bool is_u64() const { return kind_ == Kind::kU64; }
  bool is_i64() const { return kind_ == Kind::kI64; }
  bool is_f64() const { return kind_ == Kind::kF64; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_object() const { return kind_ == Kind::kObject; }

  bool as_bool() const { return b_; }
  uint64_t as_u64() const { return u_; }
  int64_t as_i64() const { return i_; }
  // Any number as a double.
  double as_f64() const;
  const std::string& as_string() const { return text_; }
  // The number as written in the source text ("1.0", "-0", "1e3"); for numbers made
  // in code, the form the writer gives them.
  const std::string& raw_number() const { return text_; }
  const std::vector<Json>& items() const { return items_; }
  std::vector<Json>& items() { return items_; }
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }

  // First member with this key (exact match), or nullptr. Also nullptr for non-objects.
  const Json* find(std::string_view key) const;

  bool operator==(const Json& other) const;

 private:
  Kind kind_ = Kind::kNull;
  bool b_ = false;
  uint64_t u_ = 0;
  int64_t i_ = 0;
  double f_ = 0.0;
  std::string text_;  // string value, or number text
  std::vector<Json> items_;
  std::vector<Member> members_;
};

void write_json(JsonWriter& w, const Json& value);

// Parses one JSON document (whitespace around it allowed). Objects keep their members
// in document order, duplicates included; nesting deeper than 127 containers fails with
// "recursion limit exceeded". Errors carry " at line {} column {}".
Result<Json> parse_json(std::string_view text);

// ---------------------------------------------------------------------------------
// Reader error texts.

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
// "sequence", "map".
std::string describe(const Json& value);
std::string describe_string(std::string_view s);
std::string describe_float(double v);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(const std::vector<std::string_view>& names);

Err invalid_type(std::string_view found, std::string_view expected);
Err invalid_value(std::string_view found, std::string_view expected);
Err invalid_length(size_t len, std::string_view expected);
Err missing_field(std::string_view name);
Err duplicate_field(std::string_view name);
Err unknown_variant(std::string_view name, const std::vector<std::string_view>& expected);

// ---------------------------------------------------------------------------------
// Reading typed values from a parsed JSON value.
//
// JsonRead<T>::read(const Json&) -> Result<T> is provided for the scalar kinds here and
// by each message type's header for its own types.

template <class T>
struct JsonRead;

template <>
struct JsonRead<std::string> {
  static Result<std::string> read(const Json& v);  // expects "a string"
};
template <>
struct JsonRead<uint64_t> {
  static Result<uint64_t> read(const Json& v);  // expects "u64"
};
template <>
struct JsonRead<double> {
  static Result<double> read(const Json& v);  // any number; expects "f64"
};
template <>
struct JsonRead<bool> {
  static Result<bool> read(const Json& v);  // expects "a boolean"
};
template <>
struct JsonRead<Json> {
  static Result<Json> read(const Json& v) { return v; }
};
template <class T>
struct JsonRead<std::vector<T>> {
  static Result<std::vector<T>> read(const Json& v) {
    if (!v.is_array()) return invalid_type(describe(v), "a sequence");
    std::vector<T> out;
    out.reserve(v.items().size());
    for (const Json& item : v.items()) {
      auto r = JsonRead<T>::read(item);
      if (!r.ok()) return Err{r.error()};
      out.push_back(std::move(r).value());
    }
    return out;
  }
};
template <class T>
struct JsonRead<std::optional<T>> {
  // null reads as none.
  static Result<std::optional<T>> read(const Json& v) {
    if (v.is_null()) return std::optional<T>();
    auto r = JsonRead<T>::read(v);
    if (!r.ok()) return Err{r.error()};
    return std::optional<T>(std::move(r).value());
  }
};

// One member of a record read from a parsed value: its key, whether it must be there,
// and how its value is read (the function stores it).
struct ValueField {
  std::string_view key;
  bool required;
  std::function<Status(const Json&)> read;
};

// Reads a record named `name` (e.g. "StopCaptureArgs") from an object or from an array
// holding all its members in declared order. Object: members are visited in order,
// unknown keys skipped unread, a member met twice is refused, then the first missing
// required member in declared order is named. Array: each element is read in turn; too
// few fail with "struct {name} with {n} elements", too many with "fewer elements in
// array". Other values: "invalid type: ..., expected struct {name}".
Status read_record(const Json& v, std::string_view name, std::span<const ValueField> fields);
// The object part of read_record over a chosen list of members.
Status read_fields_from_members(std::span<const Json::Member* const> members,
                                std::span<const ValueField> fields);
// The array part of read_record over consecutive elements; `too_few` is the expected
// text when the elements run out. Surplus elements are left to the caller.
Status read_fields_from_items(std::span<const Json> items, std::span<const ValueField> fields,
                              std::string_view too_few);
// "struct X with 2 elements" / "... with 1 element".
std::string struct_with_elements(std::string_view prefix, size_t count);

// A unit enumeration given as a name or as an object with exactly one member whose key
// is the name. The member's value must be null (kNull, else "expected unit variant") or
// null or an empty object (kNullOrEmptyObject, else "expected unit"). Gives the index
// of the name in `names`.
enum class UnitPayload { kNull, kNullOrEmptyObject };
Result<size_t> read_unit_enum(const Json& v, std::span<const std::string_view> names,
                              UnitPayload payload);

template <class T>
Result<T> from_value(const Json& v) {
  return JsonRead<T>::read(v);
}

// A ValueField reader that stores the reading of T into `target`.
template <class T>
std::function<Status(const Json&)> read_into(T& target) {
  return [&target](const Json& v) -> Status {
    auto r = JsonRead<T>::read(v);
    if (!r.ok()) return Err{r.error()};
    target = std::move(r).value();
    return {};
  };
}

// Reads a value of T from JSON text. Types with a text reader of their own (the sign-in
// bodies) report positions; the others are parsed first and then read from the value.
template <class T>
Result<T> from_json(std::string_view text) {
  if constexpr (requires { JsonRead<T>::read_text(text); }) {
    return JsonRead<T>::read_text(text);
  } else {
    auto parsed = parse_json(text);
    if (!parsed.ok()) return Err{parsed.error()};
    return JsonRead<T>::read(*parsed);
  }
}

}  // namespace vr::messages
