// The start-up code's calls into the probe subsystem (registry, probe class
// path, class-loading probe, object maps), gathered in one seam.
#pragma once

#include <jni.h>

#include "foundation/XString.h"
#include "foundation/XVector.h"

// `boot`: the element was added to the bootstrap loader's search, else to
// the system class loader's.
void probesAppendClassPathElement(const XStringImpl<char>& element, bool boot);
void probesReadIgnoredPrefixesAndBCIFilter();
// The probe class path, the ignored prefixes and the probes registered but
// not yet applied back to none, as before a load: a failed attach leaves
// the library loaded.
void probesForgetLoadSettings();
// The probes of the activity list; status 1 in attach mode, else 0.
void probesRegisterStartupProbes(int status);
// Takes back the start-up probes whose classes could not be loaded where
// they will be (see Probes::checkProbeLinks), lists those that stay
// registered, and warns of program classes on probebootclasspath=; needs
// Java, so it runs once the VM is up, before the program's own code.
void probesCheckStartupProbes(JNIEnv* jni);
void probesRetransformAfterAttach(JNIEnv* jni);
// Once the start-up probes are checked: retransforms the loaded classes
// that they apply to, as an attach does; the load hook passed over the
// classes of the VM's first phase.
void probesRetransformAtStart(JNIEnv* jni);
void probesOnClassLoad(JNIEnv* jni, jclass klass);
// Once VM init is done: the classes loaded so far get no class-loading row.
void probesMarkClassesLoadedBefore(JNIEnv* jni);
void probesOnClassUnload(jlong tag);
void probesOnObjectFree(jlong tag);
