#pragma once
// Restores an environment variable to what it was (or unsets it) when the test ends.
#include <stdlib.h>

#include <optional>
#include <string>

namespace vr::testing_support {

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = ::getenv(name)) saved_ = v;
  }
  // Saves the variable, then sets it to `value`.
  EnvGuard(const char* name, const std::string& value) : EnvGuard(name) { ::setenv(name, value.c_str(), 1); }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    if (saved_) ::setenv(name_, saved_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

}  // namespace vr::testing_support
