#include "startup/Filter.h"

#include "db/DB.h"

XVector<Filter*, 10> Filter::ourWallTimeFilters(16);
bool Filter::ourAlwaysWallTime = false;

namespace {

const char* stringText(DB* db, int id) {
  if (id < 0) dbIndexFail();
  StringRecord* record = db->stringTable->store.getPtr(id, false);
  return record == nullptr || record->text == nullptr ? "" : record->text;
}

}  // namespace

bool Filter::accept(const MethodRecord* record) const {
  if (ourDB == nullptr) Logger::error("db is NULL", "Filter", 13);
  return wildcardMatch(classPattern, stringText(ourDB, record->className)) &&
         wildcardMatch(methodPattern, stringText(ourDB, record->methodName)) &&
         wildcardMatch(signaturePattern, stringText(ourDB, record->parameters));
}

void Filter::applyFilters(DB* db, MethodRecord* record) {
  if (db == nullptr) Logger::error("assertion failed: value is NULL", "Filter", 156);
  int flags = record->flags;
  if (ourAlwaysWallTime) {
    flags |= METHOD_FLAG_WALL_TIME | METHOD_FLAG_ALWAYS_WALL_TIME;
  } else {
    bool accepted = false;
    for (int i = 0; i < ourWallTimeFilters.length && !accepted; i++) {
      Filter* filter = ourWallTimeFilters[i];
      if (filter->kind != 1) Logger::error("assertion failed", "Filter", 164);
      accepted = filter->accept(record);
    }
    if (accepted) {
      flags |= METHOD_FLAG_WALL_TIME;
    } else {
      flags &= ~METHOD_FLAG_WALL_TIME;
    }
    flags &= ~METHOD_FLAG_ALWAYS_WALL_TIME;
  }
  flags &= ~(METHOD_FLAG_EXCLUDED | METHOD_FLAG_EXCLUDED_MARK);
  if (flags != record->flags) {
    record->flags = flags;
    record->stamp = db->currentStamp;
  }
}
