// Scoped critical access to a Java primitive array. Read-only sections are
// released with JNI_ABORT, writable ones with copy-back, on every way out
// of the scope. Nothing between taking and releasing may call JNI, block or
// log; users check their input before or report failures after.
#pragma once

#include <jni.h>

class JniCriticalArray {
 public:
  // A null array is an assertion failure ("JniUtils" line 77 when read-only,
  // 52 when writable). Takes the length only: every array of a native is
  // set up before the first is acquired, since no other JNI call may come
  // between acquiring and releasing.
  JniCriticalArray(JNIEnv* jni, jarray array, bool writable);
  JniCriticalArray(const JniCriticalArray&) = delete;
  JniCriticalArray& operator=(const JniCriticalArray&) = delete;
  ~JniCriticalArray() { release(); }

  // False when the JVM gives no pointer.
  bool acquire() {
    elements = myJni->GetPrimitiveArrayCritical(myArray, nullptr);
    return elements != nullptr;
  }

  void release() noexcept {
    if (elements != nullptr) myJni->ReleasePrimitiveArrayCritical(myArray, elements, myWritable ? 0 : JNI_ABORT);
    elements = nullptr;
  }

  int* ints() const { return static_cast<int*>(elements); }
  jlong* longs() const { return static_cast<jlong*>(elements); }

  jsize length;
  void* elements;

 private:
  JNIEnv* myJni;
  jarray myArray;
  bool myWritable;
};
