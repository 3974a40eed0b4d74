// Asynchronous (signal-based) CPU sampling as the start-up code and the
// JVMTI handlers reach it: thread registration, the compiled-code map and
// attach preparation. Stand-ins until the sampler is built.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include "cpu/Sampler.h"
#include "foundation/LockHolder.h"

class ThreadInfo;

class AsyncSampler : public Sampler {
 public:
  // Not built yet: start refuses, so the synchronous sampler stays in use.
  XStringImpl<char> start(long mode, const SamplingSettings& settings) override;
  void stop() override;
  void doSample(const LockHolder& lock, JNIEnv* env) override;

  void onAttach();
  void onThreadStart(const LockHolder& lock, jthread thread, ThreadInfo* info);
  void onThreadEnd(const LockHolder& lock, ThreadInfo* info);
  void addJavaMethod(const void* codeAddress, jint codeSize, jmethodID method);
  void removeJavaMethod(const void* codeAddress, jmethodID method);
  void addRuntimeStub(const void* address, jint length, const char* name);
  // Blocks the sampling signal in the calling thread.
  static void disableForCurrentThread();
};
