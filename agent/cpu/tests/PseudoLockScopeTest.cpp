// The pseudo lock of the tracing hooks stays raised until the outermost
// scope ends: a CPU start that clears the data inside its own scope must not
// lower it for the rest of the start.
#include <gtest/gtest.h>

#include "cpu/CpuProfilingState.h"

namespace {

TEST(PseudoLockScopeTest, NestedScopeRestoresTheOuterState) {
  ASSERT_FALSE(CpuTracingPseudoLock::ourLocked);
  {
    CpuTracingPseudoLockScope outer;
    {
      CpuTracingPseudoLockScope inner;
      EXPECT_TRUE(CpuTracingPseudoLock::ourLocked);
    }
    EXPECT_TRUE(CpuTracingPseudoLock::ourLocked) << "the inner scope lowered the outer one's lock";
  }
  EXPECT_FALSE(CpuTracingPseudoLock::ourLocked);
}

}  // namespace
