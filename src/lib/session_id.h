#pragma once
// The check every command applies to a front-end session id before it builds file
// names or deletion patterns from it.
#include <string_view>

#include "platform/result.h"

namespace vr::lib {

// Succeeds when `session_id` is non-empty and every character is a Unicode letter
// (property Alphabetic), a Unicode number (categories Nd, Nl, No), '-' or '_'.
// Text that is not well-formed UTF-8 is refused like any other invalid character.
// Allocates only for the error text.
Status validate_session_id(std::string_view session_id);

}  // namespace vr::lib
