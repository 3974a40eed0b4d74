// Shared by the recording core's tests: a database as the agent's load makes
// it, the fake JVMTI installed as ourJVMTI, and afterwards every process-wide
// map of code points, frames, allocation points, filters and samplers put
// back as a fresh library would have it.
#pragma once

#include <string>

#include "agent/cpu/tests/FakeJvmtiEnv.h"
#include "agent/db/tests/DBTestSupport.h"
#include "cpu/CodePoints.h"
#include "cpu/CountingSupport.h"
#include "cpu/FrameStorage.h"
#include "cpu/JavaSampling.h"
#include "db/EventTable.h"
#include "startup/AgentFlags.h"
#include "startup/Filter.h"

namespace kpxtest {

class CpuTest : public DBTest {
 protected:
  FakeJvmtiEnv fake;

  void SetUp() override {
    resetCore();
    DBTest::SetUp();
    fake.install();
  }

  void TearDown() override {
    fake.uninstall();
    DBTest::TearDown();
    resetCore();
  }

  static void resetCore() {
    ourMethodAndLine2CodePoint->clearMap();
    EventMap::reset();
    XFrameStorage::reset();
    AllocObjectCounting::ourAllocPointKey2Index->clearMap();
    for (int i = 0; i < Filter::ourWallTimeFilters.length; i++) Filter::release(Filter::ourWallTimeFilters[i]);
    Filter::ourWallTimeFilters.clear();
    Filter::ourAlwaysWallTime = false;
    ourStatus = INITIAL_STATUS;
    JavaSampling::ourSamplingThreadStarted = false;
  }

  // A method record with the class, name and flags (bare registry entry).
  int method(const char* className, const char* name, int flags = 0) {
    int index = XMethod::getByName(XStringImpl<char>(className), XStringImpl<char>(name), XStringImpl<char>("()"),
                                   XStringImpl<char>("void"), XStringImpl<char>(""), false);
    ourMethodTable->getRecord(index, false)->flags |= flags;
    return index;
  }

  FrameRecord* frame(int index) { return ourFrameTable->getRecord(index, false); }
};

}  // namespace kpxtest
