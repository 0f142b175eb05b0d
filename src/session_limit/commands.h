#pragma once
// arm_session_limit, disarm_session_limit and get_session_limit_state.
#include <memory>

#include "lib/dispatcher.h"
#include "platform/ipc.h"
#include "session_limit/supervisor.h"

namespace vr::session_limit {

// Installs the three commands on `supervisor`; armings emit through `events`.
void register_session_limit_commands(lib::Dispatcher& dispatcher, std::shared_ptr<SessionLimitSupervisor> supervisor,
                                     ipc::EventEmitter& events);

}  // namespace vr::session_limit
