// The tracing tests' main: the "bci" debug category is on for the whole
// run, before any instrumentation reads it.
#include <gtest/gtest.h>

#include "agent/foundation/tests/LogCapture.h"
#include "startup/Options.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  ourOptions.debugOptions.push(XStringImpl<char>("bci"));
  kpxtest::logDirectory();
  return RUN_ALL_TESTS();
}
