#pragma once
// A broken internal invariant. Thrown where the program cannot go on sensibly and
// caught at thread boundaries, where it marks the thread as ended by a fatal error.
#include <stdexcept>
#include <string>

namespace vr {

class FatalInternalError : public std::runtime_error {
 public:
  explicit FatalInternalError(const std::string& what) : std::runtime_error(what) {}
};

[[noreturn]] inline void fatal(const std::string& what) { throw FatalInternalError(what); }

}  // namespace vr
