// The agent's one layer over JNI: Java strings and arrays to and from the
// agent's strings and vectors, checks for pending Java exceptions, class
// lookup with logging, and the Java exceptions natives report failures with.
// Strings cross as the JVM's modified UTF-8 bytes, unchanged.
#pragma once

#include <jni.h>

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

// A local reference frame of its own around a JVMTI call that hands out
// local references by the array (threads, classes). A checked JNI
// (-Xcheck:jni) holds every frame to the room it was given: after the call,
// expect() gives this one room for the array, before any other JNI call
// can find it too small. The frame and what is left in it go at the end.
class LocalRefFrame {
 public:
  explicit LocalRefFrame(JNIEnv* jni);
  ~LocalRefFrame() { pop(); }
  LocalRefFrame(const LocalRefFrame&) = delete;
  LocalRefFrame& operator=(const LocalRefFrame&) = delete;

  void expect(jint count);
  // Early, for a frame whose references must go at a point of the caller's.
  void pop();

 private:
  JNIEnv* myJni;
  bool myPushed;
};
