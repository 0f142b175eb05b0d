#pragma once
// The composite arguments of front-end commands: `args` of stop_capture and of
// reconcile_successor_cleanup, and `edge` of set_pill_backplate. Each is read from the
// argument's parsed JSON value with from_value<T>(); a refusal is the reader's text,
// which the dispatcher puts into its argument error.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "messages/json.h"

namespace vr::messages {

// Object {"captureRequestId": string, "epoch": u64 or null (may be missing)} or the
// array [captureRequestId, epoch] with both elements present.
struct StopCaptureArgs {
  std::string capture_request_id;
  std::optional<uint64_t> epoch;
  bool operator==(const StopCaptureArgs&) const = default;
};

// Object {"captureRequestId", "sessionId", "epoch"}, all required (epoch may not be
// null), or the array of the three values.
struct SuccessorCleanupArgs {
  std::string capture_request_id;
  std::string session_id;
  uint64_t epoch = 0;
  bool operator==(const SuccessorCleanupArgs&) const = default;
};

// "left" or "right", or {"left": null} / {"right": null}.
enum class PillEdge { kLeft, kRight };
std::string_view to_string(PillEdge edge);

template <>
struct JsonRead<StopCaptureArgs> {
  static Result<StopCaptureArgs> read(const Json& v);
};
template <>
struct JsonRead<SuccessorCleanupArgs> {
  static Result<SuccessorCleanupArgs> read(const Json& v);
};
template <>
struct JsonRead<PillEdge> {
  static Result<PillEdge> read(const Json& v);
};

}  // namespace vr::messages
