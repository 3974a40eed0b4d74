// Test-only failure points. A test JVM may preload a library that defines
// kpxInjectedFault (agent/startup/tests/jvm/fault); without one the weak
// reference stays null and no point ever fails.
#pragma once

extern "C" int kpxInjectedFault(const char* point) __attribute__((weak));

inline bool isFaultInjected(const char* point) { return kpxInjectedFault != nullptr && kpxInjectedFault(point) != 0; }
