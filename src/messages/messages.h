#pragma once
// Every message shape that crosses the boundary to the front end or the service, with
// the JSON wire layer they are written and read with.
//
//   std::string to_json(const T&)             compact JSON of any message type
//   Result<T> from_value<T>(const Json&)      read a type from a parsed value (arguments)
//   Result<T> from_json<T>(std::string_view)  read a type from JSON text (bodies, files)
//   Result<Json> parse_json(std::string_view) parse any JSON document
#include "messages/args.h"
#include "messages/auth.h"
#include "messages/capture.h"
#include "messages/diagnostic_event.h"
#include "messages/json.h"
#include "messages/session.h"
#include "messages/session_limit.h"
#include "messages/signal.h"
#include "messages/upload.h"
