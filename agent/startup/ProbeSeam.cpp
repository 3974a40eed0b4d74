// The probe seam; see ProbeSeam.h. The probe class path and the ignored
// prefixes and the retransformation after attach are the probe subsystem's;
// registration, the class-loading probe's events and the object maps are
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

// Its failure text is already in the log.
void probesRetransformAfterAttach(JNIEnv* jni) {
  Probes::retransformClassesForChangedProbes(jni, "apply probes after attach", true);
}

void probesOnClassPrepare(JNIEnv*, jclass) { noteStandInCall("ClassLoadingProbe::onClassPrepare"); }

void probesOnClassUnload(jlong) { noteStandInCall("ClassLoadingProbe::onClassUnload"); }

void probesOnObjectFree(jlong) { noteStandInCall("JavaObjectMap::onObjectFree"); }
