// A named recursive in-process mutex, and the agent's global lock ourLock,
// which guards the profiling database, event playback, thread data,
// snapshot writing and table transfer. Entered only through LockHolder.
#pragma once

#include <pthread.h>

#include "foundation/XString.h"

class XLock {
 public:
  pthread_mutex_t mutex;
  // For diagnostics only.
  XStringImpl<char> name;

  explicit XLock(const XStringImpl<char>& lockName);
  // The mutex is left alone: at process exit another thread may still be
  // inside the global lock.
  ~XLock();

  XLock(const XLock&) = delete;
  XLock& operator=(const XLock&) = delete;

  void enterLock();
  void exitLock();
};

extern XLock ourLock;
