// Shared by the memory tests: a database as the agent's load makes it, the
// fake heap installed as the JVMTI environments, a fresh object enumerator,
// and generation ids starting over.
#pragma once

#include <gtest/gtest.h>

#include "agent/db/tests/DBTestSupport.h"
#include "agent/memory/tests/FakeHeap.h"
#include "memory/Generations.h"
#include "memory/ObjectEnumerator.h"

namespace kpxtest {

class MemoryTest : public DBTest {
 protected:
  FakeHeap heap;
  ObjectEnumerator* savedEnumerator = nullptr;

  void SetUp() override {
    DBTest::SetUp();
    heap.install();
    Generations::ourCurrentGenerationID = 0;
    savedEnumerator = ourObjectEnumerator;
    ourObjectEnumerator = new ObjectEnumerator("ObjectEnumeratorLock");
  }

  void TearDown() override {
    delete ourObjectEnumerator;
    ourObjectEnumerator = savedEnumerator;
    heap.uninstall();
    DBTest::TearDown();
  }

  ObjectEnumerator& enumerator() { return *ourObjectEnumerator; }
};

}  // namespace kpxtest
