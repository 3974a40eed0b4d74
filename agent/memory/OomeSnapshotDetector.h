// Registers the heap dump that the JVM writes on an OutOfMemoryError as a
// snapshot: the thread "KPXAgent-OomeSnapshotDetector" watches the dump
// path and its java_pid<pid>.hprof file every 3 s, and once more when it is
// stopped, and registers the first that changes size. A dump still being
// written is registered at once.
#pragma once

#include "foundation/XString.h"

// The two files of one heap dump path and their sizes when watching began.
class OomeDumpWatch {
 public:
  XStringImpl<char> path;
  XStringImpl<char> pidFile;
  long pathStartSize;
  long pidFileStartSize;

  OomeDumpWatch(const XStringImpl<char>& dumpPath, int pid);
  // The file to register, or empty while neither has changed.
  XStringImpl<char> changedFile() const;
};

// Body of the detector thread; returns after registering one dump, at
// once when the heap dump path is empty, and soon after a stop request,
// having looked once more.
void oome_snapshot_detector();
// Asks a running detector to return (at VM death, or an attach that failed
// after starting it); cleared again before a detector starts.
void requestOomeSnapshotDetectorStop(bool stop);
