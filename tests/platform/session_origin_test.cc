#include "platform/session_origin.h"

#include <gtest/gtest.h>

namespace vr {
namespace {

using namespace std::chrono_literals;

// A session begins where its first capture was admitted, whichever side that was and
// in whatever order the two sides report.
TEST(SessionOrigins, TheEarliestAdmissionOfASessionIsItsOrigin) {
  SessionOrigins origins;
  const MonoInstant t{10s};
  EXPECT_EQ(origins.find("s"), std::nullopt);
  EXPECT_EQ(origins.note("s", t + 4ms), t + 4ms);
  EXPECT_EQ(origins.note("s", t), t) << "a capture admitted earlier but reported later";
  EXPECT_EQ(origins.note("s", t + 20min), t) << "a recovery later in the session";
  EXPECT_EQ(origins.note("other", t + 1s), t + 1s);
  EXPECT_EQ(origins.find("s"), t);
}

TEST(SessionOrigins, OnlyTheMostRecentSessionsAreKept) {
  SessionOrigins origins;
  const MonoInstant t{10s};
  for (size_t i = 0; i <= SessionOrigins::kKeptSessions; ++i) origins.note("s" + std::to_string(i), t);
  EXPECT_EQ(origins.find("s0"), std::nullopt);
  EXPECT_EQ(origins.find("s1"), t);
  EXPECT_EQ(instant_from_hns(hns_from_instant(t + 1234500ns)), t + 1234500ns);
}

}  // namespace
}  // namespace vr
