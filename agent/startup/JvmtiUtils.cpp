// JVMTI utility functions; see JvmtiUtils.h.
#include "startup/JvmtiUtils.h"

#include <time.h>

#include "foundation/Logger.h"
#include "foundation/OsSpecific.h"
#include "startup/AgentGlobals.h"
#include "startup/Options.h"

XStringImpl<char> getJvmtiErrorName(jvmtiEnv* env, jvmtiError error) {
  XStringImpl<char> text;
  text.appendLong(static_cast<long>(static_cast<int>(error)));
  text.appendChar(':');
  char* name = nullptr;
  if (env != nullptr) env->GetErrorName(error, &name);
  text = text + (name != nullptr ? name : "<null>");
  if (name != nullptr) env->Deallocate(reinterpret_cast<unsigned char*>(name));
  return text;
}

void check_JVMTI_error_impl(jvmtiError error, const char* file, int line) {
  if (error == JVMTI_ERROR_NONE) return;
  XStringImpl<char> text =
      XStringImpl<char>("ERROR: JVMTI error ") + getJvmtiErrorName(ourJVMTI, error) + " at " + file;
  text.appendChar(':');
  text.appendLong(line);
  Logger::error(text, "JvmtiUtils", __LINE__);
}

namespace {

long monotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long>(now.tv_sec) * 1000L + now.tv_nsec / 1000000L;
}

// A raw monitor wait blocks the thread as the JVM sees it; gives what is
// left of the time when the wait could not be had.
long waitOnPrivateMonitor(jvmtiEnv* env, int ms) {
  jrawMonitorID monitor = nullptr;
  if (env->CreateRawMonitor("KPXAgent sleep", &monitor) != JVMTI_ERROR_NONE || monitor == nullptr) return ms;
  long deadline = monotonicMs() + ms;
  long left = ms;
  if (env->RawMonitorEnter(monitor) == JVMTI_ERROR_NONE) {
    for (; left > 0; left = deadline - monotonicMs()) {
      jvmtiError error = env->RawMonitorWait(monitor, left);
      // An interrupt is cleared by the wait; anything else ends it.
      if (error != JVMTI_ERROR_NONE && error != JVMTI_ERROR_INTERRUPT) break;
    }
    env->RawMonitorExit(monitor);
  }
  env->DestroyRawMonitor(monitor);
  return left > 0 ? left : 0;
}

}  // namespace

void sleepInAgentThread(int ms) {
  if (ms <= 0) return;
  jvmtiEnv* env = ourJVMTI;
  long left = env == nullptr ? ms : waitOnPrivateMonitor(env, ms);
  if (left > 0) x_sleep_ms(static_cast<int>(left));
}

unsigned char* allocate(jlong size) {
  unsigned char* memory = nullptr;
  check_JVMTI_error_impl(ourJVMTI->Allocate(size, &memory), "JvmtiUtils", __LINE__);
  return memory;
}

void releaseJvmtiArray(void* memory) {
  if (memory != nullptr && ourJVMTI != nullptr) ourJVMTI->Deallocate(static_cast<unsigned char*>(memory));
}

void deallocate(void* memory) {
  check_JVMTI_error_impl(ourJVMTI->Deallocate(static_cast<unsigned char*>(memory)), "JvmtiUtils", __LINE__);
}

XStringImpl<char> getSystemProperty(const char* name) {
  char* value = nullptr;
  ourJVMTI->GetSystemProperty(name, &value);
  if (value == nullptr) return XStringImpl<char>();
  XStringImpl<char> result(value);
  ourJVMTI->Deallocate(reinterpret_cast<unsigned char*>(value));
  return result;
}

XStringImpl<char> classSignatureToJavaName(const XStringImpl<char>& signature) {
  int dimensions = 0;
  while (dimensions < signature.length && signature.text[dimensions] == '[') dimensions++;
  XStringImpl<char> base;
  XStringImpl<char> rest = signature.substring(dimensions, signature.length);
  if (rest.length >= 2 && rest.text[0] == 'L' && rest.text[rest.length - 1] == ';') {
    base = rest.substring(1, rest.length - 1);
    for (int i = 0; i < base.length; i++) {
      if (base.text[i] == '/') base.text[i] = '.';
    }
  } else if (rest.length == 1) {
    switch (rest.text[0]) {
      case 'Z':
        base = "boolean";
        break;
      case 'B':
        base = "byte";
        break;
      case 'C':
        base = "char";
        break;
      case 'S':
        base = "short";
        break;
      case 'I':
        base = "int";
        break;
      case 'J':
        base = "long";
        break;
      case 'F':
        base = "float";
        break;
      case 'D':
        base = "double";
        break;
      case 'V':
        base = "void";
        break;
      default:
        base = rest;
    }
  } else {
    base = rest;
  }
  for (int i = 0; i < dimensions; i++) base = base + "[]";
  return base;
}

XStringImpl<char> getClassNameJvmti(jclass klass, const char* fallback) {
  if (klass == nullptr) Logger::error("assertion failed", "JvmtiUtils", __LINE__);
  char* signature = nullptr;
  jvmtiError error = ourJVMTI->GetClassSignature(klass, &signature, nullptr);
  if (error != JVMTI_ERROR_NONE) {
    if (fallback != nullptr) return XStringImpl<char>(fallback);
    check_JVMTI_error_impl(error, "JvmtiUtils", __LINE__);
  }
  if (signature == nullptr) Logger::error("assertion failed: value is NULL", "JvmtiUtils", __LINE__);
  XStringImpl<char> name = classSignatureToJavaName(signature);
  deallocate(signature);
  return name;
}

jvmtiError iterateOverHeapEither(jvmtiEnv* env, jvmtiHeapObjectCallback callback, const void* userData) {
  return env->IterateOverHeap(JVMTI_HEAP_OBJECT_EITHER, callback, userData);
}
