// Lock scope guard; see LockHolder.h.
#include "foundation/LockHolder.h"

LockHolder::LockHolder(XLock* lock, const char*) : myLock(lock) {
  if (myLock != nullptr) myLock->enterLock();
}

LockHolder::~LockHolder() {
  if (myLock != nullptr) myLock->exitLock();
}
