// Asynchronous (signal-based) CPU sampling: a SIGPROF handler takes the
// interrupted thread's Java stack into a pre-allocated record, and the
// processor thread "KPXAgent-AsyncSamplingEventsProcessor" turns the records
// into frames and samples under ourLock. The handler allocates, locks, logs
// and throws nothing: it takes only the single-word spin locks of the two
// record rings and of the compiled-code map, and keeps errno.
#pragma once

#include <jni.h>
#include <jvmti.h>
#include <signal.h>

#include <atomic>
#include <cstdint>

#include "cpu/FrameStorage.h"
#include "cpu/Sampler.h"
#include "foundation/CodeCache.h"
#include "foundation/LockHolder.h"
#include "foundation/NativeCodeCache.h"
#include "foundation/XMap.h"
#include "foundation/XString.h"

class ThreadInfo;
class AsyncSampler;

// Kernel ids of the threads the agent knows as Java threads, for the signal
// handler. GetEnv in a thread the VM has not set up yet (a thread just
// created, or one of a native library) reaches the VM's thread-local storage
// for the first time there, which allocates: a signal that interrupted
// malloc would deadlock. Only a known thread asks for its environment.
// Writers hold ourLock; readers take no lock and allocate nothing: open
// addressing over a fixed table. When removed ids pile up, a writer rebuilds
// the table; a reader meanwhile may miss its id, which costs one sample.
class SignalSafeThreadSet {
 public:
  static const int CAPACITY = 32768;  // a power of two

  // False when the table is full of live ids: the thread goes unsampled.
  bool add(int id);
  void remove(int id);
  bool contains(int id) const;

 private:
  static const int EMPTY = 0;
  static const int GONE = -1;
  static unsigned slotOf(int id) { return (static_cast<unsigned>(id) * 2654435761u) & (CAPACITY - 1); }
  // The slot that holds the id, or -1.
  int slotHolding(int id) const;
  bool insert(int id);
  void rebuild();
  std::atomic<int> mySlots[CAPACITY] = {};
  int myLive = 0;
  int myGone = 0;
};

// The call-trace argument of AsyncGetCallTrace.
struct AsyncCallTrace {
  JNIEnv* env;
  jint numFrames;
  AsyncCallFrame* frames;
};

typedef void (*AsyncGetCallTraceFunction)(AsyncCallTrace* trace, jint depth, void* ucontext);
extern AsyncGetCallTraceFunction ourAsyncGetCallTrace;
extern bool ourFixAsyncErrors;

// One sample, allocated once at initialization and recycled for good.
struct AsyncSamplingEvent {
  long nativeThreadId;
  long threadCpuTime;
  long time;
  int frameCount;
  int frameCapacity;
  AsyncCallFrame* frames;  // a slice of the rings' frame block

  // Records the sample into the database (processor thread).
  void processSamplingData(JNIEnv* env, AsyncSampler* sampler);
  // Back to the state of a fresh record.
  void recycle();
  // Whether a successful walk filled a frame with a method.
  bool namesAnyMethod() const;
};

// A ring of record pointers guarded by one spin word.
struct AsyncSamplingQueue {
  int lock;
  int slotCount;
  int readIndex;
  int writeIndex;
  AsyncSamplingEvent** slots;

  explicit AsyncSamplingQueue(int size);
  AsyncSamplingQueue(const AsyncSamplingQueue&) = delete;
  AsyncSamplingQueue& operator=(const AsyncSamplingQueue&) = delete;

  // How long a signal handler waits for the word before it drops the sample:
  // longer than a holder that was briefly preempted needs.
  static const long HANDLER_LOCK_WAIT_NS = 50000;

  bool tryLock() { return __sync_bool_compare_and_swap(&lock, 0, 1); }
  void spinLock() {
    while (!tryLock()) {
      __builtin_ia32_pause();
    }
  }
  // Signal time: waits a bounded while for the holder to finish its one pop
  // or push. Every holder (another handler, or the processor thread) has
  // SIGPROF blocked, so it is never the interrupted thread and lets go after
  // a few stores; only a holder that lost its CPU outlasts the bound.
  bool tryLockBriefly();
  void unlock() { __atomic_store_n(&lock, 0, __ATOMIC_RELEASE); }
  bool isEmpty() const { return readIndex == writeIndex; }
  bool isFull() const { return (writeIndex + 1) % slotCount == readIndex; }
  // With the lock held: null when empty.
  AsyncSamplingEvent* popLocked();
  // With the lock held: false when full.
  bool pushLocked(AsyncSamplingEvent* event);
  // Spinning on the lock; null when empty.
  AsyncSamplingEvent* popSpin();
  // Spinning on the lock; false when full.
  bool pushSpin(AsyncSamplingEvent* event);
};

struct AsyncSamplingQueues {
  AsyncSamplingQueue freeQueue;
  AsyncSamplingQueue filledQueue;
  // The frame arrays of all records, one mapping; never freed by the agent.
  void* frameBlock = nullptr;
  size_t frameBlockBytes = 0;

  explicit AsyncSamplingQueues(int size) : freeQueue(size), filledQueue(size) {}
  // Both rings with queueSize records of stackSize zeroed frames, all free.
  static AsyncSamplingQueues* create(int queueSize, int stackSize);
};

class AtomicCounter {
 public:
  volatile int value = 0;

  void increment() {
    int old;
    do {
      old = __atomic_load_n(&value, __ATOMIC_RELAXED);
    } while (!__sync_bool_compare_and_swap(&value, old, old + 1));
  }
  void reset() { __atomic_exchange_n(&value, 0, __ATOMIC_SEQ_CST); }
  int get() const { return __atomic_load_n(&value, __ATOMIC_RELAXED); }
};

class AsyncSamplingStats {
 public:
  AtomicCounter busyQueue;
  AtomicCounter failedDeopt;
  AtomicCounter failedGcActive;
  AtomicCounter failedNotWalkableJava;
  AtomicCounter failedOther;
  AtomicCounter failedSafePoint;
  AtomicCounter failedThreadExit;
  AtomicCounter failedUnknownJavaFrame;
  AtomicCounter failedUnknownState;
  AtomicCounter events;
  AtomicCounter fillFramesFailed;
  AtomicCounter notAJavaFrame;
  AtomicCounter notAJavaThread;
  AtomicCounter threadId0;
  AtomicCounter threadNotFound;

  // "\n  <name>: <count>", or empty for a 0 count that need not show.
  static XStringImpl<char> append(const AtomicCounter& counter, const XStringImpl<char>& name, bool always);
  // "async_sampling: statistics:" and the lines of the counters.
  XStringImpl<char> text() const;
  void print() const;
  void resetAll();
  // The counter of a failed AsyncGetCallTrace result (<= 0).
  AtomicCounter& counterOfResult(int result);
};

extern AsyncSamplingStats ourAsyncSamplingStats;

// The signal's machine context as registers, with a one-frame unwinder.
class StackFrame {
 public:
  explicit StackFrame(void* ucontext);

  uintptr_t& pc();
  uintptr_t& sp();
  uintptr_t& fp();
  uintptr_t arg0() const;
  uintptr_t arg1() const;
  uintptr_t arg2() const;
  uintptr_t arg3() const;

  // Returns from a frame that pushed nothing.
  void ret();
  // Moves to the caller; false (nothing changed) when sp is off the stack.
  bool pop(bool trustFramePointer);
  // Whether rbp is the frame pointer of a generated stub that sets one up
  // (push rbp; mov rbp, rsp): not at its entry, not between those two, not
  // at its ret.
  bool stubHasFramePointer();

 private:
  static bool withinCurrentStack(uintptr_t value, uintptr_t here);
  static bool inPrologue(uintptr_t address);
  static bool inEpilogue(uintptr_t address);

  void* myContext;
};

class AsyncSampler : public Sampler {
 public:
  static const int MAX_NATIVE_LIBS = 2048;

  bool initialized;
  XStringImpl<char> initializationResult;
  // The compiled-code map, guarded by codeMapLock alone.
  int codeMapLock;
  const void* jitLow;
  const void* jitHigh;
  CodeCache javaMethods;
  NativeCodeCache runtimeStubs;
  NativeCodeCache* nativeLibs[MAX_NATIVE_LIBS];
  int nativeLibCount;
  // Kernel thread id to thread, under ourLock.
  XMap<int, ThreadInfo*> threadMap;
  // When each id was mapped (getTimeNs), under ourLock.
  XMap<int, long> threadMapSince;
  // The same ids, for the signal handler.
  SignalSafeThreadSet knownThreads;
  AsyncSamplingQueues* queues;

  static bool ourProcessorThreadStarted;

  AsyncSampler();

  XStringImpl<char> start(long mode, const SamplingSettings& settings) override;
  void stop() override;
  void doSample(const LockHolder& lock, JNIEnv* env) override;

  XStringImpl<char> ensureInitialized();
  void onAttach();
  // Finds the JVM's structure offsets in its library (the native library
  // list must be current); false when the library is not found.
  bool readVmStructs(JNIEnv* env);
  // Maps the live threads found without their start event, whose kernel id
  // was unknown, once the VM's thread structures can tell it.
  void mapThreadsWithoutKernelId(const LockHolder& lock);
  void onThreadStart(const LockHolder& lock, jobject thread, ThreadInfo* info);
  void onThreadEnd(const LockHolder& lock, ThreadInfo* info);
  // Forgets every mapped thread, whose ThreadInfo belongs to a database
  // that is gone.
  void forgetThreads(const LockHolder& lock);
  // At VM death: the statistics of a sampler that is still running, as no
  // stop will log them.
  void logStatisticsAtExit();

  // The compiled-code map: writers spin on the lock word, the two lookups
  // (signal time) try it once and answer false when it is taken.
  void addJavaMethod(const void* code, int size, jmethodID method);
  void removeJavaMethod(const void* code, jmethodID method);
  void addRuntimeStub(const void* code, int size, const char* name);
  void updateJitRange(const void* start, const void* end);
  bool fillTopFrame(const void* pc, AsyncCallFrame* frame, bool* isCallStub);
  bool addressInCode(const void* pc);
  void resetNativeLibs();

  // Blocks SIGPROF in the calling thread.
  static bool disableForCurrentThread();
  static JNIEnv* getJniEnv();
  static bool registerSignalHandler();
  void onAsyncSignalCallback(void* context);
  // The capture of one signal for a thread with this environment.
  void captureSample(JNIEnv* env, void* context);
  // Moves every filled record through processSamplingData back to the free queue.
  void drainFilledQueue(JNIEnv* env);
  // The same from any thread under ourLock, so that the samples taken so
  // far are recorded before a reader takes the figures; SIGPROF is blocked
  // meanwhile, as a handler would wait for ever on a ring word that its
  // own interrupted thread holds.
  void processQueuedSamples(const LockHolder& lock, JNIEnv* env);

 private:
  bool tryCodeMapLock() { return __sync_bool_compare_and_swap(&codeMapLock, 0, 1); }
  void spinCodeMapLock() {
    while (!tryCodeMapLock()) {
    }
  }
  void unlockCodeMap() { __atomic_store_n(&codeMapLock, 0, __ATOMIC_RELEASE); }
  bool inJitRange(const void* pc) const;
  void repairUnknownJavaFrame(AsyncCallTrace* trace, int depth, void* context);
};

void sendSignalToThread(int threadId);
void signalHandler(int signal, siginfo_t* info, void* context);
void JNICALL async_events_processor_thread_entry(jvmtiEnv* jvmti, JNIEnv* env, void* arg);
// The CPU sampling or sampled allocation test of the handler and the processor.
bool isAsyncSamplingActive(long status);
