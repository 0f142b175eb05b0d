#pragma once
// How the window looks before the page has run: the stored colour theme is on the
// page's root element from the first paint, so a dark theme never starts white.
#include <optional>
#include <string>
#include <string_view>

#include "messages/json.h"

namespace vr::shell {

// The store key of the theme choice ("system", "light" or "dark") in the settings file.
inline constexpr std::string_view kThemeModeKey = "themeMode";

// The root element's theme class for a stored choice: "dark" or "light"; "" for
// "system", nothing stored, or anything else (the page then follows the desktop).
std::string theme_class_of(const std::optional<messages::Json>& stored);

// A script for the document's start that puts `theme_class` on the root element, as the
// page itself does once it has read the setting; "" when there is no class.
std::string theme_script(std::string_view theme_class);

}  // namespace vr::shell
