// The one interface of the two CPU samplers: the synchronous one, which
// reads every thread's stack through JVMTI in the sampler thread, and the
// asynchronous one, which takes stacks in a profiling-signal handler.
#pragma once

#include <jni.h>

#include "foundation/LockHolder.h"
#include "foundation/XString.h"

class SamplingSettings;

class Sampler {
 public:
  // Empty on success, else the reason.
  virtual XStringImpl<char> start(long mode, const SamplingSettings& settings) = 0;
  virtual void stop() = 0;
  // One tick, under ourLock.
  virtual void doSample(const LockHolder& lock, JNIEnv* env) = 0;

 protected:
  ~Sampler() = default;
};
