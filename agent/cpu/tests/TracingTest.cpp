// CPU tracing without a JVM: the natives' gates, tokens and records against
// the fake JVMTI, the buffer's fill limit, the clock-jump guard, and the
// playback of entries and exits with its time accounting and adaptive
// exclusion.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "agent/cpu/tests/CpuTestSupport.h"
#include "agent/foundation/tests/LogCapture.h"
#include "agent/foundation/tests/ThreadWaits.h"
#include "classfile/TracingCallSequences.h"
#include "cpu/CpuProfilingState.h"
#include "cpu/EventRecords.h"
#include "cpu/NodeTree.h"
#include "cpu/ThreadInfo.h"
#include "cpu/Tracing.h"
#include "startup/CallbackNatives.h"
#include "db/DB.h"
#include "foundation/UptimeProvider.h"
#include "startup/AgentGlobals.h"
#include "startup/SamplingSettings.h"

namespace kpxtest {
namespace {

int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

class TracingTest : public CpuTest {
 protected:
  ThreadInfo* info = nullptr;
  jclass savedCore = nullptr;

  void SetUp() override {
    CpuTest::SetUp();
    info = new ThreadInfo(XStringImpl<char>("worker"), XStringImpl<char>(""), 0, 0, nullptr, false);
    info->nameKnown = true;
    fake.currentLocalStorage = info;
    ourStatus = (ourStatus & ~0x100cL) | 0xc;
    savedCore = ourClassCoreGlobalRef;
    ourClassCoreGlobalRef = reinterpret_cast<jclass>(0x77);
    ourTracingSettings.setFromText(XStringImpl<char>(""));
    ourCpuTracingGeneration = 5;
    ourCpuProfilingStartNs = ourUptimeProvider.getUptimeNs() - 1000000000L;
    ourAdaptiveTracingMethodInvocationCounts.clear();
    ourAdaptiveTracingMethodTimesNs.clear();
  }

  void TearDown() override {
    fake.currentLocalStorage = nullptr;
    delete info;
    ourClassCoreGlobalRef = savedCore;
    ourTracingSettings.setFromText(XStringImpl<char>(""));
    ourAdaptiveTracingMethodInvocationCounts.clear();
    ourAdaptiveTracingMethodTimesNs.clear();
    CpuTest::TearDown();
  }

  // The records in the thread's buffer, by kind and length.
  std::vector<std::pair<int, int> > records() {
    std::vector<std::pair<int, int> > out;
    for (int at = info->playPosition; at < info->writePosition;) {
      int kind = info->eventBuffer[at];
      out.push_back({kind, eventRecordLength(kind)});
      at += eventRecordLength(kind);
    }
    return out;
  }

  int nodeOf(int parent, int method) { return info->getNodeTree()->getChildNode(parent, method, 0); }
  CpuProfilingRecord* row(int frame) { return info->getCpuProfilingRecord(frame); }
  void enter1(int node, long wall, long cpu) { info->playMethodEnter1(node, wall, cpu, ourCpuTracingGeneration); }
  void enter2(int method, long time) { info->playMethodEnter2(method, time, ourCpuTracingGeneration, 0); }
  void exit(int method, long time) { info->playMethodExit(method, time, ourCpuTracingGeneration); }
  void play() {
    LockHolder lock(&ourLock, "TracingTest");
    info->playEvents(lock);
  }
};

TEST_F(TracingTest, EntryGatesAndTokens) {
  int plain = method("p/A", "a");
  int excluded = method("p/A", "x", METHOD_FLAG_EXCLUDED);
  jlong self = reinterpret_cast<jlong>(info);
  EXPECT_EQ(reinterpret_cast<jlong>(&info->callerLine), self) << "the token is the caller-line slot";

  fake.phase = JVMTI_PHASE_START;
  EXPECT_EQ(tracingMethodEntry(fake.jni(), plain), 0);
  fake.phase = JVMTI_PHASE_LIVE;
  ourVmDeathCalled = true;
  EXPECT_EQ(tracingMethodEntry(fake.jni(), plain), 0);
  ourVmDeathCalled = false;
  ourStatus = (ourStatus & ~0x100cL) | 0x4;
  EXPECT_EQ(tracingMethodEntry(fake.jni(), plain), 0);
  ourStatus = (ourStatus & ~0x100cL) | 0xc;
  EXPECT_TRUE(records().empty());

  const struct {
    int method;
    jlong token;
  } cases[] = {{999999, 1}, {-3, 1}, {0, 1}, {excluded, 1}, {plain, self}};
  for (const auto& c : cases) EXPECT_EQ(tracingMethodEntry(fake.jni(), c.method), c.token) << c.method;
  EXPECT_EQ(fake.callCount("CallStaticVoidMethod"), 1) << "the Java side filters the excluded method";

  // An excluded method beyond the Java bitset is answered here every time.
  MethodRecord* far = ourMethodTable->getRecord(8000000, true);
  far->stamp = 1;
  far->flags = METHOD_FLAG_EXCLUDED;
  EXPECT_EQ(tracingMethodEntry(fake.jni(), 8000000), 1);
  EXPECT_EQ(fake.callCount("CallStaticVoidMethod"), 1);

  info->excluded = true;
  EXPECT_EQ(tracingMethodEntry(fake.jni(), plain), 1);
  info->excluded = false;
  fake.currentLocalStorage = nullptr;
  EXPECT_EQ(tracingMethodEntry(fake.jni(), plain), 1);
  fake.currentLocalStorage = info;
  EXPECT_EQ(records().size(), 1u) << "only the traced entry wrote a record";

  // A failing up-call is logged; the native answers 1 and leaves Java alone.
  fake.staticMethodsFound = false;
  jlong token = 0;
  std::string log = logAppendedBy(
      [&] { token = Java_com_tessaro_runtime_Callback_kpxMethodEntry0(fake.jni(), nullptr, excluded); });
  EXPECT_EQ(token, 1);
  EXPECT_NE(log.find("error: exception caught at "), std::string::npos) << log;
}

TEST_F(TracingTest, FullRecordThenShortRecordsAndAgainAfterAGenerationChange) {
  int a = method("p/A", "a");
  int b = method("p/A", "b");
  ourTracingCanSetLineNumbers = true;
  jlong token = tracingMethodEntry(fake.jni(), a);
  EXPECT_TRUE(info->traced);
  info->callerLine = 42;  // as the Java side writes it through the token
  tracingMethodEntry(fake.jni(), b);
  EXPECT_EQ(info->callerLine, 0);
  tracingMethodExit(fake.jni(), b, token);
  tracingMethodExit(fake.jni(), a, 0);
  std::vector<std::pair<int, int> > expected = {{1, 7}, {2, 6}, {3, 5}, {3, 5}};
  EXPECT_EQ(records(), expected);
  EXPECT_EQ(info->eventBuffer[7 + 5], 42) << "record 2 carries the caller line";
  EXPECT_EQ(info->eventBuffer[7 + 4], 5) << "and the generation";

  ourCpuTracingGeneration++;
  tracingMethodEntry(fake.jni(), a);
  EXPECT_EQ(records().back(), std::make_pair(1, 7));
  ourTracingCanSetLineNumbers = false;

  // An exit on a thread whose traced flag is clear writes nothing but
  // still zeroes the caller-line slot.
  info->traced = false;
  info->callerLine = 9;
  size_t before = records().size();
  tracingMethodExit(fake.jni(), a, 1);
  EXPECT_EQ(records().size(), before);
  EXPECT_EQ(info->callerLine, 0);
  tracingMethodLine(fake.jni(), 17);
  EXPECT_EQ(info->callerLine, 17);
  play();
}

TEST_F(TracingTest, TheBufferFillsTo10240BeforeItIsPlayed) {
  int a = method("p/A", "a");
  info->eventBuffer = new int[ThreadInfo::EVENT_BUFFER_INTS];
  // 2,047 harmless exits fill 10,235 ints.
  for (int at = 0; at < 10235; at += 5) {
    int r[5] = {EVENT_METHOD_EXIT, a, 0, 0, ourCpuTracingGeneration};
    std::copy(r, r + 5, info->eventBuffer + at);
  }
  info->writePosition = 10235;
  info->traced = true;
  info->tracingGeneration = ourCpuTracingGeneration;
  tracingMethodExit(fake.jni(), a, reinterpret_cast<jlong>(info));
  EXPECT_EQ(info->writePosition, 10240) << "an exit record still fits";
  EXPECT_EQ(info->playPosition, 0);
  info->traced = true;
  tracingMethodEntry(fake.jni(), a);
  EXPECT_EQ(info->writePosition, 6) << "an entry record played the buffer first";
  EXPECT_EQ(info->eventBuffer[0], EVENT_METHOD_ENTER);
}

// A request's records outgrow a virtual thread's small first buffer; the
// carrier must not wait for ourLock, which another carrier holds while it
// plays a batch of ended virtual threads.
TEST_F(TracingTest, AVirtualThreadsFullBufferGrowsWhileAnotherThreadHoldsTheLock) {
  int a = method("p/A", "a");
  ThreadInfo* thread = ThreadInfo::newVirtual();
  thread->traced = true;
  thread->tracingGeneration = ourCpuTracingGeneration;
  const int small = thread->bufferCapacity;
  const int filled = small - 4;
  for (int at = 0; at + 5 <= filled; at += 5) {
    int r[5] = {EVENT_METHOD_EXIT, a, 0, 0, ourCpuTracingGeneration};
    thread->appendEvent(r, 5, nullptr);
  }
  const int before = thread->writePosition;
  ASSERT_GT(before + 5 + 2, thread->bufferCapacity) << "the exit record must not fit";
  std::atomic<bool> recorded{false};
  std::thread carrier;
  {
    LockHolder lock(&ourLock, "TracingTest");
    carrier = std::thread([&] {
      tracingMethodExit(fake.jni(), a, reinterpret_cast<jlong>(thread));
      recorded.store(true);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!recorded.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(recorded.load()) << "the exit waited for ourLock";
  }
  carrier.join();
  EXPECT_EQ(thread->writePosition, before + 5);
  EXPECT_GT(thread->bufferCapacity, small);
  EXPECT_EQ(thread->eventBuffer[before], EVENT_METHOD_EXIT);
  delete thread;
}

TEST_F(TracingTest, TimeDeltaIsNeverNegativeAndWarnsTenTimesAtMost) {
  EXPECT_EQ(getTimeDeltaNs(10, 5, 1), 5);
  ourTimeJumpWarnings = 0;
  std::string log = logAppendedBy([] {
    for (int i = 0; i < 12; i++) EXPECT_EQ(getTimeDeltaNs(5, 10, 1), 0);
  });
  EXPECT_EQ(countOf(log, "warning: tracing time jump: (1): 5 10\n"), 10) << log;
}

// The exit hooks of a method that ends by an exception pass its index
// inverted: its frame closes as on a return, and an exception record that
// names the tracing frame gets the frame where the run of such exits began,
// the frame that threw.
TEST_F(TracingTest, ExitsByExceptionCloseTheirFramesAndTellWhereTheThrowWas) {
  int a = method("p/A", "a");
  int b = method("p/A", "b");
  int c = method("p/A", "c");
  enter1(nodeOf(nodeOf(0, a), b), 0, 100);
  int frameB = info->tracingFrame;
  int frameA = ourFrameTable->getRecord(frameB, false)->parent;
  enter2(c, 200);
  int frameC = info->tracingFrame;
  exit(~c, 300);
  exit(~b, 450);
  EXPECT_EQ(row(frameC)->timeNs, 100);
  EXPECT_EQ(row(frameB)->timeNs, 350);
  EXPECT_EQ(info->tracingFrame, frameA);

  auto throwFrameOfNext = [&](int exceptionId) {
    info->playExceptionEvent(-1, 0, 0, exceptionId);
    return db()->exceptionTable->getRecord(info->lastExceptionRecord, false)->throwFrame;
  };
  EXPECT_EQ(throwFrameOfNext(1), frameC);
  EXPECT_EQ(throwFrameOfNext(2), frameA) << "thrown and caught in a itself";
  enter2(c, 500);
  exit(~c, 600);
  enter2(b, 700);
  EXPECT_EQ(throwFrameOfNext(3), info->tracingFrame) << "an entry since forgets the exits";
  exit(b, 800);
  exit(a, 900);
  EXPECT_EQ(row(frameA)->timeNs, 800);
  EXPECT_EQ(info->tracingFrame, 0);
}

// Frames running code without exit hooks (older versions of their methods,
// as when an attach rewrote the class under them) close when the thread's
// stack shows they have ended: before the next entry right above them, or
// at the exit of a frame below them.
TEST_F(TracingTest, FramesWithoutHooksCloseWhenTheStackNoLongerHoldsThem) {
  FakeClass* klass = fake.addClass("Lp/A;", "A.java");
  FakeClass* runtime = fake.addClass("Lcom/tessaro/runtime/Callback;", "Callback.java");
  FakeFrame native{fake.addMethod(runtime, "kpxMethodEntry0", "(I)J"), 0};
  FakeFrame hook{fake.addMethod(runtime, "kpxMethodEntry", "(IJ)J"), 0};
  FakeMethod* mainOld = fake.addMethod(klass, "main", "()V");
  FakeMethod* readOld = fake.addMethod(klass, "read", "()V");
  FakeMethod* fill = fake.addMethod(klass, "fill", "()V");
  FakeMethod* run = fake.addMethod(klass, "run", "()V");
  mainOld->obsolete = true;
  readOld->obsolete = true;
  XNodeTree* tree = info->getNodeTree();
  auto index = [&](FakeMethod* m) {
    int i = tree->getMethodById(fake.jni(), FakeJvmtiEnv::idOf(m));
    ourMethodTable->getRecord(i, false)->flags |= METHOD_FLAG_INSTRUMENTED;
    return i;
  };
  int main = index(mainOld), read = index(readOld), filled = index(fill), ran = index(run);

  fake.currentStack = {native, hook, {fill, 0}, {readOld, 0}, {mainOld, 0}};
  jlong token = tracingMethodEntry(fake.jni(), filled);
  EXPECT_EQ(info->tracedFrames.open(), 3);
  ASSERT_EQ(info->tracedFrames.hookless.length, 2);
  tracingMethodExit(fake.jni(), filled, token);
  // read returned; main calls run, which throws.
  fake.currentStack = {native, hook, {run, 0}, {mainOld, 0}};
  int readsBefore = fake.callCount("GetStackTrace");
  tracingMethodEntry(fake.jni(), ran);
  EXPECT_EQ(fake.callCount("GetStackTrace"), readsBefore + 3) << "the caller, main; read, gone; main, still there";
  tracingMethodExit(fake.jni(), ~ran, token);
  // Called from main, the innermost such frame now: the caller tells.
  tracingMethodEntry(fake.jni(), ran);
  EXPECT_EQ(fake.callCount("GetStackTrace"), readsBefore + 4);
  tracingMethodExit(fake.jni(), ran, token);
  std::vector<std::pair<int, int> > expected = {{1, 7}, {3, 5}, {3, 5}, {2, 6}, {3, 5}, {2, 6}, {3, 5}};
  EXPECT_EQ(records(), expected);
  EXPECT_EQ(info->eventBuffer[7 + 5 + 1], read) << "the end of read";
  EXPECT_EQ(info->eventBuffer[7 + 5 + 5 + 6 + 1], ~ran);
  EXPECT_EQ(info->tracedFrames.open(), 1);
  play();
  int frameMain = XFrameStorage::getChild(0, main, 0);
  int frameRead = XFrameStorage::getChild(frameMain, read, 0);
  EXPECT_EQ(info->tracingFrame, frameMain);
  EXPECT_EQ(row(XFrameStorage::getChild(frameRead, filled, 0))->invocations, 1);
  EXPECT_EQ(row(XFrameStorage::getChild(frameMain, ran, 0))->invocations, 2) << "run under main, not under read";
  EXPECT_EQ(row(XFrameStorage::getChild(frameRead, ran, 0))->invocations, 0);

  // An older version may have hooks after all (one instrumented before a
  // later rewrite): its own exit closes it, after the frames without hooks
  // above it.
  fake.currentStack = {native, hook, {fill, 0}, {readOld, 0}, {mainOld, 0}};
  info->traced = false;
  tracingMethodEntry(fake.jni(), filled);
  tracingMethodExit(fake.jni(), filled, token);
  size_t before = records().size();
  fake.currentStack = {{mainOld, 0}};
  tracingMethodExit(fake.jni(), main, token);
  ASSERT_EQ(records().size(), before + 2) << "read's end, then main's own";
  EXPECT_EQ(info->tracedFrames.open(), 0);
  EXPECT_EQ(info->tracedFrames.hookless.length, 0);
}

// Frames that an exception ended without their exits: a constructor's in
// its super or this call (no exit covers it), frames whose exits had no
// stack left (the guard of an exit by exception caught). They close before
// the thread's next record as its stack tells: before the next entry once
// an exit by exception left a constructor's frame open below, at the catch
// when exception events run, and without them at an entry right above a
// constructor's frame that is not its caller. A recursion keeps the frames
// still on the stack; with no constructor below, the stack is not read.
TEST_F(TracingTest, FramesEndedWithoutTheirExitsCloseAsTheStackTells) {
  FakeClass* klass = fake.addClass("Lp/A;", "A.java");
  FakeClass* line = fake.addClass("Lp/Line;", "Line.java");
  FakeClass* entry = fake.addClass("Lp/Entry;", "Entry.java");
  FakeClass* runtime = fake.addClass("Lcom/tessaro/runtime/Callback;", "Callback.java");
  FakeFrame entering[] = {{fake.addMethod(runtime, "kpxMethodEntry0", "(I)J"), 0},
                          {fake.addMethod(runtime, "kpxMethodEntry", "(IJ)J"), 0}};
  FakeFrame exiting[] = {{fake.addMethod(runtime, "kpxMethodExit0", "(IJ)V"), 0},
                         {fake.addMethod(runtime, "kpxMethodExit", "(IJ)V"), 0}};
  FakeMethod* run = fake.addMethod(klass, "run", "()V");
  FakeMethod* load = fake.addMethod(klass, "load", "()V");
  FakeMethod* note = fake.addMethod(klass, "note", "()V");
  FakeMethod* parse = fake.addMethod(klass, "parse", "()I");
  FakeMethod* down = fake.addMethod(klass, "down", "(I)I");
  FakeMethod* lineInit = fake.addMethod(line, "<init>", "(Ljava/lang/String;)V");
  FakeMethod* lineChained = fake.addMethod(line, "<init>", "(II)V");
  FakeMethod* entryInit = fake.addMethod(entry, "<init>", "(I)V");
  XNodeTree* tree = info->getNodeTree();
  auto index = [&](FakeMethod* m) {
    int i = tree->getMethodById(fake.jni(), FakeJvmtiEnv::idOf(m));
    ourMethodTable->getRecord(i, false)->flags |= METHOD_FLAG_INSTRUMENTED;
    return i;
  };
  int savedConstructorName = ourConstructorNameId;
  ourConstructorNameId = ourMethodTable->getRecord(index(lineInit), false)->methodName;
  long savedCapabilities = ourCapabilities;
  ourCapabilities |= CAPABILITY_TRACING;

  enum Trigger { NEXT_ENTRY, CATCH, GUARD_THEN_CATCH };
  struct Case {
    const char* what;
    // Entered in order below run; then those that exit by exception,
    // innermost first; the frames that stay, run's included, the innermost
    // catching.
    std::vector<FakeMethod*> entered;
    std::vector<FakeMethod*> exitedByException;
    size_t staying;
    Trigger trigger;
    int closed;
    // The exits and the catch find little stack left below.
    bool littleStack;
    bool noEvents;
  };
  const Case cases[] = {
      {"the base rejects: the constructor ends in its super call", {load, lineInit, entryInit}, {entryInit}, 2,
       NEXT_ENTRY, 1, false, false},
      {"along a this(...) chain", {load, lineInit, lineChained, entryInit}, {entryInit}, 2, NEXT_ENTRY, 2, false,
       false},
      {"an untraced base rejects: the catch tells", {load, lineInit}, {}, 2, CATCH, 1, false, false},
      {"an untraced base rejects, no events: the entry right above tells", {load, lineInit}, {}, 2, NEXT_ENTRY, 1,
       false, true},
      {"the entry right above a running constructor, no events", {load, lineInit}, {}, 3, NEXT_ENTRY, 0, false, true},
      {"an argument's exit leaves the constructor to the catch", {load, lineInit, parse}, {parse}, 2, CATCH, 1, false,
       false},
      {"no stack left for two exits of a recursion caught in it", {load, down, down, down, down}, {}, 4,
       GUARD_THEN_CATCH, 2, true, false},
      // The innermost frame's exit had no stack left; the one below it ran,
      // taken for the innermost's, and the one below that catches.
      {"no stack left for the innermost exit, no events", {load, down, down, down, down}, {down}, 4, NEXT_ENTRY, 1,
       true, true},
      {"no constructor below: nothing to read", {load, parse}, {parse}, 2, NEXT_ENTRY, 0, false, false},
  };
  index(run);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    info->traced = false;
    ourCapabilities = c.noEvents ? ourCapabilities | CAPABILITY_NO_EXCEPTION_EVENTS
                                 : ourCapabilities & ~CAPABILITY_NO_EXCEPTION_EVENTS;
    // The frames below the top two of the natives, innermost first.
    std::vector<FakeMethod*> open = {run};
    auto stackWith = [&](const FakeFrame(&top)[2], FakeMethod* m) {
      std::vector<FakeFrame> stack = {top[0], top[1], {m, 0}};
      for (auto it = open.rbegin(); it != open.rend(); ++it) stack.push_back({*it, 0});
      return stack;
    };
    for (FakeMethod* m : c.entered) {
      fake.currentStack = stackWith(entering, m);
      tracingMethodEntry(fake.jni(), index(m));
      open.push_back(m);
    }
    unsigned long littleStackLow = reinterpret_cast<unsigned long>(__builtin_frame_address(0)) - 64 * 1024;
    if (c.littleStack) info->tracedFrames.stackLow = littleStackLow;
    for (FakeMethod* m : c.exitedByException) {
      open.pop_back();
      fake.currentStack = stackWith(exiting, m);
      tracingMethodExit(fake.jni(), ~index(m), 0);
    }
    open.resize(c.staying);
    int catcherFrame = 0;
    for (FakeMethod* m : open) catcherFrame = XFrameStorage::getChild(catcherFrame, index(m), 0);
    play();
    int readsBefore = fake.callCount("GetStackTrace");
    if (c.trigger != NEXT_ENTRY) {
      fake.currentStack.clear();
      for (auto it = open.rbegin(); it != open.rend(); ++it) fake.currentStack.push_back({*it, 0});
      if (c.trigger == GUARD_THEN_CATCH) {
        closeTracedFramesEndedAtCatch(fake.jni(), info,
                                      CodeLocation{FakeJvmtiEnv::idOf(down), 100 - 25 + EXCEPTION_EXIT_GUARD});
        EXPECT_TRUE(records().empty());
      }
      closeTracedFramesEndedAtCatch(fake.jni(), info, CodeLocation{FakeJvmtiEnv::idOf(open.back()), 3});
    }
    info->tracedFrames.stackLow = 0;
    fake.currentStack = stackWith(entering, note);
    tracingMethodEntry(fake.jni(), index(note));
    std::vector<std::pair<int, int> > expected(c.closed, {3, 5});
    expected.push_back({2, 6});
    EXPECT_EQ(records(), expected);
    for (int k = 0; k < c.closed; k++) EXPECT_LT(info->eventBuffer[info->playPosition + 5 * k + 1], 0) << k;
    // Nothing to read, or four frames: the caller.
    if (c.closed == 0) {
      EXPECT_EQ(fake.callCount("GetStackTrace"), readsBefore + (c.noEvents ? 1 : 0));
    }
    play();
    EXPECT_EQ(ourFrameTable->getRecord(info->tracingFrame, false)->parent, catcherFrame);
  }
  ourConstructorNameId = savedConstructorName;
  ourCapabilities = savedCapabilities;
}

TEST_F(TracingTest, OpenFramesAreClosedAndReopenedAroundReaders) {
  int a = method("p/A", "a");
  int b = method("p/A", "b", METHOD_FLAG_WALL_TIME);
  int c = method("p/A", "c");
  enter1(nodeOf(nodeOf(nodeOf(0, a), b), c), 1000000, 100);
  ASSERT_EQ(info->entryTimes.length, 3);
  EXPECT_EQ(info->entryTimes[0], 100) << "A first, with the CPU time";
  EXPECT_EQ(info->entryTimes[1], 1000000) << "B measures wall time";
  EXPECT_EQ(info->entryTimes[2], 100);
  EXPECT_AGENT_FAILURE(restoreStackTrace(info, true), "assertion failed");
  resetStackTrace(info, true);
  EXPECT_EQ(info->entryTimes.length, 0);
  EXPECT_GT(row(info->tracingFrame)->timeNs, 0);
  restoreStackTrace(info, true);
  EXPECT_EQ(info->entryTimes.length, 3);

  int frame = info->tracingFrame;
  info->tracingFrame = -1;
  resetStackTrace(info, true);
  EXPECT_EQ(info->entryTimes.length, 3) << "nothing open is known";
  info->tracingFrame = frame;
  ourStatus = (ourStatus & ~0x100cL) | 0x4;
  resetStackTrace(info, true);
  EXPECT_EQ(info->entryTimes.length, 3) << "nothing while tracing does not run";
}

TEST_F(TracingTest, PlaybackCountsCallsAndTimes) {
  int a = method("p/A", "a");
  int b = method("p/A", "b");
  enter1(nodeOf(0, a), 1000000, 100);
  int frameA = info->tracingFrame;
  enter2(b, 300);
  int frameB = info->tracingFrame;
  exit(b, 700);
  exit(a, 1000);
  EXPECT_EQ(info->tracingFrame, 0);
  EXPECT_EQ(row(frameA)->invocations, 1);
  EXPECT_EQ(row(frameB)->invocations, 1);
  EXPECT_EQ(row(frameB)->timeNs, 400);
  EXPECT_EQ(row(frameA)->timeNs, 900) << "A's time includes B's";

  // From the root, later entries grow the stack again.
  enter2(b, 2000);
  exit(b, 2100);
  EXPECT_EQ(row(XFrameStorage::getChild(0, b, 0))->invocations, 1);
  EXPECT_EQ(info->tracingFrame, 0);
}

TEST_F(TracingTest, ExitsPastExcludedAndUnexpectedFrames) {
  int a = method("p/A", "a");
  int b = method("p/A", "b");
  int excluded = method("p/A", "c", METHOD_FLAG_EXCLUDED);
  int other = method("p/A", "d");

  enter1(nodeOf(nodeOf(0, a), b), 0, 100);
  int frameB = info->tracingFrame;
  enter2(excluded, 150);
  int frameC = info->tracingFrame;
  exit(b, 400);
  EXPECT_EQ(row(frameC)->timeNs, 0) << "the excluded frame's time is discarded";
  EXPECT_EQ(row(frameB)->timeNs, 300);
  EXPECT_EQ(info->tracingFrame, ourFrameTable->getRecord(frameB, false)->parent);

  // A frame whose own exit never came ends with the exit of a method below
  // it, at that exit's time.
  enter2(b, 500);
  enter2(other, 600);
  int frameD = info->tracingFrame;
  exit(b, 700);
  EXPECT_EQ(row(frameD)->timeNs, 100);
  EXPECT_EQ(row(frameB)->timeNs, 300 + 200);
  EXPECT_EQ(info->tracingFrame, ourFrameTable->getRecord(frameB, false)->parent);

  // An exit of a method that is not open drops the stack.
  enter2(b, 800);
  std::string log = logAppendedBy([&] { exit(other, 850); });
  EXPECT_NE(log.find("warning: p_m_exit: 3_2: " + std::to_string(other) + " expected: " + std::to_string(b)),
            std::string::npos)
      << log;
  EXPECT_EQ(info->tracingFrame, -1);
  EXPECT_EQ(info->entryTimes.length, 0);
  int before = row(frameB)->invocations;
  enter2(b, 800);
  exit(b, 900);
  EXPECT_EQ(row(frameB)->invocations, before) << "ignored until the next full record";

  // Another generation: dropped with a warning even when already dropped.
  log = logAppendedBy([&] {
    info->playMethodEnter2(a, 1, 3, 0);
    info->playMethodExit(a, 1, 4);
  });
  EXPECT_NE(log.find("warning: p_m_enter: 1: " + std::to_string(a) + " event_gen: 3 current: 5\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("warning: p_m_exit: 1: " + std::to_string(a) + " event_gen: 4 current: 5\n"),
            std::string::npos)
      << log;

  // A stale full record rebuilds the stack but counts nothing.
  int node = nodeOf(0, a);
  info->playMethodEnter1(node, 0, 0, 4);
  EXPECT_EQ(info->tracingFrame, info->getFrameFromNode(node));
  EXPECT_EQ(row(info->tracingFrame)->invocations, 0);
}

// One exit of method m after its statistics were set to (count, total).
void exitWithStatistics(TracingTest* test, ThreadInfo* info, int m, long count, long total, long duration) {
  while (ourAdaptiveTracingMethodInvocationCounts.length <= m) ourAdaptiveTracingMethodInvocationCounts.push(0);
  while (ourAdaptiveTracingMethodTimesNs.length <= m) ourAdaptiveTracingMethodTimesNs.push(0);
  ourAdaptiveTracingMethodInvocationCounts[m] = count;
  ourAdaptiveTracingMethodTimesNs[m] = total;
  info->tracingFrame = 0;
  info->entryTimes.clear();
  info->playMethodEnter2(m, 1000, ourCpuTracingGeneration, 0);
  info->playMethodExit(m, 1000 + duration, ourCpuTracingGeneration);
  (void)test;
}

TEST_F(TracingTest, AdaptiveJudgementAtTheMinimumCountAndEvery32768CallsAfter) {
  int m = method("p/A", "short");
  const struct {
    long countBefore;
    long averageNs;
    bool excluded;
  } cases[] = {
      {19998, 500, false}, {19999, 500, true},  {20000, 500, false}, {52767, 500, true},
      {52768, 500, false}, {85535, 500, true},  {19999, 1000, false}, {19999, 999, true},
      {2147483647L, 1, false},
  };
  for (const auto& c : cases) {
    ourMethodTable->getRecord(m, false)->flags = 0;
    long total = c.countBefore * c.averageNs;
    exitWithStatistics(this, info, m, c.countBefore, total, c.averageNs);
    bool flagged = (ourMethodTable->getRecord(m, false)->flags & METHOD_FLAG_EXCLUDED) != 0;
    EXPECT_EQ(flagged, c.excluded) << c.countBefore << " " << c.averageNs;
    long expectedCount = c.countBefore == 2147483647L ? c.countBefore : c.countBefore + 1;
    EXPECT_EQ(ourAdaptiveTracingMethodInvocationCounts[m], expectedCount);
  }

  // A share of the tracing time not above the minimum: 20,000 x 1 ns of a
  // second is 0.002 %.
  ourMethodTable->getRecord(m, false)->flags = 0;
  exitWithStatistics(this, info, m, 19999, 19999, 1);
  EXPECT_EQ(ourMethodTable->getRecord(m, false)->flags & METHOD_FLAG_EXCLUDED, 0);

  // No tracing time yet: a warning, nothing excluded.
  ourCpuProfilingStartNs = ourUptimeProvider.getUptimeNs() + 1000000000L;
  std::string log = logAppendedBy([&] { exitWithStatistics(this, info, m, 19999, 19999 * 500L, 500); });
  EXPECT_NE(log.find("adaptive_filter: warning: tracingTimeNs=-"), std::string::npos) << log;
  EXPECT_EQ(ourMethodTable->getRecord(m, false)->flags & METHOD_FLAG_EXCLUDED, 0);
}

TEST_F(TracingTest, ExclusionReachesCalleesButNeverInvoke) {
  int a = method("p/A", "a");
  int hot = method("p/A", "hot");
  int invoke = method("java/lang/reflect/Method", "invoke");
  int deep = method("p/A", "deep");
  int recursive = method("p/A", "rec");
  // a -> hot -> invoke -> deep, and hot -> hot (recursive) -> rec
  int frameHot = XFrameStorage::getChild(XFrameStorage::getChild(0, a, 0), hot, 0);
  int frameInvoke = XFrameStorage::getChild(frameHot, invoke, 0);
  XFrameStorage::getChild(frameInvoke, deep, 0);
  int inner = XFrameStorage::getChild(frameHot, hot, 0);
  XFrameStorage::getChild(inner, recursive, 0);
  EXPECT_NE(ourMethodTable->getRecord(invoke, false)->flags & METHOD_FLAG_NEVER_EXCLUDED, 0);

  exitWithStatistics(this, info, hot, 19999, 19999 * 500L, 500);
  const struct {
    int method;
    int flags;
  } cases[] = {{hot, METHOD_FLAG_EXCLUDED},
               {invoke, 0},
               {deep, METHOD_FLAG_EXCLUDED | METHOD_FLAG_EXCLUDED_MARK},
               {recursive, METHOD_FLAG_EXCLUDED | METHOD_FLAG_EXCLUDED_MARK},
               {a, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(ourMethodTable->getRecord(c.method, false)->flags & 0x600, c.flags) << c.method;
  }
  // Excluded now: the next entry answers 1 and asks Java to filter it.
  EXPECT_EQ(tracingMethodEntry(fake.jni(), hot), 1);
  EXPECT_EQ(fake.callCount("CallStaticVoidMethod"), 1);
}

TEST_F(TracingTest, AdaptiveOffCountsAndExcludesNothing) {
  ourTracingSettings.setFromText(XStringImpl<char>("adaptive=false"));
  int m = method("p/A", "short");
  exitWithStatistics(this, info, m, 19999, 19999 * 500L, 500);
  EXPECT_EQ(ourAdaptiveTracingMethodInvocationCounts[m], 19999);
  EXPECT_EQ(ourMethodTable->getRecord(m, false)->flags & METHOD_FLAG_EXCLUDED, 0);
  EXPECT_EQ(row(XFrameStorage::getChild(0, m, 0))->invocations, 1) << "calls are still recorded";
}

TEST_F(TracingTest, PseudoLockWaitsForALockFreeNative) {
  {
    LockHolder lock(&ourLock, "TracingTest");
    info->onThreadStart(lock);
  }
  // The thread is inside a native's lock-free append.
  __atomic_store_n(&info->tracingBusy, 1, __ATOMIC_SEQ_CST);
  std::atomic<bool> raised{false};
  std::thread control([&] {
    LockHolder lock(&ourLock, "TracingTest");
    CpuTracingPseudoLockScope scope;
    raised = true;
  });
  while (!__atomic_load_n(&CpuTracingPseudoLock::ourLocked, __ATOMIC_SEQ_CST)) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(raised) << "the control operation waits for the append";
  __atomic_store_n(&info->tracingBusy, 0, __ATOMIC_SEQ_CST);
  control.join();
  EXPECT_TRUE(raised);
  EXPECT_FALSE(CpuTracingPseudoLock::ourLocked);

  // While the flag is up, a native takes ourLock and so waits for the operation.
  int a = method("p/A", "a");
  info->traced = true;
  info->tracingGeneration = ourCpuTracingGeneration;
  std::atomic<bool> entered{false};
  std::atomic<pid_t> nativeThread{0};
  std::thread native;
  {
    LockHolder lock(&ourLock, "TracingTest");
    CpuTracingPseudoLockScope scope;
    native = std::thread([&] {
      nativeThread = currentThreadId();
      fake.currentLocalStorage = info;
      tracingMethodEntry(fake.jni(), a);
      entered = true;
    });
    while (nativeThread == 0) std::this_thread::yield();
    EXPECT_TRUE(threadBlocksOnAFutex(nativeThread)) << "the native waits for ourLock";
    EXPECT_FALSE(entered);
    EXPECT_EQ(info->writePosition, 0);
  }
  native.join();
  EXPECT_TRUE(entered);
  EXPECT_EQ(info->writePosition, 6);
  LockHolder lock(&ourLock, "TracingTest");
  info->onThreadEnd(lock);
}

}  // namespace
}  // namespace kpxtest
