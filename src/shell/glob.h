#pragma once
// Glob matching as the command grants and the opener's URL scope use it: '*' matches
// any run of characters (slashes included), '?' any one character; everything else
// matches itself, letter case counting.
#include <string_view>

namespace vr::shell {

bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace vr::shell
