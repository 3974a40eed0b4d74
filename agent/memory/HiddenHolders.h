// Objects that the JVM keeps alive through places the JVMTI walk from its
// roots never reports, held as JNI global references while the next walk
// runs, so that it starts from them too: every class object (a hidden
// class's statics and constant pool), the values of the class objects' own
// instance fields (reflection data, cached names, enum constants, class
// data), every java.lang.Thread (the JVM's hidden threads) and every method
// handle (call sites and lambdas that only a constant pool holds). What
// only the JVM's internal fields hold (a class's cached source file name,
// a constant pool's other resolved entries, the launcher's own local
// references) stays out of reach. Nothing here fails the snapshot: a JVMTI
// error leaves holders out.
#pragma once

#include <jni.h>

#include "foundation/XVector.h"

class HiddenHolders {
 public:
  // Gathers them; needs the class step's tags in
  // ourJVMTI_SnapshotTemp_Classes.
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
