// Reused event buffers; see EventBufferPool.h.
#include "cpu/EventBufferPool.h"

#include <atomic>
#include <new>

#include "cpu/ThreadInfo.h"

namespace {

// A buffer's ints follow a header that holds its size.
constexpr int HEADER_INTS = 2;
constexpr int SIZES = 5;
// Each four times the last: a buffer outgrown is copied into the next.
const int INTS[SIZES] = {EventBufferPool::SMALL_INTS, 256, 1024, 4096, ThreadInfo::EVENT_BUFFER_INTS};
// Kept for reuse at most, about 8 MB of each size.
const int KEPT[SIZES] = {32768, 8192, 2048, 512, 200};

struct FreeList {
  std::atomic<bool> busy{false};
  int* first = nullptr;  // the next buffer's address sits in its first ints
  int count = 0;
};

FreeList ourFree[SIZES];

// Ints of the buffers in use, and their budget (64 MB).
std::atomic<long> ourInUse{0};
const long BUDGET_INTS = 16L << 20;

int sizeIndex(int ints) {
  for (int i = 0; i < SIZES; i++) {
    if (INTS[i] == ints) return i;
  }
  return -1;
}

// A single-word lock: held for a pointer swap only.
class Held {
 public:
  explicit Held(FreeList& list) : myList(list) {
    while (myList.busy.exchange(true, std::memory_order_acquire)) {
    }
  }
  ~Held() { myList.busy.store(false, std::memory_order_release); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  FreeList& myList;
};

int*& nextOf(int* buffer) { return *reinterpret_cast<int**>(buffer); }

}  // namespace

int* EventBufferPool::take(int ints) {
  int index = sizeIndex(ints);
  if (index < 0) throw std::bad_alloc();
  FreeList& list = ourFree[index];
  int* buffer = nullptr;
  {
    Held held(list);
    buffer = list.first;
    if (buffer != nullptr) {
      list.first = nextOf(buffer);
      list.count--;
    }
  }
  if (buffer == nullptr) {
    int* raw = new int[HEADER_INTS + ints];
    raw[0] = ints;
    buffer = raw + HEADER_INTS;
  }
  ourInUse.fetch_add(ints, std::memory_order_relaxed);
  return buffer;
}

void EventBufferPool::give(int* buffer) {
  if (buffer == nullptr) return;
  ourInUse.fetch_sub(buffer[-HEADER_INTS], std::memory_order_relaxed);
  int index = sizeIndex(buffer[-HEADER_INTS]);
  if (index >= 0) {
    FreeList& list = ourFree[index];
    Held held(list);
    if (list.count < KEPT[index]) {
      nextOf(buffer) = list.first;
      list.first = buffer;
      list.count++;
      return;
    }
  }
  delete[] (buffer - HEADER_INTS);
}

bool EventBufferPool::mayGrowTo(int ints) {
  return ourInUse.load(std::memory_order_relaxed) + ints <= BUDGET_INTS;
}

int EventBufferPool::grownFrom(int ints) {
  int index = sizeIndex(ints);
  return index >= 0 && index + 1 < SIZES ? INTS[index + 1] : ThreadInfo::EVENT_BUFFER_INTS;
}
