// Failure reporting of the entry guard; see Guard.h.
#include "foundation/Guard.h"

#include <atomic>

#include "foundation/Logger.h"

namespace {

// A global reference to java/lang/RuntimeException, made on first use. Two
// threads racing here may both make one; either is valid.
std::atomic<jclass> ourRuntimeExceptionClass{nullptr};

}  // namespace

void reportGuardedFailure(const char* file, int line) noexcept {
  try {
    Logger::exceptionCaught(file, line);
  } catch (...) {
  }
}

void raiseJavaFailure(JNIEnv* env, GuardOutcome outcome) noexcept {
  if (env == nullptr || outcome == GuardOutcome::Completed) return;
  // JNI calls are not allowed with an exception pending; ours takes its place.
  if (env->ExceptionCheck()) env->ExceptionClear();
  jclass cls = ourRuntimeExceptionClass.load();
  if (cls == nullptr) {
    jclass local = env->FindClass("java/lang/RuntimeException");
    if (local == nullptr) return;
    cls = static_cast<jclass>(env->NewGlobalRef(local));
    env->DeleteLocalRef(local);
    if (cls == nullptr) return;
    ourRuntimeExceptionClass.store(cls);
  }
  env->ThrowNew(cls, outcome == GuardOutcome::OutOfMemory
                         ? "db::oome"
                         : "assertion failed in native code; see agent log for detail");
}
