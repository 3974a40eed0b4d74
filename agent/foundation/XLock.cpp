// Recursive named mutex and the global lock; see XLock.h.
#include "foundation/XLock.h"

XLock ourLock("ourLock");

XLock::XLock(const XStringImpl<char>& lockName) : name(lockName) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

XLock::~XLock() = default;

void XLock::enterLock() { pthread_mutex_lock(&mutex); }

void XLock::exitLock() { pthread_mutex_unlock(&mutex); }
