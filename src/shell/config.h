#pragma once
// The build-time application configuration: identity, the one window, the content
// security policy, the plugin settings and the package information.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vr::shell {

inline constexpr const char* kProductName = "Velmoranth Recorder";
inline constexpr const char* kVersion = "2.4.10";
inline constexpr const char* kIdentifier = "com.velmoranth.recorder";
inline constexpr const char* kPackageName = "velmoranth-recorder";
inline constexpr const char* kDescription = "Velmoranth desktop companion \u2014 captures tutoring session audio";
inline constexpr const char* kAuthors = "Velmoranth";
inline constexpr const char* kDevelopmentUrl = "http://localhost:1420/";

// The scheme and origin from which the window's pages are served.
inline constexpr const char* kAppScheme = "app";
inline constexpr const char* kAppOrigin = "app://localhost";

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
};
// "MAJOR.MINOR.PATCH" with no pre-release or build part; false for anything else.
bool parse_semver(std::string_view text, SemVer& out);

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = kProductName;
  int width = 400;
  int height = 440;
  bool center = true;
  bool resizable = false;
  bool maximizable = false;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool transparent = true;
  bool accept_first_mouse = true;
};

struct HashSource {
  enum class Kind { kScript, kStyle } kind;
  std::string source;  // "'sha256-...'"
};

// The policy as stored: five directives, "; " between them, no final semicolon.
std::string content_security_policy(std::string_view service_origin);
// The policy sent with a page: each script hash appended to script-src and each
// style hash to style-src, in the order given.
std::string policy_with_hashes(std::string_view policy, const std::vector<HashSource>& hashes);

// The updater's plugin entry as JSON: {"endpoints":[...],"pubkey":"...","windows":{"installMode":"passive"}}.
std::string updater_settings_json(std::string_view endpoint, std::string_view public_key);

struct AppConfig {
  std::string product_name = kProductName;
  std::string version = kVersion;
  std::string identifier = kIdentifier;
  WindowConfig window;
  std::string csp;
  std::string development_url;
  std::string updater_settings;
  SemVer package_version;
};

// The configuration with the build settings' service origin and update values.
// Throws a fatal error when a stored constant does not parse (they always do).
AppConfig build_app_config();

}  // namespace vr::shell
