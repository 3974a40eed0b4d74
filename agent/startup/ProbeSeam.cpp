// The probe seam; see ProbeSeam.h.
#include "startup/ProbeSeam.h"

#include "startup/StandIns.h"

XVectorSafe<XStringImpl<char> >* ourStartupProbeClassPath = new XVectorSafe<XStringImpl<char> >();

void probesAppendClassPathElement(const XStringImpl<char>& element) { ourStartupProbeClassPath->push(element); }

void probesReadIgnoredPrefixesAndBCIFilter() { noteStandInCall("Probes::readIgnoredPrefixesAndBCIFilter"); }

void probesRegisterStartupProbes(int) { noteStandInCall("Probes::createProbeDescriptors"); }

void probesRetransformAfterAttach(JNIEnv*) { noteStandInCall("Probes::retransformClassesForChangedProbes"); }

void probesOnClassPrepare(JNIEnv*, jclass) { noteStandInCall("ClassLoadingProbe::onClassPrepare"); }

void probesOnClassUnload(jlong) { noteStandInCall("ClassLoadingProbe::onClassUnload"); }

void probesOnObjectFree(jlong) { noteStandInCall("JavaObjectMap::onObjectFree"); }
