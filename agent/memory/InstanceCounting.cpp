#include "memory/InstanceCounting.h"

#include <cstring>
#include <new>

#include "db/DB.h"
#include "db/StringPool.h"
#include "foundation/JniUtils.h"
#include "foundation/Logger.h"
#include "foundation/XLock.h"
#include "foundation/XSet.h"
#include "memory/HiddenHolders.h"
#include "startup/AgentGlobals.h"
#include "startup/JvmtiUtils.h"

namespace {

const int MAP_CAPACITY = 10000;

// Two gatherings at once (a capture and a transfer) would share the class
// tags and the table's index pool and give one class two rows.
XLock ourGatheringLock("InstanceCountingLock");
// Memory captures whose count has marked the hidden holders and that have
// not ended yet, under ourGatheringLock: the last one to end takes the
// marks away again, so that a capture waiting for another's lock finds its
// own, and the next walk finds no more than the classes' tags.
int ourMarkingCaptures = 0;

struct Walk {
  XMap<int, SizeAndCount>* counts;
  // Row indexes of the classes whose instances are marked; null: none.
  XSet<int>* holderClasses;
  bool failed;
  // The entry of the class seen last: objects of one class often lie side
  // by side in the heap. Taken again after every insertion, which may move
  // the map's entries.
  int lastKey;
  SizeAndCount* last;
  bool lastIsHolder;
};

char* copyOf(const XStringImpl<char>& text) {
  char* copy = new char[text.length + 1];
  std::memcpy(copy, text.text, text.length + 1);
  return copy;
}

}  // namespace

jvmtiIterationControl JNICALL class_instance_statistics_callback(jlong classTag, jlong size, jlong* tag,
                                                                 void* userData) {
  if (classTag == 0) return JVMTI_ITERATION_CONTINUE;
  Walk* walk = static_cast<Walk*>(userData);
  // Runs on the VM thread: nothing may be thrown, a failure ends the walk.
  try {
    int key = static_cast<int>(classTag);
    if (walk->last == nullptr || walk->lastKey != key) {
      int slot = walk->counts->get_index(key);
      if (slot < 0) {
        walk->counts->put(key, SizeAndCount());
        slot = walk->counts->get_index(key);
      }
      walk->lastKey = key;
      walk->last = &walk->counts->values[slot];
      walk->lastIsHolder = walk->holderClasses != nullptr && walk->holderClasses->contains(key);
    }
    if (walk->lastIsHolder && tag != nullptr) *tag = HIDDEN_HOLDER_MARK;
    SizeAndCount& entry = *walk->last;
    entry.count++;
    if (size > 0) entry.size += size;
  } catch (...) {
    walk->failed = true;
    return JVMTI_ITERATION_ABORT;
  }
  return JVMTI_ITERATION_CONTINUE;
}

InstanceCounting::InstanceCounting(JNIEnv* env, int tables, bool markHolders)
    : counts(nullptr), newNames(nullptr), myEnv(env), myMarking(false) {
  if ((tables & INSTANCE_COUNT_TABLE_BIT) != 0) gatherClassInstanceStatistics(env, markHolders);
}

InstanceCounting::~InstanceCounting() {
  if (myMarking) {
    try {
      LockHolder serialised(&ourGatheringLock, "InstanceCounting:unmark");
      if (--ourMarkingCaptures == 0) clearHiddenHolderMarks(myEnv);
    } catch (...) {
      // The marks stay for the next capture; nothing else depends on them.
    }
  }
  if (newNames != nullptr) {
    for (int i = 0; i < newNames->capacity; i++) {
      if (newNames->states[i] == xhash::FULL) delete[] newNames->values[i];
    }
  }
  delete newNames;
  delete counts;
}

void InstanceCounting::gatherClassInstanceStatistics(JNIEnv* env, bool markHolders) {
  jvmtiEnv* stats = ourJVMTI_ClassInstanceStats;
  if (stats == nullptr) return;
  LockHolder serialised(&ourGatheringLock, "InstanceCounting:gather");
  if (counts == nullptr) counts = new XMap<int, SizeAndCount>(MAP_CAPACITY);
  if (newNames == nullptr) newNames = new XMap<int, char*>(MAP_CAPACITY);
  if (ourDB == nullptr) Logger::error("db is NULL", "InstanceCounting", __LINE__);

  jint classCount = 0;
  jclass* classes = nullptr;
  LocalRefFrame frame(env);
  check_JVMTI_error_impl(ourJVMTI->GetLoadedClasses(&classCount, &classes), "InstanceCounting", __LINE__);
  frame.hold(classes, classCount);
  XSet<int> holderClasses(64);
  {
    HolderClasses holders(env, markHolders);
    for (jint i = 0; i < classCount; i++) {
      jlong tag = 0;
      check_JVMTI_error_impl(stats->GetTag(classes[i], &tag), "InstanceCounting", __LINE__);
      if (tag == 0) {
        XStringImpl<char> name = getClassNameJvmti(classes[i], nullptr);
        int index = ourDB->instanceCountTable->pool.nextIndex();
        newNames->put(index, copyOf(name));
        check_JVMTI_error_impl(stats->SetTag(classes[i], index), "InstanceCounting", __LINE__);
        tag = index;
      }
      if (holders.includes(classes[i])) holderClasses.add(static_cast<int>(tag));
      frame.drop(i);
    }
  }
  check_JVMTI_error_impl(ourJVMTI->Deallocate(reinterpret_cast<unsigned char*>(classes)), "InstanceCounting",
                         __LINE__);

  Walk walk{counts, markHolders ? &holderClasses : nullptr, false, 0, nullptr, false};
  iterateOverHeapEither(stats, class_instance_statistics_callback, &walk);
  if (walk.failed) throw std::bad_alloc();
  // Counted only now: a constructor that throws has no destructor to count
  // it off again. The marks of a failed walk go with the next capture's.
  if (markHolders && !myMarking) {
    myMarking = true;
    ourMarkingCaptures++;
  }
}

void InstanceCounting::updateDatabase(const LockHolder&) {
  if (counts == nullptr || newNames == nullptr) return;
  if (ourDB == nullptr) Logger::error("db is NULL", "InstanceCounting", __LINE__);
  InstanceCountTable* table = ourDB->instanceCountTable;
  int stamp = ourDB->currentStamp;
  for (int i = 0; i < newNames->capacity; i++) {
    if (newNames->states[i] != xhash::FULL) continue;
    InstanceCountRecord* row = table->getRecord(newNames->keys[i], true);
    row->className = StringPool::getStrIDImpl(newNames->values[i], false);
    row->stamp = stamp;
  }
  for (int c = 0; c < table->store.chunkCount; c++) {
    InstanceCountRecord* chunk = table->store.chunks[c];
    if (chunk == nullptr) continue;
    for (int s = 0; s < 256; s++) {
      SizeAndCount gathered = counts->get(c * 256 + s, SizeAndCount());
      InstanceCountRecord& row = chunk[s];
      if (row.instances == gathered.count && row.size == gathered.size) continue;
      row.instances = gathered.count;
      row.size = gathered.size;
      row.stamp = stamp;
    }
  }
}
