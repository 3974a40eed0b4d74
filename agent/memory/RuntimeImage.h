// Class files of the JDK's runtime image (lib/modules), read through the
// image library the JDK ships with it. The JVM maps archived objects whose
// classes it has not loaded: JVMTI tells nothing of such a class's fields,
// and its class file is the one place that does.
#pragma once

#include "foundation/XString.h"
#include "foundation/XVector.h"

// What a class file of the image tells of its class's fields and supertypes.
struct ImageClass {
  XStringImpl<char> name;
  bool found = false;
  bool isInterface = false;
  XStringImpl<char> superclass;  // empty: none
  XVectorSafe<XStringImpl<char> > interfaces;
  XVectorSafe<XStringImpl<char> > fieldNames;
  XVectorSafe<XStringImpl<char> > fieldDescriptors;
  XVector<int, 10> fieldModifiers;
};

// The class of that internal name ("java/util/jar/Attributes$Name") in the
// image of the running JDK; not found when there is no image (Java 8), its
// library lacks an entry point, or the image has no such class or an
// unreadable one. Each class is read once and kept for the process, as the
// image never changes. Callers hold ourLock.
const ImageClass& findRuntimeImageClass(const XStringImpl<char>& internalName);
