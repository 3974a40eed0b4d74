#include "cpu/CountingSupport.h"

#include "startup/Options.h"

bool CountingSupportBase::ourUnsafeAvailable = false;
int CountingSupportBase::ourFactor = 0;
XVector<long*, 10> CallCounting::ourCounterBlocks;
XVector<long*, 10> AllocObjectCounting::ourCounterBlocks;

int CountingSupportBase::getFactor() {
  if (ourFactor == 0) ourFactor = ourOptions.isInternalOption("_cf4") ? 4 : 8;
  return ourFactor;
}

void CountingSupportBase::forgetCounts(const LockHolder&) {
  XVector<long*, 10>* all[] = {&CallCounting::ourCounterBlocks, &AllocObjectCounting::ourCounterBlocks};
  for (XVector<long*, 10>* blocks : all) {
    for (int b = 0; b < blocks->length; b++) {
      long* block = blocks->items[b];
      if (block == nullptr) continue;
      for (int k = 0; k < getFactor() * BLOCK_COUNTERS; k++) __atomic_store_n(&block[k], 0L, __ATOMIC_RELAXED);
    }
  }
  AllocObjectCounting::ourAllocPointKey2Index->clearMap();
}

long* CountingSupportBase::getCounterPtrImpl(int counter, XVector<long*, 10>& blocks) {
  int b = counter >> 12;
  while (b >= blocks.length) blocks.push(nullptr);
  if (b < 0) xvectorFail("xvector::[]", b, blocks.length);
  if (blocks.items[b] == nullptr) {
    int size = getFactor() * BLOCK_COUNTERS;
    long* block = new long[size]();
    blocks.items[b] = block;
  }
  return blocks.items[b] + (counter & 0xFFF);
}
