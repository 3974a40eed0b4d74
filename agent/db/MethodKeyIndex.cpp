#include "db/MethodKeyIndex.h"

#include "foundation/Logger.h"

namespace {

constexpr int MAX_SLOTS = 1 << 30;

}  // namespace

MethodKeyIndex::MethodKeyIndex(int requested)
    : myRequested(requested), myEntries(nullptr), myMask(0), myShift(0), myCount(0), myMaxFill(0) {
  if (requested < 1) Logger::error("assertion failed", "MethodKeyIndex", __LINE__);
  int slots = 2;
  while (slots < requested && slots < MAX_SLOTS) slots *= 2;
  allocate(slots);
}

MethodKeyIndex::~MethodKeyIndex() { delete[] myEntries; }

void MethodKeyIndex::allocate(int slots) {
  // Value-initialised: every slot free.
  myEntries = new Entry[slots]();
  myMask = static_cast<unsigned>(slots - 1);
  myShift = 64 - __builtin_ctz(static_cast<unsigned>(slots));
  myCount = 0;
  // At most half full keeps the runs of neighbouring keys short.
  myMaxFill = slots / 2;
}

void MethodKeyIndex::put(const MethodKey& key, int value) {
  unsigned i = homeSlot(key);
  for (;;) {
    Entry& e = myEntries[i];
    if (e.value == 0) break;
    if (sameKey(e.key, key)) {
      e.value = value;
      return;
    }
    i = (i + 1) & myMask;
  }
  // Grown before the entry goes in: a failed allocation leaves the map as it was.
  if (myCount + 1 > myMaxFill) {
    grow();
    insertNew(key, value);
  } else {
    myEntries[i].key = key;
    myEntries[i].value = value;
    myCount++;
  }
}

void MethodKeyIndex::insertNew(const MethodKey& key, int value) {
  unsigned i = homeSlot(key);
  while (myEntries[i].value != 0) i = (i + 1) & myMask;
  myEntries[i].key = key;
  myEntries[i].value = value;
  myCount++;
}

void MethodKeyIndex::grow() {
  int oldSlots = capacity();
  if (oldSlots >= MAX_SLOTS) Logger::error("assertion failed", "MethodKeyIndex", __LINE__);
  Entry* old = myEntries;
  allocate(oldSlots * 2);
  for (int i = 0; i < oldSlots; i++) {
    if (old[i].value != 0) insertNew(old[i].key, old[i].value);
  }
  delete[] old;
}

void MethodKeyIndex::clear() {
  Entry* old = myEntries;
  int slots = 2;
  while (slots < myRequested && slots < MAX_SLOTS) slots *= 2;
  allocate(slots);
  delete[] old;
}
