// The scope guard of every XLock acquisition, and the parameter convention
// built on it: a function taking `const LockHolder&` runs under ourLock (the
// holder is the caller's proof); one taking `const NoLock&` must be called
// without it. A holder over null holds nothing, for callers that know
// locking is unnecessary.
#pragma once

#include "foundation/XLock.h"

class LockHolder {
 public:
  // `location` names the caller's place, "File:line"; it is not kept.
  LockHolder(XLock* lock, const char* location);
  ~LockHolder();

  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

 private:
  XLock* myLock;
};

class NoLock {};
