// The probe classes the agent starts with and the activity mode of each:
// the built-in probes with their default modes, edited by the probe items
// of the option line (Options::setProbeActivityMode and relatives). Filled
// on the loading thread; read without a lock afterwards.
#pragma once

#include "foundation/XString.h"
#include "foundation/XVector.h"

// The values of the runtime's Java enumeration; -1 asks for removal.
enum PROBE_ACTIVITY_MODE : int {
  PROBE_ACTIVITY_MODE_DISABLE = -1,
  PROBE_ACTIVITY_MODE_OFF = 0,
  PROBE_ACTIVITY_MODE_ON = 1,
  PROBE_ACTIVITY_MODE_AUTO = 2,
};

// Two parallel lists of equal length, in insertion order; a name at most once.
struct ProbeActivityList {
  XVectorSafe<XStringImpl<char> > probeNames;
  XVectorSafe<PROBE_ACTIVITY_MODE> probeModes;
};

extern ProbeActivityList& ourProbe2ActivityMode;

// The 28 built-in probe classes in list order, ended by null.
extern const char* const ourBuiltInProbes[];

#define BUILTIN_PROBE_PACKAGE "com.tessaro.probes.builtin"
#define AGENT_LOADING_SUPPORT_PROBE BUILTIN_PROBE_PACKAGE ".AgentLoadingSupport"

// ".Servlets" is short for the built-in package's Servlets; other names as given.
XStringImpl<char> expandShortProbeName(const XStringImpl<char>& name);
