// What the agent knows about individual Java objects: every object that
// allocation recording records, or that gets a persistent id, has a record
// whose small positive index is the low half of its JVMTI tag. Freed
// objects bring their index back and leave their age per allocation site,
// which the flushes move into "alloc_info". Records live in chunks of 256
// and indexes are reused most recent first.
#pragma once

#include <jni.h>

#include "foundation/IndexPool.h"
#include "foundation/LockHolder.h"
#include "foundation/XLock.h"
#include "foundation/XMap.h"
#include "foundation/XSet.h"
#include "foundation/XString.h"

class ThreadInfo;

// allocTimeMs 0: no allocation data. allocator: > 0 a node of the thread's
// tree, < 0 minus a global frame, 0 none.
struct ObjectRecord {
  long allocTimeMs;
  int threadTrn;
  int allocator;
  int dumpObjectId;
  int persistentObjectId;
  bool myUsed;
};

typedef ObjectRecord JavaObjectInfo;

class ObjectEnumerator {
 public:
  static constexpr int CHUNK_SIZE = 256;

  XLock lock;

  explicit ObjectEnumerator(const XStringImpl<char>& lockName);
  ~ObjectEnumerator();

  ObjectEnumerator(const ObjectEnumerator&) = delete;
  ObjectEnumerator& operator=(const ObjectEnumerator&) = delete;

  // A new record for a recorded allocation; the object's whole tag becomes its index.
  void createObjectAllocator(jobject object, const ThreadInfo* thread, int allocator);
  // Gives the object a record with the id, keeping its generation.
  void setObjectID(jobject object, int id);
  // Copies a record in use into info; otherwise every field but myUsed is 0.
  void getJavaObjectInfo(int index, JavaObjectInfo* info);
  void setObjectIndex(int index, int dumpObjectId);
  // Records in use keep their ids but lose their allocation data.
  void clearAllocators();
  // Every record and pending age goes, for a new database: the tags that
  // named them went with a JVMTI environment that is gone.
  void forgetObjects();
  // pureTag: the low half of a freed object's tag; <= 0 is ignored.
  void onObjectFree(int pureTag);
  // Under ourLock; takes the enumerator's lock.
  void flushCollectedObjectAgesToDB(const LockHolder& globalLock);
  // Under ourLock and the enumerator's lock.
  void flushCollectedObjectAgesToDBImpl(const LockHolder& globalLock);
  // At a thread's end, after its events were played: node allocators of the
  // thread become frames, so nothing refers to its tree any more.
  void flushObjectAllocationDataForThread(const LockHolder& globalLock, ThreadInfo* thread);
  // Under ourLock; takes the enumerator's lock. Adds the TRN of every
  // recorded object's allocating thread, which memory snapshots name.
  void addAllocatingThreads(const LockHolder& globalLock, XSet<int>* trns);

  // For tests: the number of chunk slots and of pending age entries.
  int chunkSlots() const { return myChunkCount; }
  int pendingAges() const { return myAges.count; }

 private:
  IndexPool myIndexPool;
  ObjectRecord** myChunks;
  int myChunkCount;
  // (trn << 32 | allocator as unsigned) -> total age in ms of the freed objects.
  XMap<long, long> myAges;

  // Made (zeroed) on first use, also by a reading lookup.
  ObjectRecord* record(int index);
};

// Made by the load sequence; never destroyed.
extern ObjectEnumerator* ourObjectEnumerator;
