// Shared by the database tests: a fixture that creates the database as the
// agent's load does and, afterwards, puts every process-wide map back as a
// fresh library would have it, so that each test starts from id 1.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/foundation/tests/LogCapture.h"
#include "cpu/ThreadInfo.h"
#include "db/DB.h"
#include "db/StringPool.h"
#include "db/ThreadFrameIndex.h"
#include "db/XMethod.h"
#include "foundation/LockHolder.h"

namespace kpxtest {

inline std::string str(const XStringImpl<char>& text) { return std::string(text.text, text.length); }

// The text of a string id, "<null>" for a record without one.
inline std::string textOf(int id) {
  StringRecord* record = ourDB->stringTable->store.getPtr(id, false);
  if (record == nullptr) return "<absent>";
  return record->text == nullptr ? "<null>" : record->text;
}

// Deletes the database and forgets every process-wide map.
inline void destroyDatabase() {
  delete ourOldestFinishedThreads;
  delete ourVMStartThread;
  delete ourUnknownAllocatorThread;
  delete ourThreadUnknown;
  delete ourDB;
  ourDB = nullptr;
  ourMethodTable = nullptr;
  ourFrameTable = nullptr;
  ownLineNumberMethod = 0;
  StringPool::reset();
  XMethod::reset();
  ThreadInfo::reset();
}

class DBTest : public testing::Test {
 protected:
  void SetUp() override { createDatabase(); }
  void TearDown() override { destroyDatabase(); }

  virtual void createDatabase() { DB::createAndInitializeDB(3600); }

  DB* db() { return ourDB; }
};

}  // namespace kpxtest
