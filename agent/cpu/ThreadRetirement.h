// Retirement of ended threads: ThreadInfo::onThreadEnd (declared with
// ThreadInfo) merges the data of old ended threads into "<Oldest finished
// threads>"; thread GC deletes thread rows nothing refers to any more.
// Everything runs under ourLock.
#pragma once

#include "foundation/LockHolder.h"
#include "foundation/XMap.h"
#include "foundation/XSet.h"
#include "foundation/XVector.h"

// Thread GC; called from onThreadEnd every 512 ends once a merge happened.
void collectGarbageTRNs(const LockHolder& lock);
// Whether the TRN's thread row is still in the thread table: its thread
// lives, is a pseudo thread, or ended and thread GC kept its row. Under ourLock.
bool threadRowExists(int trn);
// Back to the state at library load, for a new database (tests, the attach after a failed one).
void resetThreadRetirement();

// The keys of a usage map whose thread (the key's k0) is one of those being
// merged; collected first, as merging changes the map.
template <class Key>
void collectKeysOfThreads(XMap<Key, int>* map, XSet<int>* trns, XVector<Key, 10>* keys) {
  if (trns->count == 0) return;
  for (int i = 0; i < map->capacity; i++) {
    if (map->states[i] == xhash::FULL && map->keys[i].k0 != 0 && trns->contains(map->keys[i].k0)) {
      keys->push(map->keys[i]);
    }
  }
}
