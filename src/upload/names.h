#pragma once
// The file names of one session's recordings (compared byte for byte; digits are
// ASCII '0' to '9').
#include <string_view>

namespace vr::upload {

// In the recordings folder: "{sid}-mic.webm" or "{sid}-mic-{digits}.webm".
bool matches_mic_artifact_name(std::string_view name, std::string_view session_id);

// In the temporary folder: "{sid}-tab.webm" or "{sid}-{N}-tab.webm", N a decimal
// number from 1 to 2^64-1 (leading zeros allowed).
bool matches_tab_artifact_name(std::string_view name, std::string_view session_id);

}  // namespace vr::upload
