/*
 * Turns parsed command arguments into typed values: a table pairs each record key with its target,
 * and a reader's refusal text is passed on unchanged.
 */
#include "messages/args.h"

#include <array>

namespace vr::messages {

namespace {

// Kept in the order of PillEdge: to_string indexes it by the enum value, and the reader casts the
// index it finds back to the enum.
constexpr std::array<std::string_view, 2> kEdges = {"left", "right"};

}  // namespace

std::string_view to_string(PillEdge edge) { return kEdges[static_cast<size_t>(edge)]; }

Result<StopCaptureArgs> JsonRead<StopCaptureArgs>::read(const Json& v) {
  StopCaptureArgs out;
  const ValueField fields[] = {
      {"captureRequestId", true, read_into(out.capture_request_id)},
      {"epoch", false, read_into(out.epoch)},
  };
  if (auto s = read_record(v, "StopCaptureArgs", fields); !s.ok()) return Err{s.error()};
  return out;
}

Result<SuccessorCleanupArgs> JsonRead<SuccessorCleanupArgs>::read(const Json& v) {
  SuccessorCleanupArgs out;
  // The order here is also the element order of the array form.
  const ValueField fields[] = {
      {"captureRequestId", true, read_into(out.capture_request_id)},
      {"sessionId", true, read_into(out.session_id)},
      {"epoch", true, read_into(out.epoch)},
  };
  if (auto s = read_record(v, "SuccessorCleanupArgs", fields); !s.ok()) return Err{s.error()};
  return out;
}

Result<PillEdge> JsonRead<PillEdge>::read(const Json& v) {
  auto index = read_unit_enum(v, kEdges, UnitPayload::kNull);
  if (!index.ok()) return Err{index.error()};
  return static_cast<PillEdge>(*index);
}

}  // namespace vr::messages
