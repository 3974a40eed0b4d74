// Address-range table of compiled Java methods; see CodeCache.h.
#include "foundation/CodeCache.h"

#include <cstdint>
#include <cstring>

int CodeBlob::comparator(const void* left, const void* right) {
  const CodeBlob* a = static_cast<const CodeBlob*>(left);
  const CodeBlob* b = static_cast<const CodeBlob*>(right);
  uintptr_t aStart = reinterpret_cast<uintptr_t>(a->start);
  uintptr_t bStart = reinterpret_cast<uintptr_t>(b->start);
  if (aStart != bStart) return aStart < bStart ? -1 : 1;
  uintptr_t aEnd = reinterpret_cast<uintptr_t>(a->end);
  uintptr_t bEnd = reinterpret_cast<uintptr_t>(b->end);
  if (aEnd != bEnd) return aEnd > bEnd ? -1 : 1;
  return 0;
}

CodeCache::CodeCache() : capacity(ourInitialCapacity), count(0), blobs(new CodeBlob[ourInitialCapacity]) {}

CodeCache::~CodeCache() { delete[] blobs; }

void CodeCache::expand() {
  CodeBlob* larger = new CodeBlob[capacity * 2];
  memcpy(larger, blobs, sizeof(CodeBlob) * count);
  delete[] blobs;
  blobs = larger;
  capacity *= 2;
}

void CodeCache::addBlob(const void* start, int length, const void* method) {
  if (count >= capacity) expand();
  CodeBlob& blob = blobs[count];
  blob.start = start;
  // Integer arithmetic: a table read at load base 0 holds plain offsets.
  blob.end = reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(start) + length);
  blob.method = method;
  count++;
}

void CodeCache::add(const void* start, int length, jmethodID method) { addBlob(start, length, method); }

void CodeCache::remove(const void* start, jmethodID method) {
  for (int i = 0; i < count; i++) {
    if (blobs[i].start == start && blobs[i].method == method) {
      blobs[i].method = nullptr;
      return;
    }
  }
}

const void* CodeCache::find(const void* address) const {
  uintptr_t at = reinterpret_cast<uintptr_t>(address);
  for (int i = 0; i < count; i++) {
    if (reinterpret_cast<uintptr_t>(blobs[i].start) <= at && at < reinterpret_cast<uintptr_t>(blobs[i].end)) {
      return blobs[i].method;
    }
  }
  return nullptr;
}
