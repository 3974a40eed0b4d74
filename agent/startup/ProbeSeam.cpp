// The probe seam; see ProbeSeam.h.
#include "startup/ProbeSeam.h"

#include "foundation/Logger.h"
#include "probes/ClassLoadingProbe.h"
#include "probes/JavaObjectMap.h"
#include "probes/Probes.h"
#include "startup/ProbeActivity.h"

void probesAppendClassPathElement(const XStringImpl<char>& element) {
  Probes::ourProbeClassPathElements.push(element);
}

void probesReadIgnoredPrefixesAndBCIFilter() { Probes::readIgnoredPrefixesAndBCIFilter(); }

void probesRegisterStartupProbes(int status) {
  ProbeCreationResult result;
  Probes::createProbeDescriptors(&ourProbe2ActivityMode.probeNames, static_cast<PROBE_STATUS>(status), &result);
  if (result.isOK()) Probes::addProbes(&result);
  XStringImpl<char> errors = result.getAllErrors();
  if (errors.length > 0) Logger::message(errors);
  if (result.isOK()) result.logRegisteredProbeClasses();
}

// Its failure text is already in the log.
void probesRetransformAfterAttach(JNIEnv* jni) {
  Probes::retransformClassesForChangedProbes(jni, "apply probes after attach", true);
}

void probesOnClassPrepare(JNIEnv* jni, jclass klass) { ClassLoadingProbe::onClassPrepare(NoLock(), jni, klass); }

void probesOnClassUnload(jlong tag) { ClassLoadingProbe::onClassUnload(tag); }

void probesOnObjectFree(jlong tag) { JavaObjectMap::onObjectFree(tag); }
