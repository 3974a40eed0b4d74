// Writes one snapshot file under ourLock, after capture has suspended the
// other threads and played their events: the header with the event-table
// descriptions and one record holding every database table. Memory
// snapshots (flag 0x1) add a heap dump (HeapDump.h).
#pragma once

#include <jni.h>

#include "foundation/LockHolder.h"
#include "foundation/XString.h"

class InstanceCounting;

const long SNAPSHOT_FLAG_MEMORY = 0x1;
const long SNAPSHOT_FLAG_NO_PROGRESS = 0x800;

// Empty on success, else the error text. Closes fd in every case.
XStringImpl<char> writeSnapshotNew(const LockHolder& lock, JNIEnv* env, int fd, int progressSocket,
                                   const XStringImpl<char>& path, long flags, InstanceCounting* counting);
