// Whether the loader that defines a loading class can resolve a probe's
// class: a call woven to a probe its loader cannot see would throw
// NoClassDefFoundError at every call. Asked by the class-file load hook
// under ourLock; reads the loader chain through JNI fields only, so no Java
// code runs inside the hook.
#pragma once

#include <jni.h>

#include "foundation/XString.h"

class ProbeDescriptor;

// The defining loader of a class the hook sees (null: the bootstrap loader).
struct LoadingClassLoader {
  JNIEnv* jni;
  jobject loader;
};

// False when `loading` cannot see the probe's class; the first time for a
// probe and loader name (a loader without a name: for that loader) it logs
// one line naming both and the loading class (dotted).
// True whenever the answer is not known (no loader given, a probe class of
// unknown home, a JVM whose loader fields differ).
bool isProbeVisibleToLoader(const ProbeDescriptor* probe, const LoadingClassLoader* loading,
                            const XStringImpl<char>& loadingClass);
// Whether `loading` is the loader the probe's class was registered for (the
// bootstrap or the system class loader); false when that is not known.
bool isProbeHomeLoader(const ProbeDescriptor* probe, const LoadingClassLoader* loading);
// For the probe's own class defined by `loading`: when that is known to be
// another loader than the probe's (a plugin that bundles a copy of the
// probe), one line the first time for the probe and loader name (a loader
// without a name: for that loader).
void noteProbeClassOfAnotherLoader(const ProbeDescriptor* probe, const LoadingClassLoader* loading);
