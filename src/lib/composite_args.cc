// Readers of the composite argument kinds.
#include "lib/dispatcher.h"

namespace vr::lib {

namespace {
Result<std::any> pending(const Json&) { return err("composite argument readers are not in this build yet"); }
}  // namespace

CompositeReader composite_reader(ArgKind) { return &pending; }

}  // namespace vr::lib
