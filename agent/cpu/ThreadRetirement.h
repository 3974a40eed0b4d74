// Retirement of ended threads: ThreadInfo::onThreadEnd (declared with
// ThreadInfo) merges the data of old ended threads into "<Oldest finished
// threads>"; thread GC deletes thread rows nothing refers to any more.
// Everything runs under ourLock.
#pragma once

#include "foundation/LockHolder.h"

// Thread GC; called from onThreadEnd every 512 ends once a merge happened.
void collectGarbageTRNs(const LockHolder& lock);
// Back to the state at library load; for tests.
void resetThreadRetirement();
