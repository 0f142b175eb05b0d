#pragma once
// Whether a path lies inside a folder, compared component by component.
#include <filesystem>

namespace vr::mic {

// True when `prefix`'s components begin `path`; an empty last component of `prefix`
// (a trailing separator) matches anything, including the end of `path`.
inline bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  auto p = path.begin();
  for (const std::filesystem::path& q : prefix) {
    if (q.empty()) continue;  // a trailing separator: nothing in `path` to step over
    if (p == path.end() || *p != q) return false;
    ++p;
  }
  return true;
}

}  // namespace vr::mic
