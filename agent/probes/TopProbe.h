// One record per top-level probe class: its activity mode, the live
// descriptors of the class and its nested classes, and the event tables it
// made. Records are created on first use and never deleted.
#pragma once

#include "foundation/XString.h"
#include "foundation/XVector.h"
#include "startup/ProbeActivity.h"

class ProbeDescriptor;

class TopProbe {
 public:
  // Dotted name of the outermost class.
  XStringImpl<char> name;
  PROBE_ACTIVITY_MODE activityMode;
  // Not owning: each descriptor lists itself here for its lifetime.
  XVector<ProbeDescriptor*, 10> descriptors;
  XVector<int, 10> eventTableIndexes;
  // The record created before this one: lookups that take no lock walk
  // this chain, which only ever grows at its head.
  TopProbe* previous = nullptr;

  TopProbe(const XStringImpl<char>& name, PROBE_ACTIVITY_MODE mode) : name(name), activityMode(mode) {}

  TopProbe(const TopProbe&) = delete;
  TopProbe& operator=(const TopProbe&) = delete;
};

// The activity mode as a reader without ourLock sees it.
inline PROBE_ACTIVITY_MODE activityModeOf(const TopProbe* probe) {
  return __atomic_load_n(&probe->activityMode, __ATOMIC_RELAXED);
}

// Probes in mode Auto are active while CPU sampling or tracing runs, not
// during call counting or while CPU profiling is stopped.
bool isModeAutoProbesActive();
