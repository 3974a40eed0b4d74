// The probe seam; see ProbeSeam.h. The probe class path and the ignored
// prefixes are the probe subsystem's; registration, retransformation after
// attach, the class-loading probe's events and the object maps are
// stand-ins until they are built.
#include "startup/ProbeSeam.h"

#include "probes/Probes.h"
#include "startup/StandIns.h"

void probesAppendClassPathElement(const XStringImpl<char>& element) {
  Probes::ourProbeClassPathElements.push(element);
}

void probesReadIgnoredPrefixesAndBCIFilter() { Probes::readIgnoredPrefixesAndBCIFilter(); }

// The built-in probe classes are not in the runtime archive yet: asking the
// registry for them would only log "class not found" for each.
void probesRegisterStartupProbes(int) { noteStandInCall("Probes::createProbeDescriptors"); }

void probesRetransformAfterAttach(JNIEnv*) { noteStandInCall("Probes::retransformClassesForChangedProbes"); }

void probesOnClassPrepare(JNIEnv*, jclass) { noteStandInCall("ClassLoadingProbe::onClassPrepare"); }

void probesOnClassUnload(jlong) { noteStandInCall("ClassLoadingProbe::onClassUnload"); }

void probesOnObjectFree(jlong) { noteStandInCall("JavaObjectMap::onObjectFree"); }
