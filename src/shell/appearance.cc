/*
 * Turns a stored theme setting into a class name, and that name into a one-line script.
 */
#include "shell/appearance.h"

namespace vr::shell {

std::string theme_class_of(const std::optional<messages::Json>& stored) {
  if (!stored || !stored->is_string()) return "";
  const std::string& mode = stored->as_string();
  return mode == "dark" || mode == "light" ? mode : "";
}

std::string theme_script(std::string_view theme_class) {
  // Only these two words can enter the script text, so it needs no escaping.
  if (theme_class != "dark" && theme_class != "light") return "";
  return "document.documentElement.classList.add(\"" + std::string(theme_class) + "\");";
}

}  // namespace vr::shell
