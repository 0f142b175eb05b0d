/*
 * Reads the update manifest and picks out the package for one platform, and parses and orders
 * semantic versions. parse_manifest stops at the first fault in a required field and passes the
 * version through parse_version, whose strict rules compare_versions relies on. The signature is
 * only copied here, not checked.
 */
#include "shell/update_manifest.h"

#include <charconv>

#include "messages/json.h"

namespace vr::shell {

namespace {

bool numeric(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Refuses leading zeros, so "0" passes and "01" does not. A number too large for 64 bits, such as
// 18446744073709551616, makes from_chars report an error and is refused rather than wrapped.
bool read_number(std::string_view s, uint64_t& out) {
  if (!numeric(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Keeps empty parts, so "1..2" gives "1", "" and "2", and empty text gives one empty part; the
// callers' checks then refuse them. The parts point into the caller's text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
  const auto bad = [&] { return err("not a semantic version: \"" + std::string(text) + "\""); };
  std::string_view core = text;
  std::string_view pre, build;
  // The build part is cut off first because it may contain '-': in "1.2.3+a-b" the dash does not
  // start a pre-release.
  if (size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    for (auto id : split(build, '.')) {
      if (!identifier_chars(id)) return bad();
    }
  }
  if (size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
  }
  auto nums = split(core, '.');
  Version v;
  if (nums.size() != 3 || !read_number(nums[0], v.major) || !read_number(nums[1], v.minor) ||
      !read_number(nums[2], v.patch)) {
    return bad();
  }
  // The character after the core tells whether a pre-release was written at all. "1.2.3-" must
  // come in here, where its empty identifier is refused; testing pre for emptiness would let it
  // through.
  if (core.size() != text.size()) {
    if (text.size() > core.size() && text[core.size()] == '-') {
      for (auto id : split(pre, '.')) {
        if (!identifier_chars(id) || (numeric(id) && id.size() > 1 && id[0] == '0')) return bad();
        v.pre.emplace_back(id);
      }
    }
  }
  v.text = std::string(text);
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  auto cmp = [](uint64_t x, uint64_t y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A release sorts above its own pre-releases: 1.0.0 is newer than 1.0.0-rc.1.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : a.pre.empty() ? 1 : -1;
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    const bool xn = numeric(x), yn = numeric(y);
    if (xn && yn) {
      // Without leading zeros the longer number is the larger, so "9" sorts before "10" and
      // numbers of any length compare without overflow. This depends on parse_version having
      // refused "09".
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers sort first
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // With all shared identifiers equal, the longer list is newer: alpha comes before alpha.1. Build
  // text takes no part, so 1.0.0+1 and 1.0.0+2 compare equal.
  return cmp(a.pre.size(), b.pre.size());
}

std::string_view platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

Result<ReleaseManifest> parse_manifest(std::string_view json, std::string_view platform) {
  const std::string bad = "the update manifest is not valid: ";
  auto parsed = messages::parse_json(json);
  if (!parsed.ok()) return err(bad + parsed.error());
  const messages::Json& m = *parsed;
  if (!m.is_object()) return err(bad + "not an object");
  // Gives null both for a missing key and for a value that is not a string, so a numeric "notes"
  // is passed over like an absent one. The pointer reaches into parsed and must not outlive it.
  auto text = [&](const messages::Json& obj, const char* key) -> const std::string* {
    const messages::Json* v = obj.find(key);
    return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
  };
  ReleaseManifest out;
  const std::string* version = text(m, "version");
  if (version == nullptr) return err(bad + "no version");
  auto v = parse_version(*version);
  if (!v.ok()) return err(bad + v.error());
  out.version = std::move(*v);
  if (const std::string* notes = text(m, "notes")) out.notes = *notes;
  if (const std::string* date = text(m, "pub_date")) out.pub_date = *date;
  const messages::Json* platforms = m.find("platforms");
  if (platforms == nullptr || !platforms->is_object()) return err(bad + "no platforms");
  // Only this platform's entry is examined, so a faulty entry for another platform does not block
  // the update.
  const messages::Json* entry = platforms->find(platform);
  if (entry == nullptr || !entry->is_object()) return err(bad + "no package for " + std::string(platform));
  const std::string* url = text(*entry, "url");
  const std::string* sig = text(*entry, "signature");
  if (url == nullptr || sig == nullptr || url->empty() || sig->empty()) {
    return err(bad + "the package entry needs a url and a signature");
  }
  out.url = *url;
  out.signature = *sig;
  return out;
}

}  // namespace vr::shell
