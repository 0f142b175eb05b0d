#pragma once
// A streaming reader over JSON text. parse_json builds values with it; the readers of
// the sign-in bodies use it directly so that an error names the line and column where
// reading stopped.
//
// Position rules: `error` names the last byte consumed, `peek_error` the byte about to
// be read; columns count bytes from the start of the line, and a position right after a
// line feed is column 0 of the next line.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "messages/json.h"
#include "platform/result.h"

namespace vr::messages {

class JsonTextReader {
 public:
  static constexpr int kRecursionLimit = 128;

  explicit JsonTextReader(std::string_view text) : text_(text) {}

  // Skips blanks, tabs, line feeds and carriage returns; the next byte, if any.
  std::optional<char> parse_whitespace();
  void eat() { ++index_; }
  size_t index() const { return index_; }

  // `message` followed by " at line {} column {}".
  Err error(std::string_view message) const;       // at the last consumed byte
  Err peek_error(std::string_view message) const;  // at the next byte
  // Positions a message that was made without one (a type's own refusal).
  Err located(const Err& e) const { return error(e.text); }

  // Nesting guard, called before consuming '[' or '{'.
  Status enter();
  void leave() { ++remaining_depth_; }

  // After the opening quote.
  Result<std::string> parse_str();
  // At the first digit (positive) or after the '-' (negative).
  Result<Json> parse_number(bool positive);
  // The rest of null/true/false after its first letter was consumed.
  Status parse_ident(std::string_view rest);
  // One whole value of any kind.
  Result<Json> parse_value();

  // The refusal of the next value as not being `expected`; scalars are consumed to
  // describe them, containers are not.
  Err peek_invalid_type(std::string_view expected);

  // Array and object steps; `first` is the caller's state, true before the first item.
  Result<bool> has_next_element(bool& first);
  Result<std::optional<std::string>> next_key(bool& first);
  Status parse_object_colon();
  Status end_seq();
  Status end_map();
  // After a type's own refusal inside a container: the closing bracket is consumed when
  // it comes next, so that the refusal is placed after it.
  void skip_close(char close);
  // Only whitespace may follow the document.
  Status end();

  // Typed values.
  Result<std::string> read_string();                    // expects "a string"
  Result<std::optional<std::string>> read_optional_string();  // null reads as none

 private:
  struct Position {
    size_t line;
    size_t column;
  };
  Position position_of(size_t index) const;
  Err at(size_t index, std::string_view message) const;
  Status parse_escape(std::string& out);
  Result<uint16_t> decode_hex_escape();

  std::string_view text_;
  size_t index_ = 0;
  int remaining_depth_ = kRecursionLimit;
};

// One member of a record read from text.
struct TextField {
  std::string_view key;
  bool required;
  std::function<Status(JsonTextReader&)> read;
};

// TextField readers that store a string or an optional string (null reads as none).
std::function<Status(JsonTextReader&)> text_into(std::string& target);
std::function<Status(JsonTextReader&)> text_into(std::optional<std::string>& target);

// Reads a record named `name` (e.g. "AuthUser") from an object (members matched
// exactly, unknown ones skipped, duplicates refused, required ones checked in declared
// order) or from an array of all its members in declared order.
Status read_text_record(JsonTextReader& r, std::string_view name,
                        std::span<const TextField> fields);

}  // namespace vr::messages
