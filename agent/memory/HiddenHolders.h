// Objects that the JVM keeps alive through places the JVMTI walk from its
// roots never reports, held as JNI global references while the next walk
// runs, so that it starts from them too: every class object (a hidden
// class's statics and constant pool), the values of the class objects' own
// instance fields (reflection data, cached names, enum constants, class
// data), every java.lang.Thread (the JVM's hidden threads), every method
// handle (call sites and lambdas that only a constant pool holds) and every
// String[] (main's arguments, which after an attach only the launcher
// holds). The instance count's heap walk marks those instances in
// ourJVMTI_ClassInstanceStats on its way, so that no walk of their own is
// needed; the count takes the marks away when the capture ends. What only
// the JVM's internal fields hold (a class's cached source file name, a
// constant pool's other resolved entries, the launcher's other local
// references) stays out of reach. Nothing here fails the snapshot: a JVMTI
// error leaves holders out.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include "foundation/XVector.h"

// The tag the instance count gives a thread or method handle in
// ourJVMTI_ClassInstanceStats, where classes carry their row index.
const jlong HIDDEN_HOLDER_MARK = -1;

// Takes those marks away again; a JVMTI error leaves them.
void clearHiddenHolderMarks(JNIEnv* env);

// Tells the classes whose instances are hidden holders; when not wanted,
// none.
class HolderClasses {
 public:
  HolderClasses(JNIEnv* env, bool wanted);
  ~HolderClasses();
  HolderClasses(const HolderClasses&) = delete;
  HolderClasses& operator=(const HolderClasses&) = delete;

  bool includes(jclass cls) const;

 private:
  JNIEnv* myEnv;
  XVector<jclass, 2> myRoots;
};

class HiddenHolders {
 public:
  // Gathers them; needs the class step's tags in
  // ourJVMTI_SnapshotTemp_Classes and the instance count's marks.
  explicit HiddenHolders(JNIEnv* env);
  ~HiddenHolders();
  HiddenHolders(const HiddenHolders&) = delete;
  HiddenHolders& operator=(const HiddenHolders&) = delete;

  int count() const { return myHeld.length; }

 private:
  void hold(jobject object);

  JNIEnv* myEnv;
  XVector<jobject, 10> myHeld;
};
