/*
 * Checks a mutex that owns a value and is marked as poisoned when a guard is destroyed by an
 * exception. The mark does not close the lock: later calls still get the guard and the value, and
 * poisoned() tells them what happened. A guard has to keep that answer when it is moved.
 */
#include "platform/poison_mutex.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vr {
namespace {

TEST(PoisonMutex, HolderThatUnwindsPoisonsTheLock) {
  PoisonMutex<int> m(1);
  EXPECT_FALSE(m.lock().poisoned());
  try {
    auto g = m.lock();
    *g = 2;
    // `g` is destroyed while the exception is in flight, which sets the mark; the 2 already
    // written stays.
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  auto g = m.lock();
  EXPECT_TRUE(g.poisoned());
  EXPECT_EQ(*g, 2);
}

TEST(PoisonMutex, TryLockNeverWaits) {
  PoisonMutex<int> m;
  auto held = m.lock();
  EXPECT_FALSE(m.try_lock().has_value());
}

TEST(PoisonMutex, GuardFromTryLockOrAMoveReportsThePoisonMark) {
  for (bool poisoned : {false, true, false, true}) {
    SCOPED_TRACE(poisoned);
    PoisonMutex<int> m;
    if (poisoned) m.poison();
    auto g = m.try_lock();
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->poisoned(), poisoned);
    auto moved = std::move(*g);
    EXPECT_EQ(moved.poisoned(), poisoned);
  }
}

TEST(PoisonMutex, UnwindingWithoutTheLockLeavesItClean) {
  PoisonMutex<int> m;
  try {
    { auto g = m.lock(); }
    // The guard is gone by now, so this exception passes no held lock.
    throw std::runtime_error("after release");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.is_poisoned());
}

TEST(PoisonMutex, MovedGuardKeepsItsPoisonVerdict) {
  PoisonMutex<int> clean;
  auto g = clean.try_lock();  // the guard is moved into the optional
  ASSERT_TRUE(g.has_value());
  EXPECT_FALSE(g->poisoned());
  g.reset();
  PoisonMutex<int> dirty;
  dirty.poison();
  auto d = dirty.try_lock();
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->poisoned());
}

}  // namespace
}  // namespace vr
