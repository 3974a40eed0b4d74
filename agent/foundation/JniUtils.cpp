// JNI helpers; see JniUtils.h. Queries of a pending throwable save it, clear
// it, ask and raise it again: JNI allows almost no call with an exception
// pending.
#include "foundation/JniUtils.h"

#include <atomic>
#include <new>

#include "foundation/JniCriticalArray.h"
#include "foundation/Logger.h"

namespace {

const char* const SOURCE = "JniUtils";

std::atomic<jclass> ourRuntimeExceptionClass{nullptr};

void failNull(int line) { Logger::error("assertion failed: value is NULL", SOURCE, line); }

// The throwable's text with the exception taken out of the way meanwhile;
// `restore` raises it again afterwards.
XStringImpl<char> describePending(JNIEnv* jni, jthrowable pending, bool restore) {
  jni->ExceptionClear();
  XStringImpl<char> text = getExceptionMessage(jni, pending);
  // Whatever the description itself raised must not mask the original.
  if (jni->ExceptionCheck()) jni->ExceptionClear();
  if (restore) jni->Throw(pending);
  return text;
}

}  // namespace

jstring newJavaString(JNIEnv* jni, const char* text) {
  if (text == nullptr) return nullptr;
  jstring result = jni->NewStringUTF(text);
  if (jni->ExceptionCheck()) jni->ExceptionClear();
  return result;
}

jstring newJavaString(JNIEnv* jni, const XStringImpl<char>& text) { return newJavaString(jni, text.text); }

XStringImpl<char> createXS(JNIEnv* jni, jstring string) {
  if (string == nullptr) return XStringImpl<char>();
  const char* chars = jni->GetStringUTFChars(string, nullptr);
  if (chars == nullptr) xstringFail(108);
  XStringImpl<char> result;
  try {
    result = chars;
  } catch (...) {
    jni->ReleaseStringUTFChars(string, chars);
    throw;
  }
  jni->ReleaseStringUTFChars(string, chars);
  return result;
}

XStringImpl<char>* createXSPtr(JNIEnv* jni, jstring string) {
  if (string == nullptr) return nullptr;
  const char* chars = jni->GetStringUTFChars(string, nullptr);
  if (chars == nullptr) {
    Logger::message("error: GetStringUTFChars failed");
    jthrowable pending = jni->ExceptionOccurred();
    if (pending != nullptr) {
      XStringImpl<char> text = describePending(jni, pending, false);
      Logger::messageWithStats(XStringImpl<char>("(previous error additional info): exception message: ") + text);
      jni->DeleteLocalRef(pending);
    }
    return nullptr;
  }
  XStringImpl<char>* result = nullptr;
  try {
    result = new XStringImpl<char>(chars);
  } catch (...) {
    jni->ReleaseStringUTFChars(string, chars);
    throw;
  }
  jni->ReleaseStringUTFChars(string, chars);
  return result;
}

void fillStringVectorFromJArray(JNIEnv* jni, jobjectArray array, XVectorSafe<XStringImpl<char> >* out) {
  if (array == nullptr) failNull(105);
  if (out == nullptr) failNull(106);
  jsize length = jni->GetArrayLength(array);
  for (jsize i = 0; i < length; i++) {
    jstring element = static_cast<jstring>(jni->GetObjectArrayElement(array, i));
    out->push(createXS(jni, element));
    // Large arrays would otherwise exhaust the native frame's local slots.
    if (element != nullptr) jni->DeleteLocalRef(element);
  }
}

template <class T>
void fillVectorFromJArray(JNIEnv* jni, XVector<T, 10>* out, jarray array) {
  if (jni == nullptr) failNull(127);
  if (out == nullptr) failNull(128);
  if (array == nullptr) failNull(77);
  jsize length = jni->GetArrayLength(array);
  if (length <= 0) return;
  // Grown before the critical region: no allocation may fail inside it.
  XVector<T, 10> staging(length);
  T* elements = static_cast<T*>(jni->GetPrimitiveArrayCritical(array, nullptr));
  if (elements == nullptr) return;
  for (jsize i = 0; i < length; i++) staging.push(elements[i]);
  jni->ReleasePrimitiveArrayCritical(array, elements, JNI_ABORT);
  for (jsize i = 0; i < length; i++) out->push(staging.items[i]);
}

template void fillVectorFromJArray<char>(JNIEnv*, XVector<char, 10>*, jarray);
template void fillVectorFromJArray<unsigned char>(JNIEnv*, XVector<unsigned char, 10>*, jarray);
template void fillVectorFromJArray<int>(JNIEnv*, XVector<int, 10>*, jarray);

jobjectArray newStringArray(JNIEnv* jni, const XVectorSafe<XStringImpl<char> >* strings) {
  if (strings == nullptr) failNull(88);
  jclass stringClass = findClass(jni, "java/lang/String");
  jobjectArray array = jni->NewObjectArray(strings->length, stringClass, nullptr);
  assertJniImpl(jni, SOURCE, 92);
  jni->DeleteLocalRef(stringClass);
  for (int i = 0; i < strings->length; i++) {
    jstring element = newJavaString(jni, (*strings)[i]);
    jni->SetObjectArrayElement(array, i, element);
    if (element != nullptr) jni->DeleteLocalRef(element);
  }
  return array;
}

jintArray newJIntArray(JNIEnv* jni, const XVector<int, 10>* values) {
  jintArray array = jni->NewIntArray(values->length);
  if (array == nullptr) {
    if (jni->ExceptionCheck()) jni->ExceptionClear();
    return nullptr;
  }
  if (values->length == 0) return array;
  // Checked before the critical region: failing inside it would leave the
  // JVM's array pinned.
  (void)values->get(values->length - 1);
  jint* elements = static_cast<jint*>(jni->GetPrimitiveArrayCritical(array, nullptr));
  if (elements == nullptr) return nullptr;
  for (int i = 0; i < values->length; i++) elements[i] = values->items[i];
  jni->ReleasePrimitiveArrayCritical(array, elements, 0);
  return array;
}

jbyteArray newJByteArray(JNIEnv* jni, const XVector<unsigned char, 10>* bytes) {
  jbyteArray array = jni->NewByteArray(bytes->length);
  if (array == nullptr) {
    if (jni->ExceptionCheck()) jni->ExceptionClear();
    return nullptr;
  }
  jni->SetByteArrayRegion(array, 0, bytes->length, reinterpret_cast<const jbyte*>(bytes->items));
  return array;
}

XStringImpl<char> getExceptionMessage(JNIEnv* jni, jthrowable throwable) {
  if (throwable == nullptr) return XStringImpl<char>();
  jclass throwableClass = jni->GetObjectClass(throwable);
  if (throwableClass == nullptr) return XStringImpl<char>();
  jclass classClass = jni->FindClass("java/lang/Class");
  if (classClass == nullptr) return XStringImpl<char>();
  jmethodID getName = jni->GetMethodID(classClass, "getName", "()Ljava/lang/String;");
  if (getName == nullptr) return XStringImpl<char>();
  jstring name = static_cast<jstring>(jni->CallObjectMethod(throwableClass, getName));
  if (name == nullptr || jni->ExceptionCheck()) return XStringImpl<char>();
  jmethodID getMessage = jni->GetMethodID(throwableClass, "getMessage", "()Ljava/lang/String;");
  if (getMessage == nullptr) return XStringImpl<char>();
  jstring message = static_cast<jstring>(jni->CallObjectMethod(throwable, getMessage));
  if (message == nullptr || jni->ExceptionCheck()) return XStringImpl<char>();
  return createXS(jni, name) + ": " + createXS(jni, message);
}

void assertJniImpl(JNIEnv* jni, const char* file, int line) {
  jthrowable pending = jni->ExceptionOccurred();
  if (pending == nullptr) return;
  if (file == nullptr) xstringFail(222);
  XStringImpl<char> text = XStringImpl<char>("assertJni failed at ") + file;
  text.appendChar(':');
  text.appendLong(line);
  text.appendChar('\n');
  text.append(describePending(jni, pending, true));
  jni->DeleteLocalRef(pending);
  Logger::error(text, SOURCE, 48);
}

jclass findClass(JNIEnv* jni, const char* name) {
  jclass result = jni->FindClass(name);
  if (result == nullptr) Logger::message(XStringImpl<char>("findClass failed: ") + name);
  assertJniImpl(jni, SOURCE, 124);
  return result;
}

void throwException(JNIEnv* jni, const XStringImpl<char>& message) {
  jclass cls = ourRuntimeExceptionClass.load();
  if (cls == nullptr) {
    jclass local = findClass(jni, "java/lang/RuntimeException");
    if (local == nullptr) return;
    cls = static_cast<jclass>(jni->NewGlobalRef(local));
    jni->DeleteLocalRef(local);
    if (cls == nullptr) return;
    ourRuntimeExceptionClass.store(cls);
  }
  jni->ThrowNew(cls, message.text);
}

void throwExceptionAssertionFailed(JNIEnv* jni) {
  throwException(jni, "assertion failed in native code; see agent log for detail");
}

void throwOutOfMemoryException(JNIEnv* jni) { throwException(jni, "db::oome"); }

void cleanupAfterRetransformClassesFailure(JNIEnv* jni) {
  jthrowable pending = jni->ExceptionOccurred();
  if (pending == nullptr) return;
  jni->DeleteLocalRef(pending);
  jni->ExceptionClear();
  Logger::message("warning: (additional info) retransform failed with JNI exception");
}

namespace {

// Room beyond the array for the few references each element's handling
// makes and deletes again (a superclass, a class name, a thread group).
const jint FRAME_HEADROOM = 32;

bool pushFrame(JNIEnv* jni, jint capacity) {
  if (jni->PushLocalFrame(capacity) == JNI_OK) return true;
  // Refused beyond the JVM's most local references per frame (an
  // OutOfMemoryError is pending then): the caller goes on without.
  if (jni->ExceptionCheck()) jni->ExceptionClear();
  return false;
}

}  // namespace

void LocalRefFrame::open(jint count) {
  if (myJni == nullptr || myPushed) return;
  jint capacity = count > 0 && count < 0x7FFFFFFF - FRAME_HEADROOM ? count + FRAME_HEADROOM : FRAME_HEADROOM;
  // A frame too large for the JVM: a small one still counts the array.
  myPushed = pushFrame(myJni, capacity) || pushFrame(myJni, FRAME_HEADROOM);
}

void LocalRefFrame::hold(jvmtiStackInfo* stacks, jint count) {
  open(count);
  for (jint i = 0; i < count && stacks != nullptr; i++) myHeld.push(stacks[i].thread);
}

void LocalRefFrame::drop(jint index) {
  if (index < 0 || index >= myHeld.length || myHeld.items[index] == nullptr) return;
  myJni->DeleteLocalRef(myHeld.items[index]);
  myHeld.items[index] = nullptr;
}

jobject LocalRefFrame::popKeeping(jobject kept) {
  if (myJni == nullptr) return kept;
  for (int i = 0; i < myHeld.length; i++) {
    jobject ref = myHeld.items[i];
    if (ref != nullptr && ref != kept) myJni->DeleteLocalRef(ref);
  }
  myHeld.clear();
  if (myPushed) {
    myPushed = false;
    myJni->PopLocalFrame(nullptr);
  }
  return kept;
}

JniCriticalArray::JniCriticalArray(JNIEnv* jni, jarray array, bool writable)
    : length(0), elements(nullptr), myJni(jni), myArray(array), myWritable(writable) {
  if (array == nullptr) failNull(writable ? 52 : 77);
  length = jni->GetArrayLength(array);
}
