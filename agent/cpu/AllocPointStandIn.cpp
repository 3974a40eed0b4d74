// Stand-in of the allocation points until the counting work lands: one
// "alloc_point" row per (code point, class name) pair.
#include "cpu/CountingSupport.h"

#include "foundation/Logger.h"
#include "foundation/XMap.h"

int AllocObjectCounting::getAllocPointIndex(int codePoint, int classNameId) {
  static XMap<long, int>* points = new XMap<long, int>(1000);
  long key = static_cast<long>(static_cast<unsigned long>(static_cast<unsigned>(codePoint)) << 32 |
                               static_cast<unsigned>(classNameId));
  int found = points->get(key, 0);
  if (found != 0) return found;
  if (ourDB == nullptr) Logger::error("db is NULL", "AllocPointStandIn", __LINE__);
  int index = ourDB->allocPointTable->pool.nextIndex();
  if (index < 0) Logger::error("assertion failed", "AllocPointStandIn", __LINE__);
  AllocPointRecord* record = ourDB->allocPointTable->getRecord(index, true);
  record->stamp = ourDB->currentStamp;
  record->codePoint = codePoint;
  record->className = classNameId;
  points->put(key, index);
  return index;
}
