// What the load sequence decides about the JVM from its properties and
// JVMTI version: vendor flags, the old VMs the agent refuses, and the Java
// major version. Pure functions, so that every rule can be tried without
// a JVM.
#pragma once

#include <jni.h>

#include "foundation/XString.h"

struct JvmIdentity {
  bool isOpenJ9;
  bool isIbm;
  bool isJava9orNewer;
  bool unsupported;
};

// classVersion: the property java.class.version (read for IBM VMs only).
JvmIdentity identifyJvm(const XStringImpl<char>& vendor, const XStringImpl<char>& version, jint jvmtiVersion,
                        const XStringImpl<char>& classVersion);

// "13-ea+33" -> 13, "11.0.2+9" -> 11; the java.vm.specification.version property when the
// VM version does not begin with a whole number; 0 when neither does.
int javaMajorVersion(const XStringImpl<char>& vmVersion, const XStringImpl<char>& specVersion);
