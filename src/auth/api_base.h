#pragma once
// The service's base address, worked out afresh at every use.
#include <string>
#include <string_view>
#include <vector>

namespace vr::auth {

inline constexpr const char* kApiUrlVariable = "VELMORANTH_API_URL";

// VELMORANTH_API_URL when it is set and valid UTF-8 (unchanged: an empty value gives an
// empty base, a trailing slash stays), else the built-in https origin.
std::string resolve_api_base();

// The schemes a request under `base` may use, for the service and for the addresses
// it hands out: https only, and http as well when the base itself is http (a local
// service in tests).
std::vector<std::string> allowed_schemes_for(std::string_view base);

}  // namespace vr::auth
