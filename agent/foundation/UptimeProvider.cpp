// The agent's uptime clock; see UptimeProvider.h.
#include "foundation/UptimeProvider.h"

#include "foundation/Clocks.h"
#include "foundation/Logger.h"

UptimeProvider ourUptimeProvider;

UptimeProvider::UptimeProvider() : myStartNs(getTimeNs()) {}

long UptimeProvider::getUptimeNs() const { return getTimeNs() - myStartNs.load(std::memory_order_relaxed); }

long UptimeProvider::getUptimeMs() const {
  return (getTimeNs() - myStartNs.load(std::memory_order_relaxed)) / 1000000L;
}

void UptimeProvider::correctUptimeMs(const LockHolder&, long etalon) {
  Logger::message("Uptime correction will be performed (it's the last log entry with non-corrected timestamp)...");
  long diff = etalon - getUptimeMs();
  if (diff > 0) myStartNs.store(myStartNs.load(std::memory_order_relaxed) - diff * 1000000L, std::memory_order_relaxed);
  XStringImpl<char> line("Uptime corrected: etalon=");
  line.appendLong(etalon);
  line = line + "ms diff=";
  line.appendLong(diff);
  line = line + "ms";
  Logger::message(line);
}
