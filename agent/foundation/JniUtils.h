// The agent's one layer over JNI: Java strings and arrays to and from the
// agent's strings and vectors, checks for pending Java exceptions, class
// lookup with logging, and the Java exceptions natives report failures with.
// Strings cross as the JVM's modified UTF-8 bytes, unchanged.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include "foundation/XString.h"
#include "foundation/XVector.h"

jstring newJavaString(JNIEnv* jni, const char* text);
jstring newJavaString(JNIEnv* jni, const XStringImpl<char>& text);

// Empty for a null string.
XStringImpl<char> createXS(JNIEnv* jni, jstring string);
// Owned by the caller; null for a null string or a failed conversion.
XStringImpl<char>* createXSPtr(JNIEnv* jni, jstring string);

void fillStringVectorFromJArray(JNIEnv* jni, jobjectArray array, XVectorSafe<XStringImpl<char> >* out);
// Instances for char, unsigned char (Java byte[]) and int.
template <class T>
void fillVectorFromJArray(JNIEnv* jni, XVector<T, 10>* out, jarray array);

jobjectArray newStringArray(JNIEnv* jni, const XVectorSafe<XStringImpl<char> >* strings);
jintArray newJIntArray(JNIEnv* jni, const XVector<int, 10>* values);
jbyteArray newJByteArray(JNIEnv* jni, const XVector<unsigned char, 10>* bytes);

// "<class name>: <message>", or empty when any part is missing.
XStringImpl<char> getExceptionMessage(JNIEnv* jni, jthrowable throwable);

// Reports a pending Java exception through Logger::error (which throws);
// the Java exception stays pending. `file` is the caller's source name
// without directory or extension.
void assertJniImpl(JNIEnv* jni, const char* file, int line);

// Null (logged) when the class is not found and nothing is pending.
jclass findClass(JNIEnv* jni, const char* name);

void throwException(JNIEnv* jni, const XStringImpl<char>& message);
void throwExceptionAssertionFailed(JNIEnv* jni);
void throwOutOfMemoryException(JNIEnv* jni);

// Clears what a failed RetransformClasses left pending, with a warning.
void cleanupAfterRetransformClassesFailure(JNIEnv* jni);

// The local references a JVMTI call hands out by the array (threads, stack
// traces, classes), held in a frame sized from the array. A checked JNI
// (-Xcheck:jni) counts every live local reference of the thread, those of
// outer frames too, against the room of the innermost frame, and raises
// that room on EnsureLocalCapacity only when the asked capacity alone
// exceeds it: an array that lands in a frame already holding references
// overflows it at the next JNI call. hold() opens a frame right after the
// call, whose room counts the array and everything live already and has
// one more reference per element; at the end (also on an exception) the
// held references are deleted in it and the frame goes. Every reference
// of the array is the holder's: the caller deletes none itself (drop()).
class LocalRefFrame {
 public:
  explicit LocalRefFrame(JNIEnv* jni) : myJni(jni), myPushed(false) {}
  ~LocalRefFrame() { pop(); }
  LocalRefFrame(const LocalRefFrame&) = delete;
  LocalRefFrame& operator=(const LocalRefFrame&) = delete;

  // Right after the call, before any other JNI call; null entries are
  // skipped. Several arrays of one call may be held.
  template <class Ref>
  void hold(Ref* refs, jint count) {
    open(count);
    for (jint i = 0; i < count && refs != nullptr; i++) myHeld.push(refs[i]);
  }
  void hold(jvmtiStackInfo* stacks, jint count);
  // Deletes a held reference now, the index-th in the order held, for the
  // few that must go early.
  void drop(jint index);
  // Deletes the held references and closes the frame.
  void pop() { popKeeping(nullptr); }
  // The same, but one held reference stays, and is returned, as a
  // reference of the caller's frame.
  jobject popKeeping(jobject kept);

 private:
  void open(jint count);

  JNIEnv* myJni;
  bool myPushed;
  XVector<jobject, 10> myHeld;
};
