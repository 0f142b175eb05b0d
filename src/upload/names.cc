/*
 * Ties a file name to one session by taking the session id off the front as literal text and
 * comparing the remainder with a fixed tail, with or without a number.
 */
#include "upload/names.h"

#include <cstdint>

namespace vr::upload {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool matches_mic_artifact_name(std::string_view name, std::string_view session_id) {
  if (name.substr(0, session_id.size()) != session_id) return false;
  std::string_view rest = name.substr(session_id.size());
  constexpr std::string_view kMic = "-mic";
  constexpr std::string_view kExt = ".webm";
  if (rest.substr(0, kMic.size()) != kMic) return false;
  rest.remove_prefix(kMic.size());
  if (rest == kExt) return true;
  // The size test runs first, so rest[0] exists and the lengths can't wrap. For "-12.webm" the
  // size is 8 and the digits are substr(1, 8 - 1 - 5), "12".
  if (rest.size() <= kExt.size() || rest[0] != '-' || rest.substr(rest.size() - kExt.size()) != kExt) return false;
  return all_digits(rest.substr(1, rest.size() - 1 - kExt.size()));
}

bool matches_tab_artifact_name(std::string_view name, std::string_view session_id) {
  if (name.substr(0, session_id.size()) != session_id) return false;
  std::string_view rest = name.substr(session_id.size());
  constexpr std::string_view kTail = "-tab.webm";
  if (rest == kTail) return true;
  if (rest.size() <= kTail.size() || rest[0] != '-' || rest.substr(rest.size() - kTail.size()) != kTail) return false;
  std::string_view number = rest.substr(1, rest.size() - 1 - kTail.size());
  if (!all_digits(number)) return false;
  uint64_t value = 0;
  for (char c : number) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently and let an
    // oversized number pass.
    if (value > (UINT64_MAX - d) / 10) return false;
    value = value * 10 + d;
  }
  return value > 0;
}

}  // namespace vr::upload
