// Thread end and retirement: the ended thread's data is played and flushed;
// once more than deadthreadlimit + 10 ended threads wait, the oldest beyond
// the newest deadthreadlimit are merged into "<Oldest finished threads>",
// and from time to time thread rows nothing refers to are deleted.
#include "cpu/ThreadRetirement.h"

#include "cpu/Exceptions.h"
#include "cpu/Monitors.h"
#include "cpu/ThreadInfo.h"
#include "db/DB.h"
#include "db/EventTable.h"
#include "db/StringPool.h"
#include "db/ThreadFrameIndex.h"
#include "foundation/Logger.h"
#include "foundation/UptimeProvider.h"
#include "memory/ObjectEnumerator.h"
#include "startup/AgentFlags.h"
#include "startup/Options.h"

namespace {

const char* const SOURCE = "ThreadInfo";

int ourMergeStart = 0;
bool ourMergeHappened = false;
int ourThreadEndCounter = 0;
int ourThreadGcCounter = 0;
// Ended threads whose rows thread GC has not deleted.
XSet<int>* ourEndedThreadsWithRows = new XSet<int>(128);

bool threadGcEnabled() {
  static const bool enabled = !ourOptions.isInternalOption("_disable_thread_gc");
  return enabled;
}

// In use and not deleted.
bool isLive(int stamp) { return stamp > 0; }

template <class R, class Visit>
void forEachChunkRecord(XIntChunkMap<R>& store, Visit visit) {
  for (int c = 0; c < store.chunkCount; c++) {
    R* chunk = store.chunks[c];
    if (chunk == nullptr) continue;
    for (int i = 0; i < XIntChunkMap<R>::CHUNK_SIZE; i++) visit(c * XIntChunkMap<R>::CHUNK_SIZE + i, chunk[i]);
  }
}

void addReferenced(XSet<int>* set, int trn) {
  if (trn != 0) set->add(trn);
}

void mergeFinishedThreads(const LockHolder& lock, int deadThreadLimit) {
  int end = ourFinishedThreadTRNs.length - deadThreadLimit;
  XSet<int> trns(100);
  for (int i = ourMergeStart; i < end; i++) {
    if (ourFinishedThreadTRNs[i] != 0) trns.add(ourFinishedThreadTRNs[i]);
  }
  if (trns.count == 0) return;
  Exceptions::mergeExceptionUsage(lock, &trns);
  Monitors::mergeMonitorUsage(lock, &trns);
  if (ourObjectEnumerator != nullptr) ourObjectEnumerator->flushCollectedObjectAgesToDB(lock);
  int stamp = ourDB->currentStamp;
  forEachChunkRecord(ourDB->threadTable->store, [&](int, ThreadRecord& row) {
    if (!isLive(row.stamp) || !trns.contains(row.trn)) return;
    if (row.tfiIndex == 0) Logger::error("assertion failed", SOURCE, __LINE__);
    ourDB->threadFrameIndex->changeThread(row.tfiIndex);
    ThreadInfo::ourIndexForTFIPool.releaseIndex(row.tfiIndex);
    row.tfiIndex = 0;
    row.stamp = stamp;
  });
  int removed = end - ourMergeStart;
  for (int i = ourMergeStart; i + removed < ourFinishedThreadTRNs.length; i++) {
    ourFinishedThreadTRNs.items[i] = ourFinishedThreadTRNs.items[i + removed];
  }
  ourFinishedThreadTRNs.length -= removed;
  ourMergeHappened = true;
}

}  // namespace

void ThreadInfo::onThreadEnd(const LockHolder& lock) {
  if (ourDB == nullptr) Logger::error("db is NULL", SOURCE, __LINE__);
  ThreadRecord* row = ourDB->threadTable->getRecord(threadRecordIndex, true);
  row->endUptimeNs = ourUptimeProvider.getUptimeNs();
  row->stamp = ourDB->currentStamp;
  Exceptions::settleAtThreadEnd(this);
  playEvents(lock);
  if (ourObjectEnumerator != nullptr) ourObjectEnumerator->flushObjectAllocationDataForThread(lock, this);
  // Only the merge start moves: threads that ended while nothing was
  // recorded wait until a thread ends during a recording.
  if (ourStatus != 0) {
    ourMergeStart = 0;
  } else if (ourMergeStart == 0) {
    ourMergeStart = ourFinishedThreadTRNs.length;
  }
  ourFinishedThreadTRNs.push(trn);
  ourEndedThreadsWithRows->add(trn);
  ourAllThreadInfos.remove(this);
  int limit = ourOptions.deadThreadLimit;
  if (ourFinishedThreadTRNs.length > limit + 10) mergeFinishedThreads(lock, limit);
  ourThreadEndCounter++;
  if (ourThreadEndCounter % 128 == 0) {
    if (threadGcEnabled() && ourMergeHappened && ourThreadEndCounter % 512 == 0) collectGarbageTRNs(lock);
    StringPool::collectGarbageStrings(lock);
  }
}

void collectGarbageTRNs(const LockHolder& lock) {
  long t0 = ourUptimeProvider.getUptimeMs();
  if (ourDB == nullptr) Logger::error("db is NULL", SOURCE, __LINE__);
  int capacity = ourDB->threadTable->store.capacity;
  if (capacity < 1) Logger::error("assertion failed", SOURCE, __LINE__);
  XSet<int> referenced(capacity);
  forEachChunkRecord(ourDB->monitorTable->store, [&](int, MonitorRecord& row) {
    if (row.stamp == 0) return;
    addReferenced(&referenced, row.trn);
    addReferenced(&referenced, row.ownerTrn);
  });
  forEachChunkRecord(ourDB->exceptionTable->store, [&](int, ExceptionRecord& row) {
    if (row.stamp != 0) addReferenced(&referenced, row.trn);
  });
  XRollingArray<TelemetryRecord>& window = ourDB->teleTable->store;
  for (int i = window.first; i < window.count; i++) {
    TelemetryRecord& sample = window.records[i % window.capacity];
    if (sample.stamp == 0) continue;
    for (int k = 0; k < sample.threadStates.length; k++) addReferenced(&referenced, sample.threadStates[k].trn);
  }
  // Owners that rows made later will name: those of pending blocks and of
  // blocks still in the threads' buffers.
  Monitors::addOwnersToCome(lock, &referenced);
  if (ourObjectEnumerator != nullptr) ourObjectEnumerator->addAllocatingThreads(lock, &referenced);
  forEachChunkRecord(ourDB->eventTable->store, [&](int, EventRecord& row) {
    if (!isLive(row.stamp) || row.values == nullptr) return;
    EventTable* table = findEventTable(ourDB, row.tableId);
    if (table == nullptr || table->threadColumn < 0) return;
    int slot = table->intSlot(table->threadColumn);
    if (slot < row.values->length) addReferenced(&referenced, row.values->items[slot]);
  });
  int live = 0;
  int deleted = 0;
  int stamp = ourDB->currentStamp;
  forEachChunkRecord(ourDB->threadTable->store, [&](int index, ThreadRecord& row) {
    if (!isLive(row.stamp)) return;
    live++;
    if (row.tfiIndex > 0 || referenced.contains(row.trn)) return;
    if (row.trn != 0) ourEndedThreadsWithRows->remove(row.trn);
    row = ThreadRecord();
    row.stamp = -stamp;
    ourDB->threadTable->pool.releaseIndex(index);
    deleted++;
  });
  if (deleted > 0) {
    // Removals keep their slots until the set grows: made afresh, it stays
    // the size of the rows kept.
    XSet<int>* kept = new XSet<int>(ourEndedThreadsWithRows->count + 128);
    for (int i = 0; i < ourEndedThreadsWithRows->capacity; i++) {
      if (ourEndedThreadsWithRows->states[i] == xhash::FULL) kept->add(ourEndedThreadsWithRows->values[i]);
    }
    delete ourEndedThreadsWithRows;
    ourEndedThreadsWithRows = kept;
  }
  XStringImpl<char> message("TRN: gc #");
  message.appendLong(ourThreadGcCounter++);
  message.append(XStringImpl<char>(" "));
  message.appendLong(live);
  message.append(XStringImpl<char>("-"));
  message.appendLong(deleted);
  if (deleted > 0) {
    message.append(XStringImpl<char>("="));
    message.appendLong(live - deleted);
  }
  message.append(XStringImpl<char>(" ms="));
  message.appendLong(ourUptimeProvider.getUptimeMs() - t0);
  Logger::message(message);
}

bool threadRowExists(int trn) {
  if (trn == 0) return false;
  return ThreadInfo::ourTRN2ThreadInfo.containsKey(trn) || ourEndedThreadsWithRows->contains(trn);
}

void resetThreadRetirement() {
  delete ourEndedThreadsWithRows;
  ourEndedThreadsWithRows = new XSet<int>(128);
  ourMergeStart = 0;
  ourMergeHappened = false;
  ourThreadEndCounter = 0;
  ourThreadGcCounter = 0;
}
