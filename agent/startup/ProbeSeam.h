// The start-up code's calls into the probe subsystem (registry, probe class
// path, class-loading probe, object maps), gathered in one seam.
#pragma once

#include <jni.h>

#include "foundation/XString.h"
#include "foundation/XVector.h"

void probesAppendClassPathElement(const XStringImpl<char>& element);
void probesReadIgnoredPrefixesAndBCIFilter();
// The probe class path and the ignored prefixes back to empty, as before a
// load: a failed attach leaves the library loaded.
void probesForgetLoadSettings();
// The probes of the activity list; status 1 in attach mode, else 0.
void probesRegisterStartupProbes(int status);
void probesRetransformAfterAttach(JNIEnv* jni);
void probesOnClassPrepare(JNIEnv* jni, jclass klass);
void probesOnClassUnload(jlong tag);
void probesOnObjectFree(jlong tag);
