// Stand-ins of exception recording.
#include "cpu/Exceptions.h"

#include "startup/StandIns.h"

void Exceptions::handleException(const NoLock&, JNIEnv*, ThreadInfo*, jobject, bool) {
  noteStandInCall("Exceptions::handleException");
}

void Exceptions::handleExceptionCatch(const NoLock&, JNIEnv*, ThreadInfo*, jobject) {
  noteStandInCall("Exceptions::handleExceptionCatch");
}
