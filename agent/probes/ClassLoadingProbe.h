// The built-in class-loading probe, which has no Java class: the agent
// records class loading and unloading natively. Registration by name hands
// its name here instead of looking for a class.
#pragma once

#include "foundation/LockHolder.h"
#include "foundation/XString.h"
#include "foundation/XVector.h"

class ClassLoadingProbe {
 public:
  // Names handed to createTopProbeByName, in call order, until the native
  // probe itself exists.
  static XVectorSafe<XStringImpl<char> > ourRequestedNames;

  static void createTopProbeByName(const XStringImpl<char>& name);
  // Writes the pending "unloaded" rows into the probe's event table, so that
  // they precede a telemetry sample; the caller holds ourLock. Nothing is
  // pending until class unloading is recorded.
  static void flushUnloadedClassesToDB(const LockHolder& lock);
};
