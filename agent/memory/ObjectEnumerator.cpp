#include "memory/ObjectEnumerator.h"

#include <jvmti.h>

#include "cpu/ThreadInfo.h"
#include "db/DB.h"
#include "db/ThreadFrameIndex.h"
#include "foundation/Logger.h"
#include "foundation/UptimeProvider.h"
#include "startup/CoreNatives.h"
#include "startup/AgentGlobals.h"
#include "startup/JvmtiUtils.h"

ObjectEnumerator* ourObjectEnumerator = nullptr;

namespace {

const int INITIAL_CHUNK_SLOTS = 2;
const int AGES_CAPACITY = 4096;

long ageKey(int trn, int allocator) {
  return static_cast<long>(static_cast<unsigned long>(static_cast<unsigned int>(trn)) << 32 |
                           static_cast<unsigned int>(allocator));
}

void warnJvmti(const char* text, jvmtiError error) {
  Logger::message(XStringImpl<char>(text) + getJvmtiErrorName(ourJVMTI, error));
}

int ourFlushSequence = 0;

}  // namespace

ObjectEnumerator::ObjectEnumerator(const XStringImpl<char>& lockName)
    : lock(lockName),
      myIndexPool(1),
      myChunks(new ObjectRecord*[INITIAL_CHUNK_SLOTS]()),
      myChunkCount(INITIAL_CHUNK_SLOTS),
      myAges(AGES_CAPACITY) {}

ObjectEnumerator::~ObjectEnumerator() {
  for (int i = 0; i < myChunkCount; i++) delete[] myChunks[i];
  delete[] myChunks;
}

void ObjectEnumerator::forgetObjects() {
  LockHolder holder(&lock, "ObjectEnumerator:forgetObjects");
  for (int i = 0; i < myChunkCount; i++) {
    delete[] myChunks[i];
    myChunks[i] = nullptr;
  }
  myIndexPool.clearIndexPool();
  myAges.clearMap();
}

ObjectRecord* ObjectEnumerator::record(int index) {
  if (index < 0) Logger::error("assertion failed", "XIntChunkMap3", __LINE__);
  int chunk = index >> 8;
  if (chunk >= myChunkCount) {
    int grown = chunk + 10;
    ObjectRecord** chunks = new ObjectRecord*[grown]();
    for (int i = 0; i < myChunkCount; i++) chunks[i] = myChunks[i];
    delete[] myChunks;
    myChunks = chunks;
    myChunkCount = grown;
  }
  if (myChunks[chunk] == nullptr) myChunks[chunk] = new ObjectRecord[CHUNK_SIZE]();
  return &myChunks[chunk][index & (CHUNK_SIZE - 1)];
}

void ObjectEnumerator::createObjectAllocator(jobject object, const ThreadInfo* thread, int allocator) {
  // Objects tagged while the VM exits would only add object-free events for
  // the exit to wait for.
  if (ourVmExitBegun.load(std::memory_order_relaxed)) return;
  long now = ourUptimeProvider.getUptimeMs();
  int index;
  {
    LockHolder holder(&lock, "ObjectEnumerator:createObjectAllocator");
    index = myIndexPool.nextIndex();
    ObjectRecord* r = record(index);
    *r = ObjectRecord{now, thread == nullptr ? 0 : thread->trn, allocator, 0, 0, true};
  }
  jvmtiError error = ourJVMTI->SetTag(object, index);
  if (error != JVMTI_ERROR_NONE) warnJvmti("warning: ObjectEnumerator::createObjectAllocator: SetTag returned ", error);
}

void ObjectEnumerator::setObjectID(jobject object, int id) {
  jlong tag = 0;
  jvmtiError error = ourJVMTI->GetTag(object, &tag);
  if (error != JVMTI_ERROR_NONE) {
    warnJvmti("warning: ObjectEnumerator::setObjectID: GetTag returned ", error);
    return;
  }
  int pure = static_cast<int>(tag & 0xFFFFFFFFL);
  int index;
  {
    LockHolder holder(&lock, "ObjectEnumerator:setObjectID");
    if (pure > 0) {
      ObjectRecord* r = record(pure);
      if (r->myUsed) {
        r->persistentObjectId = id;
        return;
      }
      XStringImpl<char> text("warning: ObjectEnumerator::setObjectID: !myUsed for pureTag ");
      text.appendLong(pure);
      Logger::message(text);
    }
    index = myIndexPool.nextIndex();
    *record(index) = ObjectRecord{0, 0, 0, 0, id, true};
  }
  jlong newTag = (tag & ~0xFFFFFFFFL) | static_cast<unsigned int>(index);
  error = ourJVMTI->SetTag(object, newTag);
  if (error != JVMTI_ERROR_NONE) warnJvmti("warning: ObjectEnumerator::setObjectID: SetTag returned ", error);
}

void ObjectEnumerator::getJavaObjectInfo(int index, JavaObjectInfo* info) {
  if (info == nullptr) Logger::error("assertion failed: value is NULL", "ObjectEnumerator", __LINE__);
  bool used = info->myUsed;
  *info = ObjectRecord{0, 0, 0, 0, 0, used};
  if (index <= 0) return;
  LockHolder holder(&lock, "ObjectEnumerator:getJavaObjectInfo");
  ObjectRecord* r = record(index);
  if (r->myUsed) *info = *r;
}

void ObjectEnumerator::setObjectIndex(int index, int dumpObjectId) {
  if (index <= 0) Logger::error("assertion failed", "ObjectEnumerator", __LINE__);
  LockHolder holder(&lock, "ObjectEnumerator:setObjectIndex");
  ObjectRecord* r = record(index);
  if (!r->myUsed) Logger::error("assertion failed", "ObjectEnumerator", __LINE__);
  r->dumpObjectId = dumpObjectId;
}

void ObjectEnumerator::clearAllocators() {
  LockHolder holder(&lock, "ObjectEnumerator:clearAllocators");
  for (int c = 0; c < myChunkCount; c++) {
    ObjectRecord* chunk = myChunks[c];
    if (chunk == nullptr) continue;
    for (int s = 0; s < CHUNK_SIZE; s++) {
      if (!chunk[s].myUsed) continue;
      chunk[s].allocTimeMs = 0;
      chunk[s].threadTrn = 0;
      chunk[s].allocator = 0;
    }
  }
}

void ObjectEnumerator::onObjectFree(int pureTag) {
  if (pureTag <= 0) return;
  LockHolder holder(&lock, "ObjectEnumerator:onObjectFree");
  ObjectRecord* r = record(pureTag);
  if (r->myUsed) {
    if (r->allocTimeMs > 0) {
      long age = ourUptimeProvider.getUptimeMs() - r->allocTimeMs;
      long key = ageKey(r->threadTrn, r->allocator);
      // The table's field is the total age of the collected objects, so
      // every freed object of the site counts, not only the first.
      myAges.put(key, myAges.get(key, 0L) + age);
    }
    r->myUsed = false;
  } else {
    XStringImpl<char> text("warning: ObjectEnumerator::onObjectFree: unknown pureTag ");
    text.appendLong(pureTag);
    Logger::message(text);
  }
  myIndexPool.releaseIndex(pureTag);
}

void ObjectEnumerator::flushCollectedObjectAgesToDB(const LockHolder& globalLock) {
  LockHolder holder(&lock, "ObjectEnumerator:flushCollectedObjectAgesToDB");
  flushCollectedObjectAgesToDBImpl(globalLock);
}

void ObjectEnumerator::flushCollectedObjectAgesToDBImpl(const LockHolder&) {
  if (myAges.count == 0) return;
  if (ourDB == nullptr) Logger::error("db is NULL", "ObjectEnumerator", __LINE__);
  for (int i = 0; i < myAges.capacity; i++) {
    if (myAges.states[i] != xhash::FULL) continue;
    long key = myAges.keys[i];
    int trn = static_cast<int>(key >> 32);
    int allocator = static_cast<int>(key & 0xFFFFFFFFL);
    ThreadInfo* thread = ThreadInfo::ourTRN2ThreadInfo.get(trn, nullptr);
    int frame;
    if (allocator < 0) {
      frame = -allocator;
      if (thread == nullptr) {
        thread = ourOldestFinishedThreads;
        if (thread == nullptr) Logger::error("assertion failed: value is NULL", "ObjectEnumerator", __LINE__);
      }
    } else {
      if (thread == nullptr) {
        XStringImpl<char> text("warning: flushCollectedObjectAgesToDB: trn=");
        text.appendLong(trn);
        text.append(" node=");
        text.appendLong(allocator);
        Logger::message(text);
        continue;
      }
      frame = thread->getFrameFromNode(allocator);
    }
    int tfi = ourDB->threadFrameIndex->getTFI(thread->tfiIndex, frame, true);
    if (tfi < 0) Logger::error("assertion failed", "ObjectEnumerator", __LINE__);
    AllocInfoRecord* row = ourDB->allocInfoTable->getRecord(tfi, true);
    row->accumulatedAgeMs += myAges.values[i];
    row->stamp = ourDB->currentStamp;
  }
  myAges.clearMap();
}

void ObjectEnumerator::addAllocatingThreads(const LockHolder&, XSet<int>* trns) {
  LockHolder holder(&lock, "ObjectEnumerator:addAllocatingThreads");
  for (int c = 0; c < myChunkCount; c++) {
    ObjectRecord* chunk = myChunks[c];
    if (chunk == nullptr) continue;
    for (int s = 0; s < CHUNK_SIZE; s++) {
      const ObjectRecord& r = chunk[s];
      if (r.myUsed && r.allocator != 0 && r.threadTrn != 0) trns->add(r.threadTrn);
    }
  }
}

void ObjectEnumerator::flushObjectAllocationDataForThread(const LockHolder& globalLock, ThreadInfo* thread) {
  if (thread == nullptr) Logger::error("assertion failed: value is NULL", "ObjectEnumerator", __LINE__);
  if (!ourAllocationRecordingHasEverStarted) return;
  long t0 = ourUptimeProvider.getUptimeMs();
  int trn = thread->trn;
  long scanned = 0;
  long converted = 0;
  int sequence;
  {
    LockHolder holder(&lock, "ObjectEnumerator:flushObjectAllocationDataForThread");
    flushCollectedObjectAgesToDBImpl(globalLock);
    for (int c = 0; c < myChunkCount; c++) {
      ObjectRecord* chunk = myChunks[c];
      if (chunk == nullptr) continue;
      for (int s = 0; s < CHUNK_SIZE; s++) {
        ObjectRecord& r = chunk[s];
        if (!r.myUsed) continue;
        scanned++;
        if (r.threadTrn == trn && r.allocator > 0) {
          r.allocator = -thread->getFrameFromNode(r.allocator);
          converted++;
        }
      }
    }
    sequence = ++ourFlushSequence;
  }
  long elapsed = ourUptimeProvider.getUptimeMs() - t0;
  if (elapsed > 0 || converted > 0) {
    XStringImpl<char> text("f_t_a_d: #");
    text.appendLong(sequence);
    text.append(" trn=");
    text.appendLong(trn);
    text.append(" conv=");
    text.appendLong(converted);
    text.appendChar('/');
    text.appendLong(scanned);
    text.append(" ms=");
    text.appendLong(elapsed);
    Logger::message(text);
  }
}
