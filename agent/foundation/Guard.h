// The one guard around every entry from the JVM: natives, JVMTI callbacks
// and agent threads. Whatever the body throws is caught here, reported with
// Logger::exceptionCaught at the entry's place, and never unwinds into JVM
// frames. Natives then leave a java.lang.RuntimeException pending.
#pragma once

#include <jni.h>

#include <new>
#include <type_traits>

#include "foundation/KPXRuntimeException.h"

enum class GuardOutcome { Completed, AssertionFailed, OutOfMemory, OtherFailure };

// Logger::exceptionCaught at the place; a failure of the report itself is
// swallowed, since nothing may leave the guard.
void reportGuardedFailure(const char* file, int line) noexcept;

// Makes the Java exception of a failed native pending in env:
// "db::oome" after an allocation failure, else "assertion failed in native
// code; see agent log for detail". An exception already pending is replaced.
void raiseJavaFailure(JNIEnv* env, GuardOutcome outcome) noexcept;

template <class Body>
GuardOutcome runGuarded(const char* file, int line, Body&& body) noexcept {
  try {
    body();
    return GuardOutcome::Completed;
  } catch (const KPXRuntimeException&) {
    reportGuardedFailure(file, line);
    return GuardOutcome::AssertionFailed;
  } catch (const std::bad_alloc&) {
    reportGuardedFailure(file, line);
    return GuardOutcome::OutOfMemory;
  } catch (...) {
    reportGuardedFailure(file, line);
    return GuardOutcome::OtherFailure;
  }
}

// For JVMTI callbacks and agent threads: true when the body completed.
template <class Body>
bool guardCallback(const char* file, int line, Body&& body) noexcept {
  return runGuarded(file, line, body) == GuardOutcome::Completed;
}

// For a native returning nothing.
template <class Body>
void guardNative(JNIEnv* env, const char* file, int line, Body&& body) noexcept {
  GuardOutcome outcome = runGuarded(file, line, body);
  if (outcome != GuardOutcome::Completed) raiseJavaFailure(env, outcome);
}

// For a native returning a value: the body's result, or failureResult with
// the Java exception pending.
template <class R, class Body>
R guardNative(JNIEnv* env, const char* file, int line, R failureResult, Body&& body) noexcept {
  R result = failureResult;
  GuardOutcome outcome = runGuarded(file, line, [&] { result = body(); });
  if (outcome == GuardOutcome::Completed) return result;
  raiseJavaFailure(env, outcome);
  return failureResult;
}
