// Switching the hooks of the runtime class com/tessaro/runtime/Callback:
// instrumented code calls four static hooks that ship empty; each start or
// stop of CPU profiling or allocation recording rebuilds the class from its
// pristine bytes with the body variants the running modes need and
// redefines it in the JVM.
#pragma once

#include <jni.h>

#include "foundation/XString.h"
#include "foundation/XVector.h"

class ClassFile;

// What decides the hook bodies.
struct CallbackModes {
  long status = 0;
  bool adaptiveTracing = true;
  bool lineNumbers = true;
  int counterFactor = 8;
  // Allocation sites beside the JVM's heap sampling serve exact recording
  // only, for threads not yet at their sampling point.
  bool besideHeapSampling = false;
};

// One hook body to copy: target <- source, both with the descriptor.
struct CallbackBodyCopy {
  const char* target;
  XStringImpl<char> source;
  const char* descriptor;
};

// The copies for the modes, in the order they are applied.
void chooseCallbackBodies(const CallbackModes& modes, XVectorSafe<CallbackBodyCopy>* out);
// The modes as the agent runs now.
CallbackModes currentCallbackModes();

// Replaces every attribute of method target (Code included) by a copy of
// method source's; both have the descriptor.
void copyMethodBody(ClassFile* cf, const XStringImpl<char>& target, const XStringImpl<char>& source,
                    const XStringImpl<char>& descriptor);

// The pristine class file: the embedded one, or the file under "_agent_cp".
void readPristineCallbackBytes(XVector<unsigned char, 10>* out);
// The class file with the bodies of the modes (pristine bytes in).
void buildCallbackClass(const XVector<unsigned char, 10>& pristine, const CallbackModes& modes,
                        XVector<unsigned char, 10>* out);

// Rebuilds and redefines the runtime class for the current modes. Takes
// ourLock; throws KPXRuntimeException on failure, the class then keeps
// the bodies of its previous redefinition.
void redefineCallback(JNIEnv* jni);
