// Time since the library was loaded: the time base of the log and of the
// profiling data. It may move forward (never back) to agree with the JVM's
// own uptime.
#pragma once

#include <atomic>

class LockHolder;

class UptimeProvider {
 public:
  UptimeProvider();

  long getUptimeNs() const;
  long getUptimeMs() const;
  // The caller holds the agent's global lock (the holder is the proof).
  void correctUptimeMs(const LockHolder& lock, long etalon);

 private:
  std::atomic<long> myStartNs;
};

extern UptimeProvider ourUptimeProvider;
