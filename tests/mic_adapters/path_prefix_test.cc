// Built with the standard library's own checks on (see CMakeLists.txt), so a step past
// a path's end stops the test instead of passing unnoticed.
#include "mic/adapters/path_prefix.h"

#include <gtest/gtest.h>

namespace vr::mic {
namespace {

TEST(PathPrefix, ComponentsDecide) {
  struct Case {
    const char* path;
    const char* prefix;
    bool inside;
  };
  const Case cases[] = {
      {"/tmp/rec/a.webm", "/tmp/rec", true},
      {"/tmp/rec/a.webm", "/tmp/rec/", true},
      {"/tmp/rec", "/tmp/rec/", true},  // the separator steps past nothing
      {"/tmp/rec", "/tmp/rec/a", false},
      {"/tmp/recordings/a.webm", "/tmp/rec", false},
      {"/tmp/rec2/a.webm", "/tmp/rec/", false},
      {"/tmp", "/tmp/rec/", false},
      {"/", "/", true},
      {"relative/a", "/relative", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(starts_with_components(c.path, c.prefix), c.inside) << c.path << " in " << c.prefix;
  }
}

}  // namespace
}  // namespace vr::mic
