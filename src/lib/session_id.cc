/*
 * Checks a session id one character at a time, decoding the UTF-8 with ICU and stopping at the
 * first character that is not allowed.
 */
#include "lib/session_id.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace vr::lib {

namespace {

bool allowed(UChar32 c) {
  if (c == '-' || c == '_') return true;
  if (c < 0) return false;  // ill-formed UTF-8
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(c)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

}  // namespace

Status validate_session_id(std::string_view session_id) {
  // Tested first because the loop below would accept an empty id: ok starts true and no character
  // would clear it.
  if (session_id.empty()) return err("session_id must not be empty");
  const auto* s = reinterpret_cast<const uint8_t*>(session_id.data());
  const size_t size = session_id.size();
  bool ok = true;
  for (size_t pos = 0; ok && pos < size;) {
    // Decode one character from a window of at most 4 bytes, so any length works.
    int32_t i = 0;
    const int32_t window = static_cast<int32_t>(std::min<size_t>(4, size - pos));
    UChar32 c;
    // U8_NEXT moves i past at least one byte, so the loop ends; a malformed or cut-off sequence
    // gives a negative c, which allowed() refuses.
    U8_NEXT(s + pos, i, window, c);
    pos += static_cast<size_t>(i);
    ok = allowed(c);
  }
  if (ok) return {};
  return err("session_id contains invalid characters: '" + std::string(session_id) +
             "'. Only alphanumeric, hyphens, and underscores allowed.");
}

}  // namespace vr::lib
