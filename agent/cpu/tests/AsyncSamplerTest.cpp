// The signal-based sampler without a signal: the compiled-code map and its
// lock word, the one-frame unwinder on synthetic stacks, the record rings
// with a stand-in AsyncGetCallTrace, the -5 repair, the processing of
// records into frames and counters, and the statistics text.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "agent/cpu/tests/CpuTestSupport.h"
#include "agent/foundation/tests/LogCapture.h"
#include "cpu/AsyncSampler.h"
#include "cpu/ThreadInfo.h"
#include "db/Clearing.h"
#include "db/DB.h"
#include "startup/AgentFlags.h"
#include "startup/AgentGlobals.h"
#include "startup/SamplingSettings.h"
#include "foundation/Clocks.h"
#include "foundation/VMStructs.h"
#include "memory/AllocationHooks.h"

namespace kpxtest {
namespace {

const void* at(uintptr_t address) { return reinterpret_cast<const void*>(address); }
jmethodID methodId(uintptr_t value) { return reinterpret_cast<jmethodID>(value); }

class CodeMapTest : public ::testing::Test {
 protected:
  std::unique_ptr<AsyncSampler> sampler{new AsyncSampler()};

  // The agent's sampler lives for the process; a test's frees its libraries.
  void TearDown() override {
    for (int i = 0; i < sampler->nativeLibCount; i++) delete sampler->nativeLibs[i];
    sampler->nativeLibCount = 0;
  }
};

TEST_F(CodeMapTest, LookupsAnswerFalseWhileAWriterHoldsTheLock) {
  sampler->addJavaMethod(at(0x1000), 0x100, methodId(7));
  sampler->codeMapLock = 1;
  AsyncCallFrame frame = {99, methodId(99)};
  bool stub = true;
  EXPECT_FALSE(sampler->fillTopFrame(at(0x1010), &frame, &stub));
  EXPECT_FALSE(sampler->addressInCode(at(0x1010)));
  EXPECT_EQ(frame.lineno, 99);
  EXPECT_EQ(frame.method_id, methodId(99));
  EXPECT_TRUE(stub);
  EXPECT_EQ(sampler->codeMapLock, 1) << "a lookup never releases a lock it did not take";
  sampler->codeMapLock = 0;
  EXPECT_TRUE(sampler->fillTopFrame(at(0x1010), &frame, &stub));
  EXPECT_EQ(sampler->codeMapLock, 0);
}

TEST_F(CodeMapTest, EmptyJitRangeLeavesOnlyTheNativeLibraries) {
  EXPECT_GT(reinterpret_cast<uintptr_t>(sampler->jitLow), reinterpret_cast<uintptr_t>(sampler->jitHigh));
  AsyncCallFrame frame = {};
  bool stub = false;
  EXPECT_FALSE(sampler->fillTopFrame(at(0x5000), &frame, &stub));
  EXPECT_FALSE(sampler->addressInCode(at(0x5000)));
  sampler->nativeLibs[0] = new NativeCodeCache("[kernel]", nullptr, nullptr);
  sampler->nativeLibs[1] = new NativeCodeCache("/lib/x.so", at(0x4000), at(0x6000));
  sampler->nativeLibCount = 2;
  const struct {
    uintptr_t pc;
    bool known;
  } cases[] = {{0x3fff, false}, {0x4000, true}, {0x5fff, true}, {0x6000, false}};
  for (const auto& c : cases) EXPECT_EQ(sampler->addressInCode(at(c.pc)), c.known) << std::hex << c.pc;

  // Code added inside the library's range: the JIT range now decides alone.
  sampler->addJavaMethod(at(0x5000), 0x10, methodId(3));
  sampler->addJavaMethod(at(0x5800), 0x10, methodId(4));
  EXPECT_TRUE(sampler->addressInCode(at(0x5008)));
  EXPECT_FALSE(sampler->addressInCode(at(0x5400))) << "a gap of the JIT range is no code";
  EXPECT_TRUE(sampler->addressInCode(at(0x4000)));
}

TEST_F(CodeMapTest, UnloadedBlobShadowsLaterCodeAndTheRangeKeepsItsExtent) {
  sampler->addJavaMethod(at(0x1000), 0x100, methodId(1));
  sampler->removeJavaMethod(at(0x1000), methodId(1));
  sampler->addJavaMethod(at(0x1000), 0x80, methodId(2));
  AsyncCallFrame frame = {5, methodId(5)};
  bool stub = false;
  EXPECT_FALSE(sampler->fillTopFrame(at(0x1010), &frame, &stub));
  EXPECT_FALSE(sampler->addressInCode(at(0x1010)));
  EXPECT_EQ(sampler->jitLow, at(0x1000));
  EXPECT_EQ(sampler->jitHigh, at(0x1100));
}

TEST_F(CodeMapTest, OnlyTheExactStubNameCallStubSetsTheFlag) {
  sampler->addJavaMethod(at(0x1000), 0x100, methodId(8));
  sampler->addRuntimeStub(at(0x2000), 0x10, "call_stub");
  sampler->addRuntimeStub(at(0x2010), 0x10, "call_stub_return");
  sampler->addRuntimeStub(at(0x2020), 0x10, "vtable");
  const struct {
    uintptr_t pc;
    bool filled;
    bool flagBefore;
    bool flagAfter;
    jmethodID method;
  } cases[] = {
      {0x2004, true, false, true, nullptr},  {0x2014, true, true, false, nullptr},
      {0x2024, true, true, false, nullptr},  {0x1004, true, true, true, methodId(8)},
      {0x1fff, false, true, true, methodId(77)},
  };
  for (const auto& c : cases) {
    AsyncCallFrame frame = {123, methodId(77)};
    bool flag = c.flagBefore;
    EXPECT_EQ(sampler->fillTopFrame(at(c.pc), &frame, &flag), c.filled) << std::hex << c.pc;
    EXPECT_EQ(flag, c.flagAfter) << std::hex << c.pc;
    EXPECT_EQ(frame.method_id, c.method) << std::hex << c.pc;
    EXPECT_EQ(frame.lineno, c.filled ? 0 : 123);
  }
  EXPECT_EQ(sampler->jitHigh, at(0x2030));
}

// A ucontext whose registers the test sets.
struct Context {
  ucontext_t context;
  Context() { memset(&context, 0, sizeof(context)); }
  StackFrame frame() { return StackFrame(&context); }
};

TEST(StackFrameTest, RegistersAreTheContextsWords) {
  Context c;
  c.context.uc_mcontext.gregs[REG_RDI] = 1;
  c.context.uc_mcontext.gregs[REG_RSI] = 2;
  c.context.uc_mcontext.gregs[REG_RDX] = 3;
  c.context.uc_mcontext.gregs[REG_RCX] = 4;
  StackFrame f = c.frame();
  f.pc() = 0x10;
  f.sp() = 0x20;
  f.fp() = 0x30;
  EXPECT_EQ(c.context.uc_mcontext.gregs[REG_RIP], 0x10);
  EXPECT_EQ(c.context.uc_mcontext.gregs[REG_RSP], 0x20);
  EXPECT_EQ(c.context.uc_mcontext.gregs[REG_RBP], 0x30);
  EXPECT_EQ(f.arg0() + f.arg1() + f.arg2() + f.arg3(), 10u);
}

// Code bytes at the start of the second of two pages, for the prologue tests.
class CodePages {
 public:
  CodePages() {
    myBase = static_cast<unsigned char*>(
        mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  }
  ~CodePages() { munmap(myBase, 8192); }
  // The bytes written so that `before` is the byte before the returned pc.
  uintptr_t place(size_t offsetInSecondPage, unsigned char before, std::initializer_list<unsigned char> code) {
    unsigned char* pc = myBase + 4096 + offsetInSecondPage;
    pc[-1] = before;
    size_t i = 0;
    for (unsigned char b : code) pc[i++] = b;
    return reinterpret_cast<uintptr_t>(pc);
  }

 private:
  unsigned char* myBase;
};

TEST(StackFrameTest, PopOnSyntheticStacks) {
  CodePages pages;
  uintptr_t plain = pages.place(100, 0x90, {0x90, 0x90, 0x90});
  uintptr_t prologueSub = pages.place(200, 0x55, {0x48, 0x83, 0xEC});
  uintptr_t prologueMov = pages.place(300, 0x55, {0x48, 0x8B, 0xEC});
  uintptr_t epilogue = pages.place(400, 0x90, {0x5D, 0x85, 0x05});
  uintptr_t pageStart = pages.place(0, 0x55, {0x48, 0x8B, 0xEC});

  // A stack in this frame, above pop's own locals: words 0.. are the stack top.
  uintptr_t stack[8];
  uintptr_t base = reinterpret_cast<uintptr_t>(stack);
  const uintptr_t RET = 0x7000;
  const uintptr_t FAR = 0x10;  // far from any stack
  struct Case {
    const char* name;
    bool trust;
    uintptr_t pc;
    uintptr_t sp;
    uintptr_t fp;
    uintptr_t word0;
    uintptr_t word1;
    bool popped;
    uintptr_t pcAfter;
    uintptr_t spAfter;
    uintptr_t fpAfter;
  };
  const Case cases[] = {
      {"sp off the stack", false, plain, FAR, base, 0, 0, false, plain, FAR, base},
      {"trusted frame pointer", true, plain, base + 32, base, base + 48, RET, true, RET, base + 16, base + 48},
      {"untrusted fp off the stack, plain code: return address on top", true, plain, base, FAR, 0x1234, 0, true,
       0x1234, base + 8, FAR},
      {"fp equals sp", false, plain, base, base, 0x4444, RET, true, RET, base + 16, 0x4444},
      {"saved frame pointer on top", false, plain, base, FAR, base + 40, RET, true, RET, base + 16, base + 40},
      {"push rbp then sub", false, prologueSub, base, FAR, 0x4444, RET, true, RET, base + 16, 0x4444},
      {"between push rbp and mov rbp, rsp", false, prologueMov, base, FAR, 0x4444, RET, true, RET, base + 16,
       0x4444},
      {"pop rbp of an epilogue", false, epilogue, base, FAR, 0x4444, RET, true, RET, base + 16, 0x4444},
      {"page-start pc is no prologue", false, pageStart, base, FAR, 0x4444, RET, true, 0x4444, base + 8, FAR},
  };
  for (const Case& c : cases) {
    stack[0] = c.word0;
    stack[1] = c.word1;
    Context context;
    StackFrame f = context.frame();
    f.pc() = c.pc;
    f.sp() = c.sp;
    f.fp() = c.fp;
    EXPECT_EQ(f.pop(c.trust), c.popped) << c.name;
    EXPECT_EQ(f.pc(), c.pcAfter) << c.name;
    EXPECT_EQ(f.sp(), c.spAfter) << c.name;
    EXPECT_EQ(f.fp(), c.fpAfter) << c.name;
  }
  // The trusted case read the two words at fp.
  stack[0] = 0x5555;
  stack[1] = RET;
  Context context;
  StackFrame f = context.frame();
  f.sp() = base + 32;
  f.fp() = base;
  ASSERT_TRUE(f.pop(true));
  EXPECT_EQ(f.fp(), 0x5555u);
  EXPECT_EQ(f.pc(), RET);
  EXPECT_EQ(f.sp(), base + 16);
  stack[0] = 0x99;
  f.sp() = base;
  f.ret();
  EXPECT_EQ(f.pc(), 0x99u);
  EXPECT_EQ(f.sp(), base + 8);
}

// ---- the rings and the capture, with a stand-in AsyncGetCallTrace

struct FakeCallTrace {
  // Results of the successive calls; frames written: result count of method 100+i.
  std::vector<int> results;
  std::vector<int> depths;
  std::vector<uintptr_t> pcs;
  int calls = 0;
};
FakeCallTrace* ourFakeTrace = nullptr;

void fakeAsyncGetCallTrace(AsyncCallTrace* trace, jint depth, void* context) {
  FakeCallTrace& fake = *ourFakeTrace;
  int result = fake.calls < static_cast<int>(fake.results.size()) ? fake.results[fake.calls] : -1;
  fake.calls++;
  fake.depths.push_back(depth);
  fake.pcs.push_back(static_cast<uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]));
  for (int i = 0; i < result && i < depth; i++) {
    trace->frames[i].lineno = i;
    trace->frames[i].method_id = methodId(100 + static_cast<uintptr_t>(i));
  }
  trace->numFrames = result;
}

// Frees rings made by a test (the agent keeps its own for good).
void destroyQueues(AsyncSampler* sampler) {
  AsyncSamplingQueues* queues = sampler->queues;
  if (queues == nullptr) return;
  for (AsyncSamplingQueue* queue : {&queues->freeQueue, &queues->filledQueue}) {
    while (AsyncSamplingEvent* event = queue->popSpin()) {
      delete event;
    }
    delete[] queue->slots;
  }
  munmap(queues->frameBlock, queues->frameBlockBytes);
  delete queues;
  sampler->queues = nullptr;
}

class AsyncCaptureTest : public ::testing::Test {
 protected:
  std::unique_ptr<AsyncSampler> sampler{new AsyncSampler()};
  FakeCallTrace fake;
  JNIEnv* env = reinterpret_cast<JNIEnv*>(0x1234);
  Context context;

  void SetUp() override {
    ourFakeTrace = &fake;
    ourAsyncGetCallTrace = fakeAsyncGetCallTrace;
    ourFixAsyncErrors = true;
    ourAsyncSamplingStats.resetAll();
  }
  void TearDown() override {
    destroyQueues(sampler.get());
    ourAsyncGetCallTrace = nullptr;
    ourFakeTrace = nullptr;
    ourFixAsyncErrors = true;
    ourAsyncSamplingStats.resetAll();
  }
  AsyncSamplingEvent* takeFilled() { return sampler->queues->filledQueue.popSpin(); }
};

TEST_F(AsyncCaptureTest, FreshRecordsAreZeroedAndAllFree) {
  sampler->queues = AsyncSamplingQueues::create(3, 5);
  EXPECT_TRUE(sampler->queues->filledQueue.isEmpty());
  std::vector<AsyncSamplingEvent*> records;
  while (AsyncSamplingEvent* event = sampler->queues->freeQueue.popSpin()) records.push_back(event);
  ASSERT_EQ(records.size(), 3u);
  for (AsyncSamplingEvent* event : records) {
    EXPECT_EQ(event->nativeThreadId, 0);
    EXPECT_EQ(event->threadCpuTime, 0);
    EXPECT_EQ(event->time, 0);
    EXPECT_EQ(event->frameCount, 0);
    ASSERT_EQ(event->frameCapacity, 5);
    for (int i = 0; i < 5; i++) {
      EXPECT_EQ(event->frames[i].lineno, 0);
      EXPECT_EQ(event->frames[i].method_id, nullptr);
    }
    sampler->queues->freeQueue.pushSpin(event);
  }
}

TEST_F(AsyncCaptureTest, OneRecordThenBusyQueueUntilItIsRecycled) {
  sampler->queues = AsyncSamplingQueues::create(1, 4);
  fake.results = {2, 3};
  sampler->captureSample(env, &context.context);
  sampler->captureSample(env, &context.context);
  EXPECT_EQ(ourAsyncSamplingStats.busyQueue.get(), 1);
  EXPECT_EQ(fake.calls, 1) << "no stack is taken without a record";
  AsyncSamplingEvent* event = takeFilled();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->frameCount, 2);
  EXPECT_EQ(event->nativeThreadId, getCurrentThreadNativeID());
  EXPECT_GT(event->time, 0);
  EXPECT_EQ(event->frames[1].method_id, methodId(101));
  event->recycle();
  EXPECT_EQ(event->frames[1].method_id, nullptr);
  EXPECT_EQ(event->nativeThreadId, 0);
  ASSERT_TRUE(sampler->queues->freeQueue.pushSpin(event));
  sampler->captureSample(env, &context.context);
  EXPECT_EQ(ourAsyncSamplingStats.busyQueue.get(), 1);
  AsyncSamplingEvent* again = takeFilled();
  EXPECT_EQ(again->frameCount, 3);
  sampler->queues->freeQueue.pushSpin(again);
}

TEST_F(AsyncCaptureTest, FreeQueueLockHeldCountsBusyQueue) {
  sampler->queues = AsyncSamplingQueues::create(2, 4);
  sampler->queues->freeQueue.lock = 1;
  fake.results = {2};
  sampler->captureSample(env, &context.context);
  EXPECT_EQ(ourAsyncSamplingStats.busyQueue.get(), 1);
  EXPECT_EQ(fake.calls, 0);
  EXPECT_EQ(sampler->queues->freeQueue.lock, 1);
  sampler->queues->freeQueue.unlock();
}

// A stand-in that several threads may call at once: one frame.
void oneFrameCallTrace(AsyncCallTrace* trace, jint, void*) {
  trace->frames[0].method_id = methodId(7);
  trace->numFrames = 1;
}

TEST_F(AsyncCaptureTest, ConcurrentCapturesKeepEveryRecordInOnePlace) {
  // Captures in several threads at once, with a recycler in the processor's
  // place: each capture ends as a filled record or a "busy queue" count, and
  // in the end every record is back in the free ring exactly once.
  const int records = 64, threads = 4, capturesPerThread = 20000;
  sampler->queues = AsyncSamplingQueues::create(records, 2);
  ourAsyncGetCallTrace = oneFrameCallTrace;
  std::atomic<bool> done{false};
  std::atomic<long> filled{0}, wrong{0};
  std::thread recycler([&] {
    for (;;) {
      bool last = done.load();
      while (AsyncSamplingEvent* event = takeFilled()) {
        if (event->frameCount != 1 || event->frames[0].method_id != methodId(7)) wrong++;
        filled++;
        event->recycle();
        if (!sampler->queues->freeQueue.pushSpin(event)) wrong++;
      }
      if (last) return;
    }
  });
  std::vector<std::thread> capturers;
  for (int t = 0; t < threads; t++) {
    capturers.emplace_back([&] {
      for (int i = 0; i < capturesPerThread; i++) sampler->captureSample(env, &context.context);
    });
  }
  for (std::thread& capturer : capturers) capturer.join();
  done = true;
  recycler.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(filled.load() + ourAsyncSamplingStats.busyQueue.get(), static_cast<long>(threads) * capturesPerThread);
  EXPECT_TRUE(sampler->queues->filledQueue.isEmpty());
  std::set<AsyncSamplingEvent*> back;
  std::vector<AsyncSamplingEvent*> popped;
  while (AsyncSamplingEvent* event = sampler->queues->freeQueue.popSpin()) {
    back.insert(event);
    popped.push_back(event);
  }
  EXPECT_EQ(back.size(), static_cast<size_t>(records));
  EXPECT_EQ(popped.size(), static_cast<size_t>(records));
  for (AsyncSamplingEvent* event : popped) sampler->queues->freeQueue.pushSpin(event);
}

TEST_F(AsyncCaptureTest, FullFilledRingDropsTheSampleAndKeepsTheRecord) {
  sampler->queues = AsyncSamplingQueues::create(1, 4);
  // A stray record fills the one-slot filled ring.
  AsyncSamplingEvent stray = {};
  ASSERT_TRUE(sampler->queues->filledQueue.pushSpin(&stray));
  fake.results = {2};
  sampler->captureSample(env, &context.context);
  EXPECT_EQ(ourAsyncSamplingStats.busyQueue.get(), 1);
  EXPECT_EQ(sampler->queues->filledQueue.popSpin(), &stray);
  AsyncSamplingEvent* back = sampler->queues->freeQueue.popSpin();
  ASSERT_NE(back, nullptr) << "the record went back to the free ring";
  EXPECT_EQ(back->nativeThreadId, 0);
  sampler->queues->freeQueue.pushSpin(back);
}

TEST_F(AsyncCaptureTest, HandlerKeepsErrno) {
  long saved = ourStatus;
  ourStatus = (ourStatus & ~0x7100cL) | 0x4 | 0x20000;
  JavaVM* savedVm = ourVM;
  ourVM = nullptr;  // no JVM: the interrupted thread counts as not a Java thread
  errno = EINTR;
  signalHandler(SIGPROF, nullptr, &context.context);
  EXPECT_EQ(errno, EINTR);
  EXPECT_EQ(ourAsyncSamplingStats.events.get(), 1);
  EXPECT_EQ(ourAsyncSamplingStats.notAJavaThread.get(), 1);
  ourStatus = (ourStatus & ~0x7100cL) | 0x4;
  signalHandler(SIGPROF, nullptr, &context.context);
  EXPECT_EQ(ourAsyncSamplingStats.events.get(), 1) << "no asynchronous mode: nothing counted";
  ourVM = savedVm;
  ourStatus = saved;
}

TEST_F(AsyncCaptureTest, RepairOfUnknownJavaFrame) {
  // The interrupted pc is compiled Java code; the caller's return address,
  // on the synthetic stack, is known code too. The unwinder reads the bytes
  // around pc, so every pc is mapped memory.
  CodePages pages;
  uintptr_t javaCode = pages.place(100, 0x90, {0x90, 0x90, 0x90});
  uintptr_t callerCode = pages.place(1000, 0x90, {0x90});
  uintptr_t elsewhere = pages.place(3000, 0x90, {0x90, 0x90, 0x90});
  sampler->addJavaMethod(at(javaCode), 0x100, methodId(55));
  sampler->addJavaMethod(at(callerCode), 0x100, methodId(66));
  uintptr_t stack[4];
  uintptr_t base = reinterpret_cast<uintptr_t>(stack);
  struct Case {
    const char* name;
    bool fix;
    uintptr_t pc;
    uintptr_t sp;
    uintptr_t returnAddress;
    std::vector<int> results;
    int expected;
    int calls;
    bool topFilled;
  };
  const Case cases[] = {
      {"filled top frame and 3 caller frames", true, javaCode, base, callerCode + 4, {-5, 3}, 4, 2, true},
      {"retry fails", true, javaCode, base, callerCode + 4, {-5, 0}, -5, 2, true},
      {"pop fails: sp off the stack", true, javaCode, 0x10, callerCode + 4, {-5, 3}, -5, 1, true},
      {"caller not in code: no retry", true, javaCode, base, elsewhere, {-5, 3}, -5, 1, true},
      {"top not in code, caller is: retry alone", true, elsewhere, base, callerCode + 4, {-5, 3}, 3, 2, false},
      {"repair off", false, javaCode, base, callerCode + 4, {-5, 3}, -5, 1, true},
      {"other results are kept", true, javaCode, base, callerCode + 4, {-9, 3}, -9, 1, true},
  };
  for (const Case& c : cases) {
    fake = FakeCallTrace();
    fake.results = c.results;
    ourFixAsyncErrors = c.fix;
    ourAsyncSamplingStats.resetAll();
    destroyQueues(sampler.get());
    sampler->queues = AsyncSamplingQueues::create(1, 8);
    stack[0] = c.returnAddress;  // no saved frame pointer: a plain return address
    stack[1] = 0;
    Context ctx;
    StackFrame f = ctx.frame();
    f.pc() = c.pc;
    f.sp() = c.sp;
    f.fp() = 0x10;
    sampler->captureSample(env, &ctx.context);
    AsyncSamplingEvent* event = takeFilled();
    ASSERT_NE(event, nullptr) << c.name;
    EXPECT_EQ(event->frameCount, c.expected) << c.name;
    EXPECT_EQ(fake.calls, c.calls) << c.name;
    EXPECT_EQ(f.pc(), c.pc) << c.name << ": registers put back";
    EXPECT_EQ(f.sp(), c.sp) << c.name;
    EXPECT_EQ(f.fp(), 0x10u) << c.name;
    if (c.calls == 2) {
      EXPECT_EQ(fake.pcs[1], c.returnAddress) << c.name << ": the retry walks from the caller";
      EXPECT_EQ(fake.depths[1], c.topFilled ? 7 : 8) << c.name;
    }
    if (c.expected == 4) {
      EXPECT_EQ(event->frames[0].method_id, methodId(55)) << "the filled frame first";
      EXPECT_EQ(event->frames[1].method_id, methodId(100));
      EXPECT_EQ(event->frames[3].method_id, methodId(102));
    }
    sampler->queues->freeQueue.pushSpin(event);
  }
}

// A generated stub other than the call stub (a math intrinsic) has its own
// frame pointer between its entry and its return: the repair walks out of
// it through rbp, or through the top of the stack where rbp is not yet (or
// no longer) the stub's, and retries from the compiled caller.
TEST_F(AsyncCaptureTest, RepairWalksOutOfAStubToItsCaller) {
  CodePages pages;
  uintptr_t body = pages.place(1500, 0x90, {0x90, 0x90, 0x90});
  uintptr_t entry = pages.place(1600, 0x90, {0x55, 0x48, 0x8B, 0xEC});
  uintptr_t afterPush = pages.place(1700, 0x55, {0x48, 0x8B, 0xEC});
  uintptr_t ret = pages.place(1800, 0x90, {0xC3});
  uintptr_t callerCode = pages.place(3000, 0x90, {0x90});
  uintptr_t otherCode = pages.place(3500, 0x90, {0x90});
  uintptr_t elsewhere = pages.place(200, 0x90, {0x90});
  sampler->addRuntimeStub(at(body), 0x200, "StubRoutines::libmSin");
  sampler->addJavaMethod(at(callerCode), 0x100, methodId(66));
  sampler->addJavaMethod(at(otherCode), 0x100, methodId(77));
  // Words of the stack from sp: [0] top, [2] where rbp points (saved rbp),
  // [3] the return address above it.
  uintptr_t stack[4];
  uintptr_t base = reinterpret_cast<uintptr_t>(stack);
  const struct {
    const char* name;
    uintptr_t pc;
    uintptr_t top;
    uintptr_t aboveFramePointer;
  } cases[] = {
      {"inside the stub: through rbp", body, 0x1234, callerCode + 4},
      {"at its entry: the return address on top", entry, callerCode + 4, otherCode + 4},
      // The word above the pushed rbp is the return address.
      {"after push rbp: the saved rbp on top", afterPush, base + 16, otherCode + 4},
      {"at its ret: the return address on top", ret, callerCode + 4, otherCode + 4},
      {"rbp leads nowhere known: the top of the stack", body, callerCode + 4, elsewhere},
  };
  for (const auto& c : cases) {
    fake = FakeCallTrace();
    fake.results = {-5, 3};
    destroyQueues(sampler.get());
    sampler->queues = AsyncSamplingQueues::create(1, 8);
    stack[0] = c.top;
    stack[1] = callerCode + 4;
    stack[2] = 0x4444;
    stack[3] = c.aboveFramePointer;
    Context ctx;
    StackFrame f = ctx.frame();
    f.pc() = c.pc;
    f.sp() = base;
    f.fp() = base + 16;
    sampler->captureSample(env, &ctx.context);
    AsyncSamplingEvent* event = takeFilled();
    ASSERT_NE(event, nullptr) << c.name;
    ASSERT_EQ(fake.calls, 2) << c.name;
    EXPECT_EQ(fake.pcs[1], callerCode + 4) << c.name << ": the retry walks from the caller";
    EXPECT_EQ(event->frameCount, 4) << c.name;
    EXPECT_EQ(event->frames[0].method_id, nullptr) << c.name << ": the stub's frame names no method";
    EXPECT_EQ(event->frames[1].method_id, methodId(100)) << c.name;
    EXPECT_EQ(f.pc(), c.pc) << c.name << ": registers put back";
    EXPECT_EQ(f.sp(), base) << c.name;
    EXPECT_EQ(f.fp(), base + 16) << c.name;
    sampler->queues->freeQueue.pushSpin(event);
  }
}

// ---- processing records

class AsyncProcessTest : public CpuTest {
 protected:
  std::unique_ptr<AsyncSampler> sampler{new AsyncSampler()};
  ThreadInfo* info = nullptr;
  long started = 0;  // the thread's samples are taken after this time

  void SetUp() override {
    CpuTest::SetUp();
    ourAsyncSamplingStats.resetAll();
    info = new ThreadInfo(XStringImpl<char>("t"), XStringImpl<char>(""), 4242, 4242, nullptr, false);
    LockHolder lock(&ourLock, "test");
    sampler->onThreadStart(lock, nullptr, info);
    started = getTimeNs();
    ourStatus = (ourStatus & ~0x7100cL) | 0x4 | 0x20000;
  }
  void TearDown() override {
    {
      LockHolder lock(&ourLock, "test");
      sampler->onThreadEnd(lock, info);
    }
    delete info;
    ourAsyncSamplingStats.resetAll();
    CpuTest::TearDown();
  }
  AsyncSamplingEvent record(long thread, int count, AsyncCallFrame* frames) {
    AsyncSamplingEvent event = {};
    event.nativeThreadId = thread;
    event.threadCpuTime = 5000000;
    event.time = started + 7000000;
    event.frameCount = count;
    event.frameCapacity = count > 0 ? count : 0;
    event.frames = frames;
    return event;
  }
};

TEST_F(AsyncProcessTest, RecordsBecomeSamplesOrCounters) {
  FakeClass* klass = fake.addClass("Lp/Busy;", "Busy.java");
  FakeMethod* busy = fake.addMethod(klass, "busy", "(J)J");
  FakeMethod* main = fake.addMethod(klass, "main", "([Ljava/lang/String;)V");
  AsyncCallFrame frames[2] = {{0, FakeJvmtiEnv::idOf(busy)}, {0, FakeJvmtiEnv::idOf(main)}};

  AsyncSamplingEvent ok = record(4242, 2, frames);
  ok.processSamplingData(fake.jni(), sampler.get());
  int top = info->lastSampledFrame;
  ASSERT_GT(top, 0);
  EXPECT_EQ(XFrameStorage::getMethodOfFrame(top), XFrameStorage::getMethodById(fake.jni(), FakeJvmtiEnv::idOf(busy)));
  EXPECT_EQ(info->lastSampleCpuTime, 5000000);

  AsyncSamplingEvent failed = record(4242, -9, nullptr);
  failed.processSamplingData(fake.jni(), sampler.get());
  EXPECT_EQ(info->lastSampledFrame, top) << "a failed sample names no frame of the thread";

  const struct {
    long thread;
    int count;
    AtomicCounter* counter;
  } cases[] = {
      {0, 2, &ourAsyncSamplingStats.threadId0},
      {999, 2, &ourAsyncSamplingStats.threadNotFound},
      {4242, -10, &ourAsyncSamplingStats.failedSafePoint},
      {4242, -8, &ourAsyncSamplingStats.failedThreadExit},
      {4242, -7, &ourAsyncSamplingStats.failedUnknownState},
      {4242, -6, &ourAsyncSamplingStats.failedNotWalkableJava},
      {4242, -5, &ourAsyncSamplingStats.failedUnknownJavaFrame},
      {4242, -4, &ourAsyncSamplingStats.notAJavaFrame},
      {4242, -2, &ourAsyncSamplingStats.failedGcActive},
      {4242, -1, &ourAsyncSamplingStats.failedOther},
      {4242, -11, &ourAsyncSamplingStats.failedOther},
  };
  for (const auto& c : cases) {
    int before = c.counter->get();
    AsyncSamplingEvent event = record(c.thread, c.count, frames);
    event.processSamplingData(fake.jni(), sampler.get());
    EXPECT_EQ(c.counter->get(), before + 1) << c.thread << " " << c.count;
  }
  EXPECT_EQ(ourAsyncSamplingStats.failedDeopt.get(), 1);

  AsyncCallFrame empty[1] = {{0, nullptr}};
  AsyncSamplingEvent unfilled = record(4242, 1, empty);
  unfilled.processSamplingData(fake.jni(), sampler.get());
  EXPECT_EQ(ourAsyncSamplingStats.fillFramesFailed.get(), 1);

  info->excluded = true;
  int sampled = info->lastSampledFrame;
  AsyncSamplingEvent excluded = record(4242, -9, nullptr);
  excluded.processSamplingData(fake.jni(), sampler.get());
  EXPECT_EQ(ourAsyncSamplingStats.failedDeopt.get(), 1) << "an excluded thread's sample counts nothing";
  EXPECT_EQ(info->lastSampledFrame, sampled);
  info->excluded = false;

  // Sampled allocation recording alone: the frame is kept, no time is added.
  ourStatus = (ourStatus & ~0x7100cL) | 0x2002 | 0x20000;
  info->lastSampledFrame = -1;
  AsyncSamplingEvent alloc = record(4242, 2, frames);
  alloc.processSamplingData(fake.jni(), sampler.get());
  EXPECT_EQ(info->lastSampledFrame, top);

  // No asynchronous mode: the record is recycled unrecorded.
  ourStatus = (ourStatus & ~0x7100cL) | 0x4;
  AsyncSamplingEvent idle = record(0, 2, frames);
  idle.processSamplingData(fake.jni(), sampler.get());
  EXPECT_EQ(ourAsyncSamplingStats.threadId0.get(), 1);
}

// A walk that fails keeps the thread's CPU time since its last sample: the
// time goes to the thread's "<Stack trace could not be retrieved>" frame,
// and the next good sample counts from the failed one.
TEST_F(AsyncProcessTest, FailedWalksKeepTheirTimeOnTheThread) {
  FakeClass* klass = fake.addClass("Lp/Pool;", "Pool.java");
  FakeMethod* compute = fake.addMethod(klass, "compute", "(I)D");
  AsyncCallFrame frames[1] = {{0, FakeJvmtiEnv::idOf(compute)}};
  AsyncCallFrame noMethod[1] = {{0, nullptr}};
  FakeClass* core = fake.addClass("Lcom/tessaro/runtime/Core;", "");
  jmethodID agentMethod = FakeJvmtiEnv::idOf(fake.addMethod(core, "run", "()V"));
  ourMethodTable->getRecord(XFrameStorage::getMethodById(fake.jni(), agentMethod), false)->flags |= METHOD_FLAG_AGENT;
  AsyncCallFrame hidden[2] = {{0, nullptr}, {0, agentMethod}};
  const struct {
    const char* name;
    int count;
    AsyncCallFrame* frames;
    long unknownMs;
  } cases[] = {
      {"unknown java frame", -5, nullptr, 3}, {"not walkable", -6, nullptr, 3}, {"gc active", -2, nullptr, 3},
      {"not a java frame", 0, nullptr, 3},    {"no frame filled", 1, noMethod, 3},
      // As the synchronous sampler does with a stack of hidden methods.
      {"hidden methods only", 2, hidden, 0},
  };
  const long MS = 1000000;
  long clock = 0;
  // Samples 1 ms of CPU apart: a good one, a failed one 3 ms later, a good one.
  auto sample = [&](int count, AsyncCallFrame* at, long cpuMs) {
    AsyncSamplingEvent event = record(4242, count, at);
    clock += MS;
    event.time = started + clock;
    event.threadCpuTime = cpuMs * MS;
    event.processSamplingData(fake.jni(), sampler.get());
  };
  sample(1, frames, 1);
  int top = info->lastSampledFrame;
  ASSERT_GT(top, 0);
  int unknown = 0;
  {
    LockHolder lock(&ourLock, "test");
    unknown = ensureUnknownAllocatorFrame(lock);
  }
  long cpu = 1;
  for (const auto& c : cases) {
    long unknownBefore = info->getCpuProfilingRecord(unknown)->timeNs;
    long topBefore = info->getCpuProfilingRecord(top)->timeNs;
    sample(c.count, c.frames, cpu += 3);
    sample(1, frames, cpu += 1);
    EXPECT_EQ(info->getCpuProfilingRecord(unknown)->timeNs - unknownBefore, c.unknownMs * MS) << c.name;
    EXPECT_EQ(info->getCpuProfilingRecord(top)->timeNs - topBefore, 1 * MS) << c.name;
    EXPECT_EQ(info->lastSampledFrame, top) << c.name;
  }
  EXPECT_EQ(XFrameStorage::getMethodDescriptionByFrame(unknown).indexOf("<Stack trace could not be retrieved>") >= 0,
            true);
}

// A sample taken before its thread was mapped is one of an ended thread
// whose kernel id came back: it counts "thread not found" and the new
// thread gets neither its frame nor its times.
TEST_F(AsyncProcessTest, SampleOfAnEndedThreadWithTheSameIdIsNotCredited) {
  FakeClass* klass = fake.addClass("Lp/Busy;", "Busy.java");
  AsyncCallFrame frames[1] = {{0, FakeJvmtiEnv::idOf(fake.addMethod(klass, "busy", "(J)J"))}};
  ThreadInfo* later = new ThreadInfo(XStringImpl<char>("u"), XStringImpl<char>(""), 4242, 4242, nullptr, false);
  {
    LockHolder lock(&ourLock, "test");
    sampler->onThreadStart(lock, nullptr, later);
  }
  long since = sampler->threadMapSince.get(4242, 0);
  ASSERT_GT(since, 0);
  AsyncSamplingEvent earlier = record(4242, 1, frames);
  earlier.time = since - 1;
  earlier.processSamplingData(fake.jni(), sampler.get());
  EXPECT_EQ(ourAsyncSamplingStats.threadNotFound.get(), 1);
  EXPECT_EQ(later->lastSampledFrame, -1);
  EXPECT_EQ(later->lastSampleCpuTime, 0);
  EXPECT_EQ(info->lastSampledFrame, -1) << "nor the ended thread's old info";

  AsyncSamplingEvent own = record(4242, 1, frames);
  own.time = since;
  own.processSamplingData(fake.jni(), sampler.get());
  EXPECT_GT(later->lastSampledFrame, 0);
  EXPECT_EQ(later->lastSampleCpuTime, own.threadCpuTime);
  {
    LockHolder lock(&ourLock, "test");
    sampler->onThreadEnd(lock, later);
  }
  EXPECT_EQ(sampler->threadMapSince.get(4242, 0), 0) << "gone with the mapping";
  delete later;
}

// Profiling restarts (stop, clear, start) while a sample of a thread is
// still queued: that sample counts nothing, and the thread's next one counts
// from the restart.
TEST_F(AsyncProcessTest, ASampleQueuedAcrossARestartIsNotCredited) {
  FakeClass* klass = fake.addClass("Lp/Pool;", "Pool.java");
  AsyncCallFrame frames[1] = {{0, FakeJvmtiEnv::idOf(fake.addMethod(klass, "compute", "(I)D"))}};
  const long MS = 1000000;
  // This thread, whose CPU clock the restart reads.
  long self = getCurrentThreadNativeID();
  ThreadInfo* running = new ThreadInfo(XStringImpl<char>("r"), XStringImpl<char>(""), self, self, nullptr, false);
  {
    LockHolder lock(&ourLock, "test");
    running->onThreadStart(lock);
    sampler->onThreadStart(lock, nullptr, running);
  }
  // Taken 50 ms of the thread's CPU before the restart.
  AsyncSamplingEvent queued = record(self, 1, frames);
  queued.time = getTimeNs();
  queued.threadCpuTime = getCurrentThreadCpuTimeNs() - 50 * MS;
  {
    LockHolder lock(&ourLock, "test");
    clearCpuDataImpl(lock);
  }
  long restartCpu = running->lastSampleCpuTime;
  long restartTime = running->lastSampleWallTime;
  ASSERT_GT(restartTime, queued.time);
  queued.processSamplingData(fake.jni(), sampler.get());
  int frame = running->lastSampledFrame;
  ASSERT_GT(frame, 0);
  EXPECT_EQ(running->getCpuProfilingRecord(frame)->timeNs, 0);
  EXPECT_EQ(running->lastSampleCpuTime, restartCpu);
  EXPECT_EQ(running->lastSampleWallTime, restartTime);

  AsyncSamplingEvent next = record(self, 1, frames);
  next.time = restartTime + 5 * MS;
  next.threadCpuTime = restartCpu + 3 * MS;
  next.processSamplingData(fake.jni(), sampler.get());
  EXPECT_EQ(running->getCpuProfilingRecord(frame)->timeNs, 3 * MS);
  {
    LockHolder lock(&ourLock, "test");
    sampler->onThreadEnd(lock, running);
  }
  ourAllThreadInfos.remove(running);
  delete running;
}

TEST_F(AsyncProcessTest, ThreadMapFollowsStartAndEnd) {
  EXPECT_EQ(sampler->threadMap.get(4242, nullptr), info);
  ThreadInfo* later = new ThreadInfo(XStringImpl<char>("u"), XStringImpl<char>(""), 4242, 4242, nullptr, false);
  {
    LockHolder lock(&ourLock, "test");
    sampler->onThreadStart(lock, nullptr, later);
    EXPECT_EQ(sampler->threadMap.get(4242, nullptr), later) << "the newer thread of a reused id wins";
    EXPECT_TRUE(sampler->knownThreads.contains(4242));
    ThreadInfo* attached = new ThreadInfo(XStringImpl<char>("v"), XStringImpl<char>(""), 0, 0, nullptr, false);
    VMStructs::_eetop = nullptr;
    sampler->onThreadStart(lock, nullptr, attached);
    EXPECT_EQ(sampler->threadMap.count, 1) << "without eetop a thread found at attach stays unregistered";
    sampler->onThreadEnd(lock, attached);
    delete attached;
    sampler->onThreadEnd(lock, later);
  }
  EXPECT_EQ(sampler->threadMap.get(4242, nullptr), nullptr);
  EXPECT_FALSE(sampler->knownThreads.contains(4242)) << "the handler no longer asks the VM for its environment";
  delete later;
}

// ---- known threads

TEST(SignalSafeThreadSetTest, AddRemoveAndContainsOverCollidingIds) {
  auto set = std::make_unique<SignalSafeThreadSet>();
  // Twice the ids a quarter of the table holds: probing runs long.
  const int COUNT = SignalSafeThreadSet::CAPACITY / 2;
  for (int id = 1; id <= COUNT; id++) ASSERT_TRUE(set->add(id)) << id;
  for (int id = 1; id <= COUNT; id++) ASSERT_TRUE(set->contains(id)) << id;
  for (int id : {0, -1, COUNT + 1, 4000000}) EXPECT_FALSE(set->contains(id)) << id;
  EXPECT_FALSE(set->add(0));
  for (int id = 1; id <= COUNT; id += 2) set->remove(id);
  for (int id = 1; id <= COUNT; id++) ASSERT_EQ(set->contains(id), id % 2 == 0) << id;
  set->remove(COUNT + 7);  // absent: nothing happens
  EXPECT_TRUE(set->add(2)) << "an id already there";
  EXPECT_TRUE(set->contains(2));
}

TEST(SignalSafeThreadSetTest, ChurnOfMillionsOfThreadsKeepsTheLiveOnes) {
  auto set = std::make_unique<SignalSafeThreadSet>();
  const int LIVE = 1000;
  for (int id = 1; id <= LIVE; id++) ASSERT_TRUE(set->add(id));
  // Kernel ids climb until they wrap: each short thread leaves a removed id.
  for (int id = LIVE + 1; id <= LIVE + 2000000; id++) {
    ASSERT_TRUE(set->add(id)) << id;
    ASSERT_TRUE(set->contains(id)) << id;
    set->remove(id);
  }
  for (int id = 1; id <= LIVE; id++) ASSERT_TRUE(set->contains(id)) << id;
  EXPECT_FALSE(set->contains(LIVE + 2000000));
}

TEST(SignalSafeThreadSetTest, AFullTableRefusesUntilAnIdLeaves) {
  auto set = std::make_unique<SignalSafeThreadSet>();
  for (int id = 1; id <= SignalSafeThreadSet::CAPACITY; id++) ASSERT_TRUE(set->add(id)) << id;
  EXPECT_FALSE(set->add(SignalSafeThreadSet::CAPACITY + 1));
  EXPECT_FALSE(set->contains(SignalSafeThreadSet::CAPACITY + 1));
  set->remove(77);
  EXPECT_TRUE(set->add(SignalSafeThreadSet::CAPACITY + 1));
  EXPECT_TRUE(set->contains(SignalSafeThreadSet::CAPACITY + 1));
  EXPECT_FALSE(set->contains(77));
}

// ---- statistics, initialization

TEST(AsyncSamplingStatsTest, TextShowsEventsAlwaysAndOtherCountersWhenNotZero) {
  AsyncSamplingStats stats;
  EXPECT_EQ(std::string(stats.text().text), "async_sampling: statistics:\n  events: 0");
  for (int i = 0; i < 12; i++) stats.events.increment();
  for (int i = 0; i < 3; i++) stats.busyQueue.increment();
  EXPECT_EQ(std::string(stats.text().text), "async_sampling: statistics:\n  events: 12\n  busy queue: 3");
  stats.threadNotFound.increment();
  stats.notAJavaThread.increment();
  EXPECT_EQ(std::string(stats.text().text),
            "async_sampling: statistics:\n  events: 12\n  busy queue: 3\n  not a java thread: 1\n  thread not found: 1");
  AtomicCounter negative;
  negative.value = -4;
  EXPECT_EQ(std::string(AsyncSamplingStats::append(negative, XStringImpl<char>("x"), false).text), "\n  x: -4");
  stats.resetAll();
  EXPECT_EQ(std::string(stats.text().text), "async_sampling: statistics:\n  events: 0");
}

TEST(AsyncSamplerInitTest, UnavailableTextsAreFinalAndLoggedOnce) {
  long savedCapabilities = ourCapabilities;
  bool savedIbm = ourIsIbm;
  const struct {
    long capabilities;
    bool ibm;
    const char* text;
  } cases[] = {
      {0, false, "asynchronous sampling was disabled with startup option 'disable_async_sampling' or 'disableall'"},
      {0, true, "asynchronous sampling is not available on IBM Java"},
      // This test program has no JVM library to find the function in.
      {CAPABILITY_ASYNC_SAMPLING, false, "AsyncGetCallTrace is not found"},
  };
  for (const auto& c : cases) {
    ourCapabilities = c.capabilities;
    ourIsIbm = c.ibm;
    std::unique_ptr<AsyncSampler> sampler(new AsyncSampler());
    XStringImpl<char> result;
    std::string log = logAppendedBy([&] { result = sampler->ensureInitialized(); });
    EXPECT_EQ(std::string(result.text), c.text);
    EXPECT_NE(log.find(std::string("error: async_sampling: initialization failed: ") + c.text), std::string::npos)
        << log;
    ourCapabilities = CAPABILITY_ASYNC_SAMPLING;
    SamplingSettings settings;
    std::string again = logAppendedBy([&] { result = sampler->start(0x20000, settings); });
    EXPECT_EQ(std::string(result.text), c.text) << "final for the process";
    EXPECT_EQ(again.find("initialization failed"), std::string::npos) << again;
    EXPECT_EQ(sampler->queues, nullptr);
  }
  ourCapabilities = savedCapabilities;
  ourIsIbm = savedIbm;
  EXPECT_FALSE(AsyncSampler::ourProcessorThreadStarted);
}

}  // namespace
}  // namespace kpxtest
