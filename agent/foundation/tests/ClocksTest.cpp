// Clocks: never backwards across threads, the emulated monotonic time, the
// CPU-time readers and their failure values.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Clocks.h"
#include "foundation/UptimeProvider.h"

namespace {

TEST(Clocks, TimeNsNeverGoesBackwardsInAnyThread) {
  std::atomic<long> sharedLatest{0};
  std::atomic<int> violations{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      long previous = 0;
      for (int i = 0; i < 200000; i++) {
        long seenElsewhere = sharedLatest.load();
        long now = getTimeNs();
        if (now < previous || now < seenElsewhere) violations++;
        previous = now;
        long expected = sharedLatest.load();
        while (now > expected && !sharedLatest.compare_exchange_weak(expected, now)) {
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(violations.load(), 0);
}

TEST(Clocks, EmulatedMonotonicTime) {
  const long HOUR = 3600L * 1000000000L;
  struct Step {
    long raw;
    long expected;
  } steps[] = {
      {1000, 0},                                 // the first reading is 0
      {1000, 1},                                 // no progress: 1 ns
      {1000 - 10000000000L, 2},                  // wall clock ten seconds back: 1 ns
      {1000 - 10000000000L + 500, 502},          // ordinary progress
      {1000 - 10000000000L + 500 + HOUR, 502 + 180000000000L},  // an hour forward: 180 s
      {1000 - 10000000000L + 501 + HOUR, 503 + 180000000000L},
  };
  MonotonicEmulator emulator;
  for (const Step& s : steps) EXPECT_EQ(emulator.emulateMonotonicTimeNs(s.raw), s.expected) << s.raw;
}

TEST(Clocks, GuardHandsOutTheHighestValue) {
  struct Step {
    long offered, returned;
  } steps[] = {{100, 100}, {90, 100}, {100, 100}, {101, 101}, {LONG_MIN, 101}, {5000, 5000}};
  NonDescendingGuard guard;
  for (const Step& s : steps) EXPECT_EQ(guard.ensureNonDescendingTimeNs(s.offered), s.returned);
}

TEST(Clocks, GuardAgreesAcrossThreadsOfferingSkewedValues) {
  NonDescendingGuard guard;
  std::atomic<int> violations{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      long previous = 0;
      for (long i = 1; i <= 100000; i++) {
        // Each thread's raw clock is a few nanoseconds off the others.
        long result = guard.ensureNonDescendingTimeNs(i * 10 + (t % 2 == 0 ? 3 : -3));
        if (result < previous) violations++;
        previous = result;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(guard.highest.load(), 100000L * 10 + 3);
}

TEST(Clocks, TracingClockSharesTheScale) {
  long a = getTimeNs();
  long b = getTimeNsForTracing();
  long c = getTimeNs();
  EXPECT_LE(a, c);
  EXPECT_GT(b, 0);
  std::string info = getTimeNsInfo().text;
  EXPECT_TRUE(info == "monotonic_raw" || info == "monotonic" || info == "warning: non-monotonic") << info;
}

TEST(Clocks, CpuTimeReadersAndTheirFailureValues) {
  EXPECT_GE(getCurrentThreadCpuTimeNs(), 0);
  long tid = getCurrentThreadNativeID();
  EXPECT_GT(tid, 0);
  EXPECT_GE(getThreadCpuTimeNs(tid), 0);
  EXPECT_EQ(getThreadCpuTimeNs(0x7ffffff0), 0);  // no such thread
  EXPECT_EQ(getOtherProcessCpuTimeNs(0x7ffffff0), -1);
  EXPECT_GE(getOtherProcessCpuTimeNs(getpid()), 0);
  // The kernel splits a process's time into user and system by sampled
  // ticks and scales the parts anew at each read: the system part of one
  // read may pass the sum of a later one by up to a tick.
  const long TICK_NS = 10000000;
  long systemOnly = getProcessCpuTimeNs(true);
  long both = getProcessCpuTimeNs(false);
  EXPECT_GE(systemOnly, 0);
  EXPECT_LE(systemOnly, both + TICK_NS);
  EXPECT_LE(getSystemCpuTimeNs(true), getSystemCpuTimeNs(false) + TICK_NS);
  EXPECT_GT(getCurrentTimeMs(), 1600000000000L);
}

TEST(UptimeProvider, CountsFromConstruction) {
  UptimeProvider provider;
  long ns = provider.getUptimeNs();
  EXPECT_GE(ns, 0);
  EXPECT_GE(provider.getUptimeMs(), 0);
  EXPECT_GE(ourUptimeProvider.getUptimeNs(), ns);
}

}  // namespace
