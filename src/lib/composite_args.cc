// Readers of the composite argument kinds: each message type's own reader.
#include "lib/dispatcher.h"
#include "messages/args.h"
#include "messages/diagnostic_event.h"

namespace vr::lib {

namespace {

// The value is stored under exactly the type T, and std::any_cast matches exact types only, so a
// body must ask Args for this same T. Error text passes through unchanged.
template <class T>
Result<std::any> read_any(const Json& v) {
  auto r = messages::from_value<T>(v);
  if (!r.ok()) return Err{r.error()};
  return std::any(std::move(r).value());
}

}  // namespace

CompositeReader composite_reader(ArgKind kind) {
  switch (kind) {
    case ArgKind::kStopCaptureArgs: return &read_any<messages::StopCaptureArgs>;
    case ArgKind::kSuccessorCleanupArgs: return &read_any<messages::SuccessorCleanupArgs>;
    // Reads a plain PillEdge, since read_args() settles a missing or null optional before calling
    // any reader.
    case ArgKind::kOptPillEdge: return &read_any<messages::PillEdge>;
    case ArgKind::kDiagnosticEvent: return &read_any<messages::FrontendSystemAudioDiagnosticEvent>;
    default: fatal("not a composite argument kind");
  }
}

}  // namespace vr::lib
