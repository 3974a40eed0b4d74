// The heap dump of a memory snapshot, the part of the snapshot write that
// performance snapshots skip: dump ids for every object and class, thread
// stacks and locals for the roots, class layouts, the object count in the
// header, name strings and class loads, the heap dump segment and its end
// record, the rows changed meanwhile; after the file is closed, the patch
// pass (whose walk also starts from the hidden holders), the records of
// the objects that walk did not meet taken out again (Reachability.h) and
// the appended class references. Runs under ourLock.
#pragma once

#include <jni.h>

#include "foundation/LockHolder.h"
#include "foundation/XString.h"

class DB;
class Progress;
class SnapshotWriter;

// Before the header: the root kinds' string ids, a clean state.
void beginHeapDump();
// From the pseudo frames to the second table record. Returns the file
// window [*segmentStart, *placeholderEnd) that the patch pass maps.
// `path` names the snapshot file: an aside file for the primitive arrays
// is made in its directory.
void writeHeapDump(const LockHolder& lock, JNIEnv* env, DB* db, const XStringImpl<char>& path,
                   SnapshotWriter& writer, Progress* progress, int* stamps, long* segmentStart,
                   long* placeholderEnd);
// The object records of the open segment: instance and object-array
// placeholders with instance primitive fields in their blocks, then the
// primitive arrays; *placeholderEnd is where the placeholders end. In one
// heap walk through an aside file when the segment has room for certain,
// else in two. `largestBlock` is the largest instance field block.
void writeObjectRecords(const XStringImpl<char>& path, SnapshotWriter& writer, long count, long largestBlock,
                        long* placeholderEnd);
// For tests: a segment split counts as possibly due, so the two walks run.
struct HeapDumpTestHooks {
  bool segmentSplitDue = false;
};
extern HeapDumpTestHooks ourHeapDumpTestHooks;
// After the file is closed: the patch pass, then the appended class
// references; each empty on success, else the error text.
XStringImpl<char> patchHeapDump(JNIEnv* env, const XStringImpl<char>& path, long segmentStart,
                                long placeholderEnd);
XStringImpl<char> appendHeapDumpClassReferences(const XStringImpl<char>& path);
// Writes the header's "oid_count" value again: the count right-aligned in
// ten characters; the writer ends at the end of the file.
void writeObjectCount(SnapshotWriter& writer, long count);
// The generation just added is stamped on the heap by the numbering; when
// the snapshot ends before the numbering is complete, endHeapDump walks the
// heap for it.
void deferGenerationStamp();
// Releases the per-snapshot state; also after a failure.
void endHeapDump();
