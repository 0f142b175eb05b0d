/*
 * Builds the settings the shell starts from: the content security policy, the development URL, the
 * parsed version and the updater's JSON. build_app_config assembles them and calls fatal() when
 * the URL or the version is malformed. The policy it stores carries no hashes; policy_with_hashes
 * adds them to a copy.
 */
#include "shell/config.h"

#include <charconv>

#include "build_settings.h"
#include "messages/json.h"
#include "platform/fatal.h"

namespace vr::shell {

// Accepts exactly three dot-separated numbers and leaves `out` untouched on failure. "0.10.2"
// passes; "01.2.3", "1.2" and "1.2.3-beta" do not.
bool parse_semver(std::string_view text, SemVer& out) {
  uint64_t parts[3];
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    if (p == end || *p < '0' || *p > '9') return false;
    if (*p == '0' && p + 1 != end && p[1] >= '0' && p[1] <= '9') return false;  // no leading zero
    auto r = std::from_chars(p, end, parts[i]);
    // The digit check above leaves overflow of 64 bits as the way to fail here.
    if (r.ec != std::errc()) return false;
    p = r.ptr;
    if (i < 2) {
      if (p == end || *p != '.') return false;
      ++p;
    }
  }
  if (p != end) return false;
  out = SemVer{parts[0], parts[1], parts[2]};
  return true;
}

std::string content_security_policy(std::string_view service_origin) {
  std::string s = "default-src 'self'; script-src 'self' 'unsafe-inline' 'unsafe-eval'; connect-src 'self' ";
  s.append(service_origin);
  s += " http://localhost:* https://localhost:* ";
  s += kAppScheme;
  // The leading colon completes the scheme source begun by kAppScheme, so no space may come
  // between them.
  s += ":; style-src 'self' 'unsafe-inline'; img-src 'self' data:";
  return s;
}

namespace {
// Appends `source` at the end of `directive`'s source list (adds the directive when
// the policy has none).
void append_source(std::string& policy, std::string_view directive, const std::string& source) {
  size_t start = 0;
  while (start <= policy.size()) {
    size_t end = policy.find(';', start);
    if (end == std::string::npos) end = policy.size();
    size_t name_at = policy.find_first_not_of(' ', start);
    if (name_at != std::string::npos && name_at < end) {
      std::string_view entry(policy.data() + name_at, end - name_at);
      // The name must end at a space or at the entry's end, otherwise "script-src" would also
      // match "script-src-elem".
      if (entry.substr(0, directive.size()) == directive &&
          (entry.size() == directive.size() || entry[directive.size()] == ' ')) {
        // Inserting before the semicolon extends this directive: "script-src 'self'; img-src
        // data:" becomes "script-src 'self' X; img-src data:". `entry` may dangle afterwards,
        // hence the immediate return.
        policy.insert(end, " " + source);
        return;
      }
    }
    start = end + 1;
  }
  policy += "; ";
  policy.append(directive);
  policy += " " + source;
}
}  // namespace

std::string policy_with_hashes(std::string_view policy, const std::vector<HashSource>& hashes) {
  std::string out(policy);
  for (const auto& h : hashes) {
    append_source(out, h.kind == HashSource::Kind::kScript ? "script-src" : "style-src", h.source);
  }
  return out;
}

std::string updater_settings_json(std::string_view endpoint, std::string_view public_key) {
  // The result has the shape
  // {"endpoints":[endpoint],"pubkey":key,"windows":{"installMode":"passive"}}.
  std::string s;
  messages::JsonWriter w(s);
  w.begin_object().key("endpoints").begin_array().string(endpoint).end_array();
  w.key("pubkey").string(public_key);
  w.key("windows").begin_object().key("installMode").string("passive").end_object();
  w.end_object();
  return s;
}

AppConfig build_app_config() {
  AppConfig c;
  c.csp = content_security_policy(build_settings::kServiceOrigin);
  c.development_url = kDevelopmentUrl;
  if (c.development_url.rfind("http://", 0) != 0 && c.development_url.rfind("https://", 0) != 0) {
    fatal("development URL does not parse: " + c.development_url);
  }
  // The version text is not set here; it comes from AppConfig's own initialisation.
  if (!parse_semver(c.version, c.package_version)) fatal("package version does not parse: " + c.version);
  c.updater_settings = updater_settings_json(build_settings::kUpdateEndpoint, build_settings::kUpdatePublicKey);
  return c;
}

}  // namespace vr::shell
