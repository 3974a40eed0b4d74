// Stand-ins of the asynchronous sampler's entry points.
#include "cpu/AsyncSampler.h"

#include <signal.h>

#include "startup/StandIns.h"

XStringImpl<char> AsyncSampler::start(long, const SamplingSettings&) {
  noteStandInCall("AsyncSampler::start");
  return XStringImpl<char>("asynchronous sampling is not available in this build");
}
void AsyncSampler::stop() { noteStandInCall("AsyncSampler::stop"); }
void AsyncSampler::doSample(const LockHolder&, JNIEnv*) { noteStandInCall("AsyncSampler::doSample"); }

void AsyncSampler::onAttach() { noteStandInCall("AsyncSampler::onAttach"); }
void AsyncSampler::onThreadStart(const LockHolder&, jthread, ThreadInfo*) {
  noteStandInCall("AsyncSampler::onThreadStart");
}
void AsyncSampler::onThreadEnd(const LockHolder&, ThreadInfo*) { noteStandInCall("AsyncSampler::onThreadEnd"); }
void AsyncSampler::addJavaMethod(const void*, jint, jmethodID) { noteStandInCall("AsyncSampler::addJavaMethod"); }
void AsyncSampler::removeJavaMethod(const void*, jmethodID) { noteStandInCall("AsyncSampler::removeJavaMethod"); }
void AsyncSampler::addRuntimeStub(const void*, jint, const char*) { noteStandInCall("AsyncSampler::addRuntimeStub"); }
void AsyncSampler::disableForCurrentThread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPROF);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
