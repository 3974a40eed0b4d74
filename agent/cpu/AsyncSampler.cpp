// Stand-ins of the asynchronous sampler's entry points.
#include "cpu/AsyncSampler.h"

#include "startup/StandIns.h"

JavaSampling ourJavaSampling;

void AsyncSampler::onAttach() { noteStandInCall("AsyncSampler::onAttach"); }
void AsyncSampler::onThreadStart(const LockHolder&, jthread, ThreadInfo*) {
  noteStandInCall("AsyncSampler::onThreadStart");
}
void AsyncSampler::onThreadEnd(const LockHolder&, ThreadInfo*) { noteStandInCall("AsyncSampler::onThreadEnd"); }
void AsyncSampler::addJavaMethod(const void*, jint, jmethodID) { noteStandInCall("AsyncSampler::addJavaMethod"); }
void AsyncSampler::removeJavaMethod(const void*, jmethodID) { noteStandInCall("AsyncSampler::removeJavaMethod"); }
void AsyncSampler::addRuntimeStub(const void*, jint, const char*) { noteStandInCall("AsyncSampler::addRuntimeStub"); }
void AsyncSampler::disableForCurrentThread() { noteStandInCall("AsyncSampler::disableForCurrentThread"); }
