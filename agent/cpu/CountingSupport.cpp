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
