#include "db/ThreadFrameIndex.h"

#include "cpu/ThreadInfo.h"
#include "db/DB.h"

namespace {

// Chunks needed to address every non-negative int frame.
constexpr int MAX_MAP_CHUNKS = (0x7fffffff >> 8) + 1;

void freeMap(XIntChunkMap<int>* map) { delete map; }

// Grows a map's chunk array to about 1.5 times the frame at once.
void growForFrame(XIntChunkMap<int>* map, int frame) {
  // In 64 bits: 3 x frame overflows an int beyond frame 715,827,882.
  long wanted = ((3L * frame) / 2) / 256 + 1;
  int newCount = wanted > MAX_MAP_CHUNKS ? MAX_MAP_CHUNKS : static_cast<int>(wanted);
  int** newChunks = new int*[newCount]();
  for (int i = 0; i < map->chunkCount; i++) newChunks[i] = map->chunks[i];
  delete[] map->chunks;
  map->chunks = newChunks;
  map->chunkCount = newCount;
  long slots = static_cast<long>(newCount) * 256;
  map->capacity = slots > 0x7fffffffL ? 0x7fffffff : static_cast<int>(slots);
}

}  // namespace

ThreadFrameIndex::ThreadFrameIndex(DB* db) : database(db) {}

ThreadFrameIndex::~ThreadFrameIndex() { clearThreadFrameIndex(); }

int ThreadFrameIndex::getTFIOrCreate(int thread, int frame) {
  if (frame < 0) dbIndexFail();
  while (maps.length <= thread) maps.push(nullptr);
  XIntChunkMap<int>* map = maps[thread];
  if (map == nullptr) {
    map = new XIntChunkMap<int>(INITIAL_CHUNKS, -1);
    maps.set(thread, map);
  }
  int chunkIndex = frame >> 8;
  if (chunkIndex < map->chunkCount && map->chunks[chunkIndex] != nullptr) {
    int entry = map->chunks[chunkIndex][frame & 255];
    if (entry != -1) return entry;
  }

  ThreadFrameTable* table = database->threadFrameTable;
  int idx = table->pool.nextIndex();
  if (idx < 0) dbIndexFail();
  ThreadFrameRecord* record = table->getRecord(idx, true);
  record->thread = thread;
  record->frame = frame;
  record->stamp = database->currentStamp;
  if (chunkIndex >= map->chunkCount) growForFrame(map, frame);
  int* entry = map->getPtr(frame, true);
  *entry = idx;
  return idx;
}

void ThreadFrameIndex::failNegative(int thread, int frame) const {
  if (frame < 0) dbIndexFail();
  xvectorFail("xvector::[]", thread, maps.length);
}

void ThreadFrameIndex::changeThread(int thread) {
  if (thread >= maps.length) return;
  XIntChunkMap<int>* map = maps[thread];
  if (map == nullptr) return;
  ThreadFrameTable* tf = database->threadFrameTable;
  CpuProfilingTable* cpu = database->cpuProfilingTable;
  AllocInfoTable* alloc = database->allocInfoTable;
  int s = database->currentStamp;
  for (int c = 0; c < map->chunkCount; c++) {
    int* chunk = map->chunks[c];
    if (chunk == nullptr) continue;
    for (int slot = 0; slot < 256; slot++) {
      int b = chunk[slot];
      if (b == -1) continue;
      if (b < 0) dbIndexFail();
      int f = c * 256 + slot;
      ThreadFrameRecord* pair = tf->getRecord(b, true);
      pair->thread = 0;
      pair->frame = 0;
      pair->stamp = -s;
      int d = -1;
      CpuProfilingRecord* cpuFrom = cpu->getRecord(b, false);
      if (cpuFrom != nullptr) {
        d = getTFI(ourOldestFinishedThreads->tfiIndex, f, true);
        if (d < 0) dbIndexFail();
        CpuProfilingRecord* to = cpu->getRecord(d, true);
        to->timeNs += cpuFrom->timeNs;
        to->invocations += cpuFrom->invocations;
        to->stamp = s;
        cpuFrom->timeNs = 0;
        cpuFrom->invocations = 0;
        cpuFrom->stamp = -s;
      }
      AllocInfoRecord* allocFrom = alloc->getRecord(b, false);
      if (allocFrom != nullptr) {
        if (d < 0) d = getTFI(ourOldestFinishedThreads->tfiIndex, f, true);
        if (d < 0) dbIndexFail();
        AllocInfoRecord* to = alloc->getRecord(d, true);
        to->objectCount += allocFrom->objectCount;
        to->totalSize += allocFrom->totalSize;
        to->stamp = s;
        allocFrom->objectCount = 0;
        allocFrom->totalSize = 0;
        allocFrom->accumulatedAgeMs = 0;
        allocFrom->stamp = -s;
      }
      tf->pool.releaseIndex(b);
    }
  }
  freeMap(map);
  maps.set(thread, nullptr);
}

void ThreadFrameIndex::clearThreadFrameIndex() {
  for (int i = 0; i < maps.length; i++) freeMap(maps.items[i]);
  maps.clear();
}

long ThreadFrameIndex::getAllocatedBytes() const {
  long bytes = 8L * (maps.capacity + 1);
  for (int i = 0; i < maps.length; i++) {
    XIntChunkMap<int>* map = maps.items[i];
    if (map == nullptr) continue;
    bytes += 8L * map->chunkCount;
    for (int c = 0; c < map->chunkCount; c++) {
      if (map->chunks[c] != nullptr) bytes += 1024;
    }
  }
  return bytes;
}
