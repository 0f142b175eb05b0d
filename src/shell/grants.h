#pragma once
// The window's command grant: which plugin commands the window `main` may call, and
// the opener's URL scope. Own commands (bare names) need no grant.
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace vr::shell {

// "plugin:{plugin}|{command}" split in two; nullopt-like empty plugin for own commands.
struct CommandName {
  bool is_plugin = false;
  std::string_view plugin;
  std::string_view command;
};
CommandName split_command_name(std::string_view name);

// Who calls: the calling window's label and whether the page is the app's own
// (served from the embedded assets) rather than a remote page.
struct Caller {
  std::string_view window_label;
  bool local_page = false;
};

// The 120 granted full names, in the grant's order (sorted by name).
const std::vector<std::string>& granted_commands();

// Ok when an entry for the full name applies to the caller; otherwise
// "Command {name} not allowed by ACL".
Status check_grant(std::string_view full_name, const Caller& caller);

std::string not_found_text(std::string_view name);

// The opener's scope: allow "mailto:*", "tel:*", "http://*" and "https://*", deny
// nothing. Refusal: "Not allowed to open url {url}".
Status check_open_url(std::string_view url);

}  // namespace vr::shell
