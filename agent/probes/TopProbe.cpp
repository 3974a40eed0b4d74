// Top-probe records and activity; see TopProbe.h and Probes.h.
#include "probes/TopProbe.h"

#include <cstring>

#include "foundation/Logger.h"
#include "probes/Probes.h"
#include "probes/RegistryLock.h"
#include "startup/AgentFlags.h"

XVector<TopProbe*, 10> Probes::ourTopProbes;
TopProbe* Probes::ourNewestTopProbe = nullptr;

static PROBE_ACTIVITY_MODE configuredMode(const XStringImpl<char>& name) {
  const XVectorSafe<XStringImpl<char> >& names = ourProbe2ActivityMode.probeNames;
  for (int i = 0; i < names.length; i++) {
    if (names.items[i].length == name.length && std::memcmp(names.items[i].text, name.text, name.length) == 0) {
      return ourProbe2ActivityMode.probeModes[i];
    }
  }
  return PROBE_ACTIVITY_MODE_ON;
}

TopProbe* Probes::findOrCreateTopProbe(const XStringImpl<char>& name) {
  int end = name.length;
  for (int i = 0; i < name.length; i++) {
    if (name.text[i] == '$') {
      end = i;
      break;
    }
  }
  XStringImpl<char> topName = name.substring(0, end);
  for (int i = 0; i < topName.length; i++) {
    if (topName.text[i] == '/') topName.text[i] = '.';
  }
  // Lookup and append in one step: two registering threads get one record.
  LockHolder lock(&ourLock, PROBES_LOCK_PLACE("TopProbe"));
  for (int i = 0; i < ourTopProbes.length; i++) {
    TopProbe* probe = ourTopProbes.items[i];
    if (probe->name.length == topName.length && std::memcmp(probe->name.text, topName.text, topName.length) == 0) {
      return probe;
    }
  }
  TopProbe* probe = new TopProbe(topName, configuredMode(topName));
  ourTopProbes.push(probe);
  probe->previous = ourNewestTopProbe;
  __atomic_store_n(&ourNewestTopProbe, probe, __ATOMIC_RELEASE);
  return probe;
}

void Probes::forgetEventTables(const LockHolder&) {
  for (int i = 0; i < ourTopProbes.length; i++) ourTopProbes.items[i]->eventTableIndexes.clear();
}

const TopProbe* Probes::findTopProbeWithoutLock(const XStringImpl<char>& name) {
  for (const TopProbe* probe = __atomic_load_n(&ourNewestTopProbe, __ATOMIC_ACQUIRE); probe != nullptr;
       probe = probe->previous) {
    // Names are unique: findOrCreateTopProbe looks up and appends in one step.
    if (probe->name.length == name.length && std::memcmp(probe->name.text, name.text, name.length) == 0) return probe;
  }
  return nullptr;
}

void Probes::getTopProbeClasses(XVectorSafe<XStringImpl<char> >* out, PROBE_ACTIVITY_MODE mode) {
  if (out == nullptr) Logger::error("assertion failed: value is NULL", "TopProbe", __LINE__);
  out->clear();
  LockHolder lock(&ourLock, PROBES_LOCK_PLACE("TopProbe"));
  for (int i = 0; i < ourTopProbes.length; i++) {
    TopProbe* probe = ourTopProbes.items[i];
    if (probe->activityMode != mode) continue;
    if (probe->descriptors.length == 0 && probe->eventTableIndexes.length == 0) continue;
    out->push(probe->name);
  }
}

bool isModeAutoProbesActive() {
  long status = ourStatus;
  return (status & 0x4) != 0 && (status & 0x100c) != 0x1004;
}
