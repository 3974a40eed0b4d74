#include "memory/RecordEachCountdown.h"

#include <atomic>
#include <cstdint>

namespace {

const int CHUNK_BITS = 12;
const int CHUNK_SIZE = 1 << CHUNK_BITS;
// Method indexes up to 64 M; a class beyond counts every object.
const int CHUNK_COUNT = 1 << 14;

typedef std::atomic<uint64_t> Counter;

// Made on the first object of a class in their range, never freed.
std::atomic<Counter*> ourChunks[CHUNK_COUNT];

Counter* counterOf(int classAllocMethod) {
  int chunk = classAllocMethod >> CHUNK_BITS;
  if (classAllocMethod < 0 || chunk >= CHUNK_COUNT) return nullptr;
  Counter* counters = ourChunks[chunk].load(std::memory_order_acquire);
  if (counters == nullptr) {
    Counter* fresh = new Counter[CHUNK_SIZE]();
    if (ourChunks[chunk].compare_exchange_strong(counters, fresh, std::memory_order_acq_rel)) {
      counters = fresh;
    } else {
      delete[] fresh;
    }
  }
  return counters + (classAllocMethod & (CHUNK_SIZE - 1));
}

}  // namespace

bool RecordEachCountdown::take(int classAllocMethod, int recordEach) {
  if (recordEach <= 1) return true;
  Counter* counter = counterOf(classAllocMethod);
  if (counter == nullptr) return true;
  return counter->fetch_add(1, std::memory_order_relaxed) % static_cast<uint64_t>(recordEach) == 0;
}

void RecordEachCountdown::reset() {
  for (std::atomic<Counter*>& chunk : ourChunks) {
    Counter* counters = chunk.load(std::memory_order_acquire);
    if (counters == nullptr) continue;
    for (int i = 0; i < CHUNK_SIZE; i++) counters[i].store(0, std::memory_order_relaxed);
  }
}
