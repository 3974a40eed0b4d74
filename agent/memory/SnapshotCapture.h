// Snapshot capture: counts instances, takes ourLock, stops the other Java
// threads, brings the database up to date and has the snapshot file
// written; on every way out the threads are resumed in reverse order, the
// pseudo lock lowered and ourLock released. findSnapshot tells whether the
// snapshot table names a path.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include "foundation/JniUtils.h"
#include "foundation/LockHolder.h"
#include "foundation/XString.h"
#include "foundation/XVector.h"

extern const char* const CANNOT_OPEN_SNAPSHOT;

// Null when the snapshot was written, else a Java string with the error.
jstring captureSnapshotJVMTI(JNIEnv* env, jstring path, int progressSocket, long snapshotFlags);

// Under ourLock: whether a snapshot row has exactly this path.
bool findSnapshot(const LockHolder& lock, const XStringImpl<char>& path);

// A heap holds secrets: a new snapshot file is created exclusively and
// owner-only; an existing regular file of ours with no other name (never
// a symbolic link or a hard link) is truncated and made owner-only. -1 on
// failure.
int openSnapshotFileForWrite(const XStringImpl<char>& path);

// The thread-suspension part of capture, apart for its own tests:
// suspends every thread whose ThreadInfo differs from the caller's and
// resumes them in reverse order when destroyed.
class SuspendedThreads {
 public:
  explicit SuspendedThreads(JNIEnv* env) : myEnv(env) {}
  ~SuspendedThreads() { resumeAll(); }

  SuspendedThreads(const SuspendedThreads&) = delete;
  SuspendedThreads& operator=(const SuspendedThreads&) = delete;

  void suspendOthers();
  void resumeAll();
  int count() const { return myThreads.length; }

 private:
  JNIEnv* myEnv;
  XVector<jthread, 10> myThreads;
  LocalRefFrame* myFrame = nullptr;
};
