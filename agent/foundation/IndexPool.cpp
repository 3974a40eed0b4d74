// Id allocator with reuse; see IndexPool.h.
#include "foundation/IndexPool.h"

IndexPool::IndexPool(int initialIndex) : myNextIndex(initialIndex), myInitialIndex(initialIndex) {}

// The released stack frees its own heap buffer.
IndexPool::~IndexPool() = default;

int IndexPool::nextIndex() {
  if (myReleased.length > 0) return myReleased.pop();
  return myNextIndex++;
}

int IndexPool::peekNextIndex() const {
  if (myReleased.length > 0) return myReleased.peek();
  return myNextIndex;
}

void IndexPool::releaseIndex(int index) { myReleased.push(index); }

void IndexPool::clearIndexPool() {
  myReleased.clear();
  myNextIndex = myInitialIndex;
}
