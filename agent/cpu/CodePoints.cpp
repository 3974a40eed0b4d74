#include "cpu/CodePoints.h"

#include "db/DB.h"
#include "foundation/Logger.h"

// Built at load, never destroyed: JVM threads may still reach it at exit.
XMap<long, int>* ourMethodAndLine2CodePoint = new XMap<long, int>(1000);

int CodePointStorage::getCodePointUnpacked(int method, int line) {
  long k = key(method, line);
  int known = ourMethodAndLine2CodePoint->get(k, 0);
  if (known != 0) return known;
  if (ourDB == nullptr) Logger::error("db is NULL", "CodePointStorage", __LINE__);
  CodePointTable* table = ourDB->codePointTable;
  int index = table->pool.nextIndex();
  // The row index must leave bits 30 and 31 to the form.
  if (index < 0 || index >= 0x40000000) Logger::error("assertion failed", "CodePointStorage", __LINE__);
  CodePointRecord* row = table->getRecord(index, true);
  row->stamp = ourDB->currentStamp;
  row->method = method;
  row->line = line;
  int codePoint = static_cast<int>(0x80000000u | static_cast<unsigned>(index));
  ourMethodAndLine2CodePoint->put(k, codePoint);
  return codePoint;
}

void CodePointStorage::forgetTableForms() { ourMethodAndLine2CodePoint->clearMap(); }

int CodePointStorage::getMethod(int codePoint) {
  if (codePoint >= 0) return codePoint;
  if ((codePoint & 0x40000000) != 0) return codePoint & MAX_PACKED_METHOD;
  if (ourDB == nullptr) Logger::error("db is NULL", "CodePointStorage", __LINE__);
  CodePointRecord* row = ourDB->codePointTable->getRecord(codePoint & 0x3FFFFFFF, false);
  return row == nullptr ? 0 : row->method;
}

int CodePointStorage::getLine(int codePoint) {
  if (codePoint >= 0) return 0;
  if ((codePoint & 0x40000000) != 0) return (codePoint >> 19) & 0x7FF;
  if (ourDB == nullptr) Logger::error("db is NULL", "CodePointStorage", __LINE__);
  CodePointRecord* row = ourDB->codePointTable->getRecord(codePoint & 0x3FFFFFFF, false);
  return row == nullptr ? 0 : row->line;
}
