/*
 * Chooses the service address from the environment or the build settings, and derives from a base
 * address the URL schemes that its requests may use.
 */
#include "auth/api_base.h"

#include <cstdlib>

#include "build_settings.h"
#include "platform/http/http.h"
#include "platform/utf8.h"

namespace vr::auth {

std::string resolve_api_base() {
  const char* v = std::getenv(kApiUrlVariable);
  if (v != nullptr && is_valid_utf8(v)) return v;
  return build_settings::kServiceOrigin;
}

std::vector<std::string> allowed_schemes_for(std::string_view base) {
  if (http::url_scheme(base) == "http") return {"http", "https"};
  return {"https"};
}

}  // namespace vr::auth
