/*
 * Decides which plugin commands a caller may run and which URLs may be opened. The table, grouped
 * by plugin, is flattened on first use into one sorted list of full names, and check_grant
 * searches that list before it looks at the caller. URLs go through a short pattern list instead.
 * Both checks refuse whatever they do not find, and the lists do not change once built.
 */
#include "shell/grants.h"

#include <algorithm>
#include <array>

#include "shell/glob.h"

namespace vr::shell {

// The returned views point into `name`, so its text must outlive them. "plugin:store|get" leaves
// "store|get" with the bar at 5, giving "store" and "get". Only the first bar splits, and an empty
// command part is accepted; a missing bar or empty plugin gives the same result as a bare name.
CommandName split_command_name(std::string_view name) {
  constexpr std::string_view kPrefix = "plugin:";
  if (name.substr(0, kPrefix.size()) != kPrefix) return {};
  std::string_view rest = name.substr(kPrefix.size());
  size_t bar = rest.find('|');
  if (bar == std::string_view::npos || bar == 0) return {};
  return CommandName{true, rest.substr(0, bar), rest.substr(bar + 1)};
}

namespace {

struct PluginGrant {
  const char* plugin;
  std::vector<const char*> commands;
};

// A command left out here is refused by check_grant. The order of entries is free, because
// granted_commands sorts the full names.
const std::vector<PluginGrant>& grant_table() {
  static const std::vector<PluginGrant> table = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version", "version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"process", {"exit", "restart"}},
      {"resources", {"close"}},
      {"store",
       {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset", "save",
        "set", "values"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position", "inner_size",
        "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
        "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
        "is_visible", "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
        "scale_factor", "set_always_on_top", "set_decorations", "set_focus", "set_position", "set_shadow",
        "set_size", "set_visible_on_all_workspaces", "start_dragging", "theme", "title", "unminimize"}},
  };
  return table;
}

// Every entry of this grant names the window pattern "main", no webview pattern and
// local content only.
constexpr std::string_view kWindowPattern = "main";

constexpr std::array<std::string_view, 4> kOpenerAllow = {"mailto:*", "tel:*", "http://*", "https://*"};

}  // namespace

const std::vector<std::string>& granted_commands() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& g : grant_table()) {
      for (const char* c : g.commands) out.push_back(std::string("plugin:") + g.plugin + "|" + c);
    }
    // check_grant's binary search relies on this order; unsorted names could be missed.
    std::sort(out.begin(), out.end());
    return out;
  }();
  return names;
}

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

Status check_grant(std::string_view full_name, const Caller& caller) {
  const auto& names = granted_commands();
  const bool listed = std::binary_search(names.begin(), names.end(), full_name);
  // All three conditions must hold, and a failure of any gives the same text. The pattern has no
  // wildcard, so only the label "main" passes. Bare names are refused here too, because each
  // listed name starts with "plugin:".
  if (listed && caller.local_page && glob_match(kWindowPattern, caller.window_label)) return {};
  return err("Command " + std::string(full_name) + " not allowed by ACL");
}

Status check_open_url(std::string_view url) {
  for (std::string_view pattern : kOpenerAllow) {
    if (glob_match(pattern, url)) return {};
  }
  return err("Not allowed to open url " + std::string(url));
}

}  // namespace vr::shell
