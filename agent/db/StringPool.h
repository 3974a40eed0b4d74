// The string pool: every text of the database is stored once in the
// "string" table and named by its string id (0 = no string). Ids held
// outside the tables must be pinned; the rest may be collected once no
// table refers to them. Used under ourLock.
#pragma once

#include "foundation/LockHolder.h"
#include "foundation/XMap.h"

// Text -> string id; the keys are the pool's own copies, shared with the records.
extern XMap<const char*, int>* ourString2ID;
extern XSet<int>* ourPinnedStrIDs;

class StringPool {
 public:
  // The id of the text, pooled on first use; 0 for null. With `pin` the
  // id is never collected.
  static int getStrIDImpl(const char* text, bool pin);
  // getStrIDImpl (not pinned) of each text in order, so new texts get
  // their ids in that order. The texts' map slots are fetched together
  // first (up to MAX_TEXTS_AT_ONCE at a time), so their cache misses overlap.
  static constexpr int MAX_TEXTS_AT_ONCE = 8;
  static void getStrIDs(const char* const* texts, int count, int* ids);
  // Starts fetching what looking up each text will read (its first map slot,
  // then the pooled text there), so that lookups made soon after, in any
  // order, do not each wait on memory. Changes nothing.
  static void prefetch(const char* const* texts, int count);
  // Collects unreferenced strings once at least 10,000 are pooled and
  // 2,000 more than after the last collection.
  static void collectGarbageStrings(const LockHolder& lock);

  // Back to the state at library load, freeing every pooled text, for a
  // new database (tests, the attach after a failed one).
  static void reset();
};

void ensurePinned(int stringId, const char* text);
