/*
 * Connects three commands to one supervisor, turning their arguments into calls and the results
 * into JSON. The handlers share ownership of the supervisor but hold only a pointer to the event
 * emitter, which must therefore outlive them and the armings made through them.
 */
#include "session_limit/commands.h"

#include "messages/json.h"

namespace vr::session_limit {

void register_session_limit_commands(lib::Dispatcher& d, std::shared_ptr<SessionLimitSupervisor> supervisor,
                                     ipc::EventEmitter& events) {
  d.set_inline("arm_session_limit", [supervisor, events = &events](const lib::Invocation& inv) -> lib::Answer {
    auto state = supervisor->arm(inv.args.string("sessionId"), emit_session_limit_event(*events));
    if (!state.ok()) return err(state.error());
    return messages::to_json(*state);
  });
  d.set_inline("disarm_session_limit", [supervisor](const lib::Invocation& inv) -> lib::Answer {
    return messages::to_json(supervisor->disarm(inv.args.string("sessionId"), inv.args.u64("generation")));
  });
  d.set_inline("get_session_limit_state", [supervisor](const lib::Invocation& inv) -> lib::Answer {
    return messages::to_json(supervisor->state(inv.args.string("sessionId"), inv.args.u64("generation")));
  });
}

}  // namespace vr::session_limit
