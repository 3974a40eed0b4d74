// Test support: the agent log goes to a private temporary directory, and a
// failing check's report can be read back from it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "foundation/Logger.h"

namespace kpxtest {

// The temporary log directory of this test program.
const std::string& logDirectory();

// Everything the log gained while `action` ran.
std::string logAppendedBy(const std::function<void()>& action);

// Runs `action`, expects KPXRuntimeException, returns what it logged.
std::string failureReport(const std::function<void()>& action);

}  // namespace kpxtest

// Expects `statement` to fail with a report that starts with `expected`.
#define EXPECT_AGENT_FAILURE(statement, expected)                                       \
  do {                                                                                  \
    std::string report_ = kpxtest::failureReport([&] { (void)(statement); });           \
    EXPECT_NE(report_.find(std::string(": ") + (expected)), std::string::npos) << report_; \
  } while (0)
