// The parts of the load hook, the callback redefinition and the
// retransformation rules that need no JVM: the early refusals of the
// decision procedure, when the statistics line is due, the batch size
// after attach, the choice of hook bodies per mode and building the
// runtime class from its pristine bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/foundation/tests/LogCapture.h"
#include "classfile/CallbackRedefinition.h"
#include "classfile/ClassFile.h"
#include "classfile/ClassFileLoadHook.h"
#include "foundation/DataInput.h"
#include "foundation/DataOutput.h"
#include "foundation/LockHolder.h"
#include "foundation/XLock.h"
#include "startup/AttachRetransformation.h"
#include "startup/RuntimeArchiveData.h"

namespace kpxtest {
namespace {

std::string runImpl(const char* name, const std::vector<unsigned char>& bytes, int* newLength,
                    unsigned char** newBytes) {
  return logAppendedBy([&] {
    LockHolder lock(&ourLock, "ClassFileLoadHookTest:1");
    classFileLoadHookHandlerImpl(name, static_cast<int>(bytes.size()), bytes.empty() ? nullptr : bytes.data(),
                                 newLength, newBytes, true, false);
  });
}

TEST(ClassFileLoadHookTest, NoClassBytesAreLeftAloneWithTheirLine) {
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    const char* line;  // null: nothing logged
  };
  const Case cases[] = {
      {"p/Empty", {}, nullptr},
      {"p/Junk", {1, 2, 3}, "[-1] skipping non-CAFEBABE: p.Junk"},
      {"p/Three", {0xCA, 0xFE, 0xBA}, "[-1] skipping non-CAFEBABE: p.Three"},
      {"p/q/Other", {0xCA, 0xFE, 0xBA, 0xBF, 0, 0, 0, 52}, "[-1] skipping non-CAFEBABE: p.q.Other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int newLength = 0;
    unsigned char* newBytes = nullptr;
    std::string log = runImpl(c.name, c.bytes, &newLength, &newBytes);
    EXPECT_EQ(newLength, 0);
    EXPECT_EQ(newBytes, nullptr);
    if (c.line == nullptr) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }
  }
}

TEST(ClassFileLoadHookTest, StatisticsLineIsDueByThousandsThenCoarser) {
  const std::pair<long, bool> cases[] = {{1, false},       {999, false},     {1000, true},     {2000, true},
                                         {49000, true},    {50000, true},    {51000, false},   {55000, true},
                                         {499000, false},  {500000, true},   {505000, false},  {600000, true},
                                         {650000, false}};
  for (const auto& c : cases) EXPECT_EQ(isStatisticsLineDue(c.first), c.second) << c.first;
}

TEST(ClassFileLoadHookTest, AttachBatchSize) {
  struct Case {
    int classes, sizeOption, countOption, expected;
  };
  const Case cases[] = {{25, 0, 0, 3}, {25, 100, 0, 100}, {25, 0, 5, 5}, {25, 0, -2, 3},
                        {1, 0, 0, 1},  {10, 0, 0, 1},     {11, 0, 0, 2}, {2239, 0, 0, 224}};
  for (const Case& c : cases) {
    EXPECT_EQ(attachRetransformBatchSize(c.classes, c.sizeOption, c.countOption), c.expected)
        << c.classes << " " << c.sizeOption << " " << c.countOption;
  }
}

std::vector<std::string> copies(long status, bool adaptive, bool lines, int factor, bool besideSampling = false) {
  CallbackModes modes;
  modes.besideHeapSampling = besideSampling;
  modes.status = status;
  modes.adaptiveTracing = adaptive;
  modes.lineNumbers = lines;
  modes.counterFactor = factor;
  XVectorSafe<CallbackBodyCopy> out;
  chooseCallbackBodies(modes, &out);
  std::vector<std::string> result;
  for (int i = 0; i < out.length; i++) {
    result.push_back(std::string(out[i].target) + "<-" + out[i].source.text + out[i].descriptor);
  }
  return result;
}

TEST(CallbackRedefinitionTest, HookBodiesFollowTheModes) {
  const std::string entry = "(IJ)J", exit = "(IJ)V", init = "(Ljava/lang/Object;IISJ)I";
  struct Case {
    const char* name;
    long status;
    bool adaptive;
    bool lines;
    int factor;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"nothing running", 0x10600, true, true, 8, {}},
      {"sampling", 0x4, true, true, 8, {}},
      {"tracing, adaptive, lines",
       0xc,
       true,
       true,
       8,
       {"kpxMethodEntry<-methodEntry_A" + entry, "kpxMethodExit<-methodExit_A" + exit,
        "kpxMethodLine<-methodLine" + exit}},
      {"tracing without lines", 0xc, true, false, 8,
       {"kpxMethodEntry<-methodEntry_A" + entry, "kpxMethodExit<-methodExit_A" + exit}},
      {"tracing, not adaptive", 0xc, false, true, 8,
       {"kpxMethodEntry<-methodEntry_NA" + entry, "kpxMethodExit<-methodExit_NA" + exit,
        "kpxMethodLine<-methodLine" + exit}},
      {"call counting", 0x1004, true, true, 8, {"kpxMethodEntry<-methodEntry_CF8" + entry}},
      {"call counting, four stripes", 0x1004, true, true, 4, {"kpxMethodEntry<-methodEntry_CF4" + entry}},
      {"object counting, four stripes", 0x4002, true, true, 4, {"kpxInit<-init_CF4" + init}},
      {"exact allocation", 0x2, true, true, 8, {"kpxInit<-init_A" + init}},
      {"sampled allocation", 0x2002, true, true, 8, {"kpxInit<-init_A" + init}},
      {"tracing and allocation", 0xe, true, true, 8,
       {"kpxMethodEntry<-methodEntry_A" + entry, "kpxMethodExit<-methodExit_A" + exit,
        "kpxMethodLine<-methodLine" + exit, "kpxInit<-init_A" + init}},
      {"call and object counting", 0x5006, true, true, 8,
       {"kpxMethodEntry<-methodEntry_CF8" + entry, "kpxInit<-init_CF8" + init}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(copies(c.status, c.adaptive, c.lines, c.factor), c.expected) << c.name;
  }
  // Sites beside heap sampling serve exact recording only: the sampled road
  // counts and samples stacks by itself.
  EXPECT_EQ(copies(0x2, true, true, 8, true), std::vector<std::string>{"kpxInit<-init_A" + init});
  EXPECT_EQ(copies(0x2002, true, true, 8, true), std::vector<std::string>{});
  EXPECT_EQ(copies(0x4002, true, true, 8, true), std::vector<std::string>{});
}

std::string body(ClassFile& cf, const char* name, const char* descriptor) {
  MethodInfo* m = cf.findMethod(name, descriptor);
  if (m == nullptr) return std::string("missing ") + name;
  XVector<unsigned char, 10> bytes(256);
  DataOutput out(bytes);
  m->writeTo(out);
  return std::string(reinterpret_cast<const char*>(bytes.items) + 6, bytes.length - 6);
}

TEST(CallbackRedefinitionTest, BuildingTheClassCopiesBodiesAndKeepsTheRest) {
  XVector<unsigned char, 10> pristine(ourCallbackBytecode, ourCallbackBytecodeSize);
  CallbackModes modes;
  modes.status = 0x1006;  // call counting and allocation with stacks
  modes.counterFactor = 8;
  XVector<unsigned char, 10> built(4096);
  buildCallbackClass(pristine, modes, &built);

  DataInput pristineIn(pristine);
  ClassFile before(pristineIn);
  DataInput builtIn(built);
  ClassFile after(builtIn);
  ASSERT_FALSE(after.isBroken());
  EXPECT_EQ(body(after, "kpxMethodEntry", "(IJ)J"), body(before, "methodEntry_CF8", "(IJ)J"));
  EXPECT_EQ(body(after, "kpxInit", "(Ljava/lang/Object;IISJ)I"), body(before, "init_A", "(Ljava/lang/Object;IISJ)I"));
  EXPECT_EQ(body(after, "kpxMethodExit", "(IJ)V"), body(before, "kpxMethodExit", "(IJ)V"));
  EXPECT_EQ(body(after, "kpxMethodLine", "(IJ)V"), body(before, "kpxMethodLine", "(IJ)V"));
  EXPECT_EQ(after.getMethods().length, before.getMethods().length);

  // Nothing running gives back the class as shipped.
  CallbackModes none;
  none.status = 0;
  XVector<unsigned char, 10> plain(4096);
  buildCallbackClass(pristine, none, &plain);
  DataInput plainIn(plain);
  ClassFile unchanged(plainIn);
  for (const char* hook : {"kpxMethodEntry", "methodEntry_CF8"}) {
    EXPECT_EQ(body(unchanged, hook, "(IJ)J"), body(before, hook, "(IJ)J")) << hook;
  }
}

TEST(CallbackRedefinitionTest, AMissingBodyOrHookFailsWithoutChange) {
  XVector<unsigned char, 10> pristine(ourCallbackBytecode, ourCallbackBytecodeSize);
  DataInput in(pristine);
  ClassFile cf(in);
  std::string entryBefore = body(cf, "kpxMethodEntry", "(IJ)J");
  EXPECT_AGENT_FAILURE(copyMethodBody(&cf, "kpxMethodEntry", "methodEntry_CF5", "(IJ)J"),
                       "assertion failed: value is NULL");
  EXPECT_AGENT_FAILURE(copyMethodBody(&cf, "kpxNoSuchHook", "methodEntry_A", "(IJ)J"),
                       "assertion failed: value is NULL");
  EXPECT_AGENT_FAILURE(copyMethodBody(nullptr, "kpxMethodEntry", "methodEntry_A", "(IJ)J"),
                       "assertion failed: value is NULL");
  EXPECT_EQ(body(cf, "kpxMethodEntry", "(IJ)J"), entryBefore);
}

}  // namespace
}  // namespace kpxtest
