// The class-loading probe; see ClassLoadingProbe.h. Until its event table
// and event recording exist, a registration is only recorded.
#include "probes/ClassLoadingProbe.h"

#include "probes/RegistryLock.h"

XVectorSafe<XStringImpl<char> > ClassLoadingProbe::ourRequestedNames;

void ClassLoadingProbe::createTopProbeByName(const XStringImpl<char>& name) {
  LockHolder lock(&ourLock, PROBES_LOCK_PLACE("ClassLoadingProbe"));
  ourRequestedNames.push(name);
}

void ClassLoadingProbe::flushUnloadedClassesToDB(const LockHolder&) {}
