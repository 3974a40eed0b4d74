#include "cpu/AsyncSampler.h"

#include <dlfcn.h>
#include <errno.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "cpu/JavaSampling.h"
#include "cpu/ThreadInfo.h"
#include "foundation/Clocks.h"
#include "foundation/Guard.h"
#include "foundation/Logger.h"
#include "foundation/OsSpecific.h"
#include "foundation/Symbols.h"
#include "foundation/VMStructs.h"
#include "foundation/XLock.h"
#include "memory/AllocationHooks.h"
#include "startup/AgentFlags.h"
#include "startup/AgentGlobals.h"
#include "startup/FaultInjection.h"
#include "startup/JvmtiUtils.h"
#include "startup/Options.h"
#include "startup/SamplingSettings.h"
#include "startup/VmLifecycle.h"

namespace {

const char* const SOURCE = "AsyncSampler";
const long MODE_BITS = 0x60000;
const long MODE_ASYNC_CPU = 0x20000;
const long MODE_ASYNC_PERIODIC = 0x40000;
const int UNKNOWN_JAVA_FRAME = -5;

}  // namespace

AsyncGetCallTraceFunction ourAsyncGetCallTrace = nullptr;
bool ourFixAsyncErrors = true;
AsyncSamplingStats ourAsyncSamplingStats;
bool AsyncSampler::ourProcessorThreadStarted = false;

bool isAsyncSamplingActive(long status) {
  long mode = status & MODE_BITS;
  return ((status & 0x100c) == 0x4 || (status & 0x6002) == 0x2002) &&
         (mode == MODE_ASYNC_CPU || mode == MODE_ASYNC_PERIODIC);
}

// ---- record rings

AsyncSamplingQueue::AsyncSamplingQueue(int size)
    : lock(0), slotCount(size + 1), readIndex(0), writeIndex(0), slots(new AsyncSamplingEvent*[size + 1]) {
  for (int i = 0; i < slotCount; i++) slots[i] = nullptr;
}

AsyncSamplingEvent* AsyncSamplingQueue::popLocked() {
  if (isEmpty()) return nullptr;
  AsyncSamplingEvent* event = slots[readIndex];
  slots[readIndex] = nullptr;
  readIndex = (readIndex + 1) % slotCount;
  return event;
}

bool AsyncSamplingQueue::pushLocked(AsyncSamplingEvent* event) {
  if (isFull()) return false;
  slots[writeIndex] = event;
  writeIndex = (writeIndex + 1) % slotCount;
  return true;
}

bool AsyncSamplingQueue::tryLockBriefly() {
  long deadline = 0;
  for (int i = 1;; i++) {
    // Reads while the word is held, so waiting handlers do not take its
    // cache line from the holder.
    if (__atomic_load_n(&lock, __ATOMIC_RELAXED) == 0 && tryLock()) return true;
    __builtin_ia32_pause();
    if (i % 64 == 0) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      long ns = now.tv_sec * 1000000000L + now.tv_nsec;
      if (deadline == 0) {
        deadline = ns + HANDLER_LOCK_WAIT_NS;
      } else if (ns >= deadline) {
        return false;
      }
    }
  }
}

AsyncSamplingEvent* AsyncSamplingQueue::popSpin() {
  spinLock();
  AsyncSamplingEvent* event = popLocked();
  unlock();
  return event;
}

bool AsyncSamplingQueue::pushSpin(AsyncSamplingEvent* event) {
  spinLock();
  bool pushed = pushLocked(event);
  unlock();
  return pushed;
}

AsyncSamplingQueues* AsyncSamplingQueues::create(int queueSize, int stackSize) {
  size_t frames = static_cast<size_t>(queueSize) * static_cast<size_t>(stackSize);
  if (frames > SIZE_MAX / sizeof(AsyncCallFrame)) throw std::bad_alloc();
  // Anonymous pages read as zero and take no memory until a sample writes
  // them: nothing is cleared at start (at the defaults, 160 MB).
  size_t bytes = frames * sizeof(AsyncCallFrame);
  void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  AsyncSamplingQueues* made = new AsyncSamplingQueues(queueSize);
  made->frameBlock = block;
  made->frameBlockBytes = bytes;
  for (int i = 0; i < queueSize; i++) {
    AsyncSamplingEvent* event = new AsyncSamplingEvent();
    event->frameCapacity = stackSize;
    event->frames = static_cast<AsyncCallFrame*>(block) + static_cast<size_t>(i) * static_cast<size_t>(stackSize);
    if (!made->freeQueue.pushSpin(event)) Logger::error("assertion failed", SOURCE, __LINE__);
  }
  return made;
}

void AsyncSamplingEvent::recycle() {
  memset(static_cast<void*>(frames), 0, sizeof(AsyncCallFrame) * static_cast<size_t>(frameCapacity));
  nativeThreadId = 0;
  threadCpuTime = 0;
  time = 0;
  frameCount = 0;
}

// ---- statistics

XStringImpl<char> AsyncSamplingStats::append(const AtomicCounter& counter, const XStringImpl<char>& name,
                                             bool always) {
  int value = counter.get();
  if (value == 0 && !always) return XStringImpl<char>();
  XStringImpl<char> line("\n  ");
  line.append(name);
  line.append(XStringImpl<char>(": "));
  line.appendLong(value);
  return line;
}

XStringImpl<char> AsyncSamplingStats::text() const {
  XStringImpl<char> out("async_sampling: statistics:");
  out.append(append(events, XStringImpl<char>("events"), true));
  const struct {
    const AtomicCounter* counter;
    const char* name;
  } rows[] = {
      {&busyQueue, "busy queue"},
      {&failedDeopt, "failed (deopt)"},
      {&failedGcActive, "failed (gc active)"},
      {&failedNotWalkableJava, "failed (not walkable java)"},
      {&failedOther, "failed (other)"},
      {&failedSafePoint, "failed (safe point)"},
      {&failedThreadExit, "failed (thread exit)"},
      {&failedUnknownJavaFrame, "failed (unknown java frame)"},
      {&failedUnknownState, "failed (unknown state)"},
      {&fillFramesFailed, "fill frames failed"},
      {&notAJavaFrame, "not a java frame"},
      {&notAJavaThread, "not a java thread"},
      {&threadId0, "thread id 0"},
      {&threadNotFound, "thread not found"},
  };
  for (const auto& row : rows) out.append(append(*row.counter, XStringImpl<char>(row.name), false));
  return out;
}

void AsyncSamplingStats::print() const { Logger::message(text()); }

void AsyncSamplingStats::resetAll() {
  AtomicCounter* all[] = {&busyQueue,           &failedDeopt,     &failedGcActive,    &failedNotWalkableJava,
                          &failedOther,         &failedSafePoint, &failedThreadExit,  &failedUnknownJavaFrame,
                          &failedUnknownState,  &events,          &fillFramesFailed,  &notAJavaFrame,
                          &notAJavaThread,      &threadId0,       &threadNotFound};
  for (AtomicCounter* counter : all) counter->reset();
}

AtomicCounter& AsyncSamplingStats::counterOfResult(int result) {
  switch (result) {
    case -10:
      return failedSafePoint;
    case -9:
      return failedDeopt;
    case -8:
      return failedThreadExit;
    case -7:
      return failedUnknownState;
    case -6:
      return failedNotWalkableJava;
    case -5:
      return failedUnknownJavaFrame;
    case -4:
    case -3:
    case 0:
      return notAJavaFrame;
    case -2:
      return failedGcActive;
    default:
      return failedOther;
  }
}

// ---- registers of the signal context

StackFrame::StackFrame(void* ucontext) : myContext(ucontext) {}

namespace {
greg_t* registers(void* context) { return static_cast<ucontext_t*>(context)->uc_mcontext.gregs; }
}  // namespace

uintptr_t& StackFrame::pc() { return reinterpret_cast<uintptr_t&>(registers(myContext)[REG_RIP]); }
uintptr_t& StackFrame::sp() { return reinterpret_cast<uintptr_t&>(registers(myContext)[REG_RSP]); }
uintptr_t& StackFrame::fp() { return reinterpret_cast<uintptr_t&>(registers(myContext)[REG_RBP]); }
uintptr_t StackFrame::arg0() const { return static_cast<uintptr_t>(registers(myContext)[REG_RDI]); }
uintptr_t StackFrame::arg1() const { return static_cast<uintptr_t>(registers(myContext)[REG_RSI]); }
uintptr_t StackFrame::arg2() const { return static_cast<uintptr_t>(registers(myContext)[REG_RDX]); }
uintptr_t StackFrame::arg3() const { return static_cast<uintptr_t>(registers(myContext)[REG_RCX]); }

namespace {
uintptr_t readWord(uintptr_t address) {
  uintptr_t value;
  memcpy(&value, reinterpret_cast<const void*>(address), sizeof(value));
  return value;
}
}  // namespace

void StackFrame::ret() {
  pc() = readWord(sp());
  sp() += 8;
}

bool StackFrame::withinCurrentStack(uintptr_t value, uintptr_t here) { return value - here <= 0xFFFF; }

bool StackFrame::inPrologue(uintptr_t address) {
  if ((address & 0xFFF) == 0) return false;
  unsigned int bytes;
  memcpy(&bytes, reinterpret_cast<const void*>(address - 1), sizeof(bytes));
  return (bytes & ~0x80000U) == 0xEC834855U;
}

bool StackFrame::inEpilogue(uintptr_t address) {
  const unsigned char* code = reinterpret_cast<const unsigned char*>(address);
  return code[0] == 0x5D && code[1] == 0x85 && code[2] == 0x05;
}

bool StackFrame::pop(bool trustFramePointer) {
  // The stack this code runs on, from here up.
  volatile int marker = 0;
  uintptr_t here = reinterpret_cast<uintptr_t>(&marker);
  if (!withinCurrentStack(sp(), here)) return false;
  if (trustFramePointer && withinCurrentStack(fp(), here)) {
    uintptr_t frame = fp();
    sp() = frame + 16;
    fp() = readWord(frame);
    pc() = readWord(frame + 8);
    return true;
  }
  uintptr_t top = sp();
  if (fp() == top || withinCurrentStack(readWord(top), here) || inPrologue(pc()) || inEpilogue(pc())) {
    fp() = readWord(top);
    pc() = readWord(top + 8);
    sp() = top + 16;
    return true;
  }
  pc() = readWord(top);
  sp() = top + 8;
  return true;
}

bool StackFrame::stubHasFramePointer() {
  uintptr_t at = pc();
  unsigned char op = *reinterpret_cast<const unsigned char*>(at);
  return op != 0x55 && op != 0xC3 && !inPrologue(at) && fp() > sp();
}

// ---- the sampler

AsyncSampler::AsyncSampler()
    : initialized(false),
      codeMapLock(0),
      jitLow(reinterpret_cast<const void*>(~static_cast<uintptr_t>(0))),
      jitHigh(nullptr),
      runtimeStubs("[stubs]", nullptr, nullptr),
      nativeLibCount(0),
      threadMap(256),
      threadMapSince(256),
      queues(nullptr) {
  for (int i = 0; i < MAX_NATIVE_LIBS; i++) nativeLibs[i] = nullptr;
}

XStringImpl<char> AsyncSampler::ensureInitialized() {
  if (initialized) return initializationResult;
  XStringImpl<char> result;
  if ((ourCapabilities & CAPABILITY_ASYNC_SAMPLING) == 0) {
    result = ourIsIbm ? "asynchronous sampling is not available on IBM Java"
                      : "asynchronous sampling was disabled with startup option 'disable_async_sampling' or 'disableall'";
  } else {
    void* symbol = dlsym(RTLD_DEFAULT, "AsyncGetCallTrace");
    if (symbol == nullptr) {
      void* jvm = dlopen("libjvm.so", RTLD_NOW);
      if (jvm == nullptr) {
        const char* why = dlerror();
        Logger::message(XStringImpl<char>("async_sampling: failed to load libjvm.so: ") + (why != nullptr ? why : ""));
      } else {
        symbol = dlsym(jvm, "AsyncGetCallTrace");
      }
    }
    ourAsyncGetCallTrace = reinterpret_cast<AsyncGetCallTraceFunction>(symbol);
    if (ourAsyncGetCallTrace == nullptr) {
      result = "AsyncGetCallTrace is not found";
    } else {
      ourFixAsyncErrors = ourOptions.getInternalOption("_fix_async_errors") != "false";
      Logger::message(XStringImpl<char>("async_sampling: _fix_async_errors=") + (ourFixAsyncErrors ? "true" : "false"));
      int stackSize = ourOptions.getInternalInt("_max_stack_size", 1024);
      int queueSize = ourOptions.getInternalInt("_max_queue_size", 10000);
      if (stackSize <= 0) stackSize = 1;
      if (queueSize <= 0) queueSize = 1;
      XStringImpl<char> line("async_sampling: _max_stack_size=");
      line.appendLong(stackSize);
      Logger::message(line);
      line = "async_sampling: _max_queue_size=";
      line.appendLong(queueSize);
      Logger::message(line);
      queues = AsyncSamplingQueues::create(queueSize, stackSize);
      Logger::message("async_sampling: initialized");
    }
  }
  if (result.length != 0) Logger::message(XStringImpl<char>("error: async_sampling: initialization failed: ") + result);
  initialized = true;
  initializationResult = result;
  return result;
}

XStringImpl<char> AsyncSampler::start(long mode, const SamplingSettings& settings) {
  XStringImpl<char> result = ensureInitialized();
  if (result.length != 0) return result;
  if (queues == nullptr) Logger::error("assertion failed", SOURCE, __LINE__);
  resetNativeLibs();
  // Threads found without their start event (at a start-up, the JVM's
  // first ones) get their kernel ids through the VM's thread structures.
  JNIEnv* threadEnv = VMStructs::_eetop == nullptr ? getJniEnv() : nullptr;
  if (threadEnv != nullptr) readVmStructs(threadEnv);
  ourAsyncSamplingStats.resetAll();
  if (!ourProcessorThreadStarted) {
    JNIEnv* env = getJniEnv();
    if (env == nullptr) Logger::error("assertion failed", SOURCE, __LINE__);
    jobject thread = createThread(env, "KPXAgent-AsyncSamplingEventsProcessor");
    check_JVMTI_error_impl(
        ourJVMTI->RunAgentThread(thread, async_events_processor_thread_entry, nullptr, JVMTI_THREAD_MAX_PRIORITY),
        SOURCE, __LINE__);
    env->DeleteLocalRef(thread);
    ourProcessorThreadStarted = true;
  }
  if (!registerSignalHandler()) {
    Logger::message("async_sampling: failed to set signal handler");
    return XStringImpl<char>("asynchronous sampling: failed to set signal handler");
  }
  if ((mode & MODE_BITS) == MODE_ASYNC_CPU) {
    // 64-bit arithmetic: a large threshold must not wrap.
    long threshold = settings.cpuThresholdMs;
    itimerval timer;
    timer.it_interval.tv_sec = threshold / 1000;
    timer.it_interval.tv_usec = (threshold * 1000L) % 1000000L;
    timer.it_value = timer.it_interval;
    if (setitimer(ITIMER_PROF, &timer, nullptr) != 0) {
      Logger::message("async_sampling: failed to set CPU timer");
      return XStringImpl<char>("asynchronous sampling: failed to set CPU timer");
    }
  }
  return XStringImpl<char>();
}

void AsyncSampler::stop() {
  Logger::message("async_sampling: stop");
  itimerval timer;
  memset(&timer, 0, sizeof(timer));
  if (setitimer(ITIMER_PROF, &timer, nullptr) != 0) Logger::message("async_sampling: warning: failed to clear CPU timer");
  ourAsyncSamplingStats.print();
}

void AsyncSampler::logStatisticsAtExit() {
  if (queues == nullptr || (__atomic_load_n(&ourStatus, __ATOMIC_ACQUIRE) & MODE_BITS) == 0) return;
  ourAsyncSamplingStats.print();
}

void AsyncSampler::doSample(const LockHolder&, JNIEnv*) {
  if ((__atomic_load_n(&ourStatus, __ATOMIC_ACQUIRE) & MODE_BITS) != MODE_ASYNC_PERIODIC) return;
  long self = getCurrentThreadNativeID();
  for (int i = 0; i < ourAllThreadInfos.capacity; i++) {
    if (ourAllThreadInfos.states[i] != xhash::FULL) continue;
    ThreadInfo* info = ourAllThreadInfos.values[i];
    if (info->nativeThreadId == 0 || info->excluded || info->nativeThreadId == self) continue;
    sendSignalToThread(static_cast<int>(info->nativeThreadId));
  }
}

bool AsyncSampler::readVmStructs(JNIEnv* env) {
  NativeCodeCache* jvmLibrary = nullptr;
  uintptr_t at = reinterpret_cast<uintptr_t>(ourAsyncGetCallTrace);
  for (int i = 0; i < nativeLibCount && jvmLibrary == nullptr; i++) {
    NativeCodeCache* library = nativeLibs[i];
    uintptr_t low = reinterpret_cast<uintptr_t>(library->minAddress);
    uintptr_t high = reinterpret_cast<uintptr_t>(library->maxAddress);
    if (library->minAddress != nullptr && library->maxAddress != nullptr && low <= at && at < high) {
      jvmLibrary = library;
    }
  }
  if (jvmLibrary == nullptr) return false;
  VMStructs::init(env, jvmLibrary);
  return true;
}

void AsyncSampler::mapThreadsWithoutKernelId(const LockHolder& lock) {
  for (int i = 0; i < ourAllThreadInfos.capacity; i++) {
    if (ourAllThreadInfos.states[i] != xhash::FULL) continue;
    ThreadInfo* info = ourAllThreadInfos.values[i];
    if (info->nativeThreadId == 0 && info->threadRef != nullptr) onThreadStart(lock, info->threadRef, info);
  }
}

void AsyncSampler::onAttach() {
  if (ensureInitialized().length != 0) return;
  resetNativeLibs();
  JNIEnv* env = getJniEnv();
  if (env == nullptr) Logger::error("assertion failed", SOURCE, __LINE__);
  if (!readVmStructs(env)) {
    Logger::message("async_sampling: JVM lib not found");
    return;
  }
  bool structs = VMStructs::_klass_name_offset >= 0 &&
                 (VMStructs::_symbol_length_offset >= 0 || VMStructs::_symbol_length_and_refcount_offset >= 0) &&
                 VMStructs::_symbol_body_offset >= 0 && VMStructs::_class_klass_offset >= 0;
  XStringImpl<char> line("async_sampling:");
  line.append(XStringImpl<char>(" VMStructs: "));
  line.append(XStringImpl<char>(structs ? "available" : "not available"));
  line.append(XStringImpl<char>(" VMThread: "));
  line.append(XStringImpl<char>(VMStructs::_eetop != nullptr ? "available" : "not available"));
  Logger::message(line);
}

void AsyncSampler::onThreadStart(const LockHolder&, jobject thread, ThreadInfo* info) {
  if (info == nullptr) Logger::error("assertion failed: value is NULL", SOURCE, __LINE__);
  int id = static_cast<int>(info->nativeThreadId);
  if (id == 0) {
    // A thread that ran before the attach: its kernel id through the VM thread.
    if (VMStructs::_eetop == nullptr || thread == nullptr) return;
    if (VMStructs::_thread_osthread_offset < 0 || VMStructs::_osthread_id_offset < 0) return;
    JNIEnv* env = getJniEnv();
    if (env == nullptr) Logger::error("assertion failed", SOURCE, __LINE__);
    jlong vmThread = env->GetLongField(thread, VMStructs::_eetop);
    if (vmThread == 0) return;
    const char* osThread =
        *reinterpret_cast<const char* const*>(reinterpret_cast<const char*>(vmThread) + VMStructs::_thread_osthread_offset);
    if (osThread == nullptr) return;
    int osId = *reinterpret_cast<const int*>(osThread + VMStructs::_osthread_id_offset);
    info->nativeThreadId = osId;
    if (osId == 0) return;
    id = osId;
  }
  threadMap.put(id, info);
  threadMapSince.put(id, getTimeNs());
  knownThreads.add(id);
}

void AsyncSampler::onThreadEnd(const LockHolder&, ThreadInfo* info) {
  if (info == nullptr) return;
  int id = static_cast<int>(info->nativeThreadId);
  if (id != 0 && threadMap.containsKey(id)) {
    threadMap.remove(id);
    threadMapSince.remove(id);
  }
  knownThreads.remove(id);
}

void AsyncSampler::forgetThreads(const LockHolder&) {
  for (int i = 0; i < threadMap.capacity; i++) {
    if (threadMap.states[i] == xhash::FULL) knownThreads.remove(threadMap.keys[i]);
  }
  threadMap.clearMap();
  threadMapSince.clearMap();
}

// ---- known threads

bool SignalSafeThreadSet::add(int id) {
  if (id <= 0) return false;
  if (myGone > CAPACITY / 4) rebuild();
  return insert(id);
}

bool SignalSafeThreadSet::insert(int id) {
  unsigned slot = slotOf(id);
  int reusable = -1;
  for (int probe = 0; probe < CAPACITY; probe++, slot = (slot + 1) & (CAPACITY - 1)) {
    int key = mySlots[slot].load(std::memory_order_relaxed);
    if (key == id) return true;
    if (key == GONE && reusable < 0) reusable = static_cast<int>(slot);
    if (key == EMPTY) break;
  }
  if (reusable < 0 && mySlots[slot].load(std::memory_order_relaxed) != EMPTY) return false;
  if (reusable >= 0) {
    slot = static_cast<unsigned>(reusable);
    myGone--;
  }
  mySlots[slot].store(id, std::memory_order_release);
  myLive++;
  return true;
}

int SignalSafeThreadSet::slotHolding(int id) const {
  if (id <= 0) return -1;
  unsigned slot = slotOf(id);
  for (int probe = 0; probe < CAPACITY; probe++, slot = (slot + 1) & (CAPACITY - 1)) {
    int key = mySlots[slot].load(std::memory_order_acquire);
    if (key == id) return static_cast<int>(slot);
    if (key == EMPTY) return -1;
  }
  return -1;
}

void SignalSafeThreadSet::remove(int id) {
  int slot = slotHolding(id);
  if (slot < 0) return;
  mySlots[slot].store(GONE, std::memory_order_release);
  myLive--;
  myGone++;
}

void SignalSafeThreadSet::rebuild() {
  std::vector<int> live;
  live.reserve(static_cast<size_t>(myLive));
  for (auto& slot : mySlots) {
    int key = slot.load(std::memory_order_relaxed);
    if (key > 0) live.push_back(key);
    slot.store(EMPTY, std::memory_order_release);
  }
  myLive = 0;
  myGone = 0;
  for (int id : live) insert(id);
}

bool SignalSafeThreadSet::contains(int id) const { return slotHolding(id) >= 0; }

// ---- compiled-code map

void AsyncSampler::updateJitRange(const void* start, const void* end) {
  if (reinterpret_cast<uintptr_t>(start) < reinterpret_cast<uintptr_t>(jitLow)) jitLow = start;
  if (reinterpret_cast<uintptr_t>(end) > reinterpret_cast<uintptr_t>(jitHigh)) jitHigh = end;
}

bool AsyncSampler::inJitRange(const void* pc) const {
  uintptr_t at = reinterpret_cast<uintptr_t>(pc);
  return reinterpret_cast<uintptr_t>(jitLow) <= at && at < reinterpret_cast<uintptr_t>(jitHigh);
}

namespace {
// Releases the code-map lock word on every way out of a writer.
class CodeMapRelease {
 public:
  explicit CodeMapRelease(int* word) : myWord(word) {}
  ~CodeMapRelease() { __atomic_store_n(myWord, 0, __ATOMIC_RELEASE); }
  CodeMapRelease(const CodeMapRelease&) = delete;
  CodeMapRelease& operator=(const CodeMapRelease&) = delete;

 private:
  int* myWord;
};
}  // namespace

void AsyncSampler::addJavaMethod(const void* code, int size, jmethodID method) {
  spinCodeMapLock();
  CodeMapRelease release(&codeMapLock);
  javaMethods.add(code, size, method);
  updateJitRange(code, static_cast<const char*>(code) + size);
}

void AsyncSampler::removeJavaMethod(const void* code, jmethodID method) {
  spinCodeMapLock();
  CodeMapRelease release(&codeMapLock);
  javaMethods.remove(code, method);
}

void AsyncSampler::addRuntimeStub(const void* code, int size, const char* name) {
  spinCodeMapLock();
  CodeMapRelease release(&codeMapLock);
  runtimeStubs.add(code, size, name != nullptr ? name : "");
  updateJitRange(code, static_cast<const char*>(code) + size);
}

bool AsyncSampler::fillTopFrame(const void* pc, AsyncCallFrame* frame, bool* isCallStub) {
  if (!tryCodeMapLock()) return false;
  bool filled = false;
  if (inJitRange(pc)) {
    const void* method = javaMethods.find(pc);
    if (method != nullptr) {
      frame->lineno = 0;
      frame->method_id = static_cast<jmethodID>(const_cast<void*>(method));
      filled = true;
    } else {
      const char* name = static_cast<const char*>(runtimeStubs.find(pc));
      if (name != nullptr) {
        frame->lineno = 0;
        frame->method_id = nullptr;
        *isCallStub = strcmp(name, "call_stub") == 0;
        filled = true;
      }
    }
  }
  unlockCodeMap();
  return filled;
}

bool AsyncSampler::addressInCode(const void* pc) {
  if (!tryCodeMapLock()) return false;
  bool known = false;
  if (inJitRange(pc)) {
    known = javaMethods.find(pc) != nullptr || runtimeStubs.find(pc) != nullptr;
  } else {
    uintptr_t at = reinterpret_cast<uintptr_t>(pc);
    for (int i = 0; i < nativeLibCount && !known; i++) {
      const NativeCodeCache* library = nativeLibs[i];
      if (library->minAddress == nullptr || library->maxAddress == nullptr) continue;
      known = reinterpret_cast<uintptr_t>(library->minAddress) <= at && at < reinterpret_cast<uintptr_t>(library->maxAddress);
    }
  }
  unlockCodeMap();
  return known;
}

void AsyncSampler::resetNativeLibs() {
  int count;
  {
    spinCodeMapLock();
    CodeMapRelease release(&codeMapLock);
    for (int i = 0; i < nativeLibCount; i++) {
      delete nativeLibs[i];
      nativeLibs[i] = nullptr;
    }
    nativeLibCount = 0;
    nativeLibCount = Symbols::parseMaps(nativeLibs, MAX_NATIVE_LIBS);
    count = nativeLibCount;
  }
  XStringImpl<char> line("async_sampling: nativeLibs=");
  line.appendLong(count);
  Logger::message(line);
}

// ---- signal time

bool AsyncSampler::disableForCurrentThread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPROF);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0) return true;
  XStringImpl<char> line("error: failed do disable signal for thread; id=");
  line.appendLong(getCurrentThreadNativeID());
  Logger::message(line);
  return false;
}

JNIEnv* AsyncSampler::getJniEnv() {
  if (ourVM == nullptr) return nullptr;
  JNIEnv* env = nullptr;
  if (ourVM->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) != JNI_OK) return nullptr;
  return env;
}

bool AsyncSampler::registerSignalHandler() {
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_sigaction = signalHandler;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  return sigaction(SIGPROF, &action, nullptr) == 0;
}

void signalHandler(int, siginfo_t*, void* context) {
  int savedErrno = errno;
  ourJavaSampling.asyncSampler.onAsyncSignalCallback(context);
  errno = savedErrno;
}

void AsyncSampler::onAsyncSignalCallback(void* context) {
  if (!isAsyncSamplingActive(__atomic_load_n(&ourStatus, __ATOMIC_ACQUIRE))) return;
  ourAsyncSamplingStats.events.increment();
  JNIEnv* env = knownThreads.contains(static_cast<int>(getCurrentThreadNativeID())) ? getJniEnv() : nullptr;
  if (env == nullptr) {
    ourAsyncSamplingStats.notAJavaThread.increment();
    return;
  }
  captureSample(env, context);
}

void AsyncSampler::captureSample(JNIEnv* env, void* context) {
  AsyncSamplingQueues* rings = queues;
  if (rings == nullptr || ourAsyncGetCallTrace == nullptr) {
    ourAsyncSamplingStats.busyQueue.increment();
    return;
  }
  AsyncSamplingQueue& freeQueue = rings->freeQueue;
  // Signals that reach several threads at once (the timer's tick, the periodic
  // round) meet at this word: a brief wait keeps them from dropping samples.
  if (!freeQueue.tryLockBriefly()) {
    ourAsyncSamplingStats.busyQueue.increment();
    return;
  }
  AsyncSamplingEvent* event = freeQueue.popLocked();
  freeQueue.unlock();
  if (event == nullptr) {
    ourAsyncSamplingStats.busyQueue.increment();
    return;
  }
  event->nativeThreadId = getCurrentThreadNativeID();
  event->threadCpuTime = getCurrentThreadCpuTimeNs();
  event->time = getTimeNs();
  AsyncCallTrace trace = {env, 0, event->frames};
  ourAsyncGetCallTrace(&trace, event->frameCapacity, context);
  if (ourFixAsyncErrors && trace.numFrames == UNKNOWN_JAVA_FRAME) {
    repairUnknownJavaFrame(&trace, event->frameCapacity, context);
  }
  event->frameCount = trace.numFrames;
  if (!rings->filledQueue.pushSpin(event)) {
    // Cannot happen with every record in one place at a time; if it does,
    // the sample is dropped and the record goes back unrecorded.
    ourAsyncSamplingStats.busyQueue.increment();
    event->frameCount = 0;
    event->nativeThreadId = 0;
    rings->freeQueue.pushSpin(event);
  }
}

void AsyncSampler::repairUnknownJavaFrame(AsyncCallTrace* trace, int depth, void* context) {
  StackFrame frame(context);
  uintptr_t savedPc = frame.pc();
  uintptr_t savedSp = frame.sp();
  uintptr_t savedFp = frame.fp();
  bool callStub = false;
  bool filledTop = false;
  bool stubTop = false;
  if (fillTopFrame(reinterpret_cast<const void*>(savedPc), trace->frames, &callStub)) {
    stubTop = trace->frames->method_id == nullptr && !callStub;
    trace->frames++;
    depth--;
    filledTop = true;
  }
  // Other stubs than the call stub (the math intrinsics among them) keep a
  // frame pointer too; where it leads nowhere known, the unwinder's other
  // guesses get their turn.
  bool popped = frame.pop(callStub || (stubTop && frame.stubHasFramePointer()));
  bool known = popped && addressInCode(reinterpret_cast<const void*>(frame.pc()));
  if (popped && !known && stubTop) {
    frame.pc() = savedPc;
    frame.sp() = savedSp;
    frame.fp() = savedFp;
    popped = frame.pop(false);
    known = popped && addressInCode(reinterpret_cast<const void*>(frame.pc()));
  }
  if (known) ourAsyncGetCallTrace(trace, depth, context);
  if (popped) {
    frame.pc() = savedPc;
    frame.sp() = savedSp;
    frame.fp() = savedFp;
  }
  if (filledTop) trace->frames--;
  if (!popped) {
    trace->numFrames = UNKNOWN_JAVA_FRAME;
  } else if (trace->numFrames <= 0) {
    trace->numFrames = UNKNOWN_JAVA_FRAME;
  } else if (filledTop) {
    trace->numFrames++;
  }
}

void sendSignalToThread(int threadId) {
  static int process = x_getpid();
  syscall(SYS_tgkill, process, threadId, SIGPROF);
}

// ---- the processor thread

void AsyncSamplingEvent::processSamplingData(JNIEnv* env, AsyncSampler* sampler) {
  if (!isAsyncSamplingActive(__atomic_load_n(&ourStatus, __ATOMIC_ACQUIRE))) return;
  if (nativeThreadId == 0) {
    ourAsyncSamplingStats.threadId0.increment();
    return;
  }
  LockHolder lock(&ourLock, "AsyncSampler:process");
  int id = static_cast<int>(nativeThreadId);
  ThreadInfo* info = sampler->threadMap.get(id, nullptr);
  // A sample taken before the mapped thread started is one of an ended
  // thread whose id the kernel gave again.
  if (info == nullptr || time < sampler->threadMapSince.get(id, 0)) {
    ourAsyncSamplingStats.threadNotFound.increment();
    return;
  }
  if (info->excluded) return;
  int frame = 0;
  if (frameCount > 0) {
    frame = XFrameStorage::fillCurrentFrameForAsyncSampling(env, frameCount, frames);
    if (frame < 1) ourAsyncSamplingStats.fillFramesFailed.increment();
  } else {
    ourAsyncSamplingStats.counterOfResult(frameCount).increment();
  }
  if (frame > 0) info->lastSampledFrame = frame;
  if ((ourStatus & 0x4) == 0) {
    if (frame < 1) {
      info->lastSampleCpuTime = 0;
      info->lastSampleWallTime = 0;
    }
    return;
  }
  // The CPU time of a stack that could not be taken stays with its thread,
  // in a frame of its own. A walk that named methods and still gave no frame
  // met hidden methods only: as with the synchronous sampler, nothing shows.
  if (frame < 1 && !namesAnyMethod()) frame = ensureUnknownAllocatorFrame(lock);
  doThreadSample(info, frame, threadCpuTime, time);
}

bool AsyncSamplingEvent::namesAnyMethod() const {
  if (frameCount <= 0) return false;
  for (int i = 0; i < frameCount; i++) {
    if (frames[i].method_id != nullptr) return true;
  }
  return false;
}

void AsyncSampler::drainFilledQueue(JNIEnv* env) {
  for (;;) {
    AsyncSamplingEvent* event = queues->filledQueue.popSpin();
    if (event == nullptr) return;
    // A failed record is reported and still recycled, so the ring never runs dry.
    guardCallback(SOURCE, __LINE__, [&] { event->processSamplingData(env, this); });
    event->recycle();
    if (!queues->freeQueue.pushSpin(event)) Logger::error("assertion failed", SOURCE, __LINE__);
  }
}

void AsyncSampler::processQueuedSamples(const LockHolder&, JNIEnv* env) {
  if (queues == nullptr || env == nullptr) return;
  sigset_t profiling;
  sigset_t before;
  sigemptyset(&profiling);
  sigaddset(&profiling, SIGPROF);
  if (pthread_sigmask(SIG_BLOCK, &profiling, &before) != 0) return;
  struct MaskBack {
    sigset_t* mask;
    ~MaskBack() { pthread_sigmask(SIG_SETMASK, mask, nullptr); }
  } back{&before};
  drainFilledQueue(env);
}

void JNICALL async_events_processor_thread_entry(jvmtiEnv* jvmti, JNIEnv* env, void*) {
  AsyncSampler* sampler = &ourJavaSampling.asyncSampler;
  bool ready = false;
  guardCallback(SOURCE, __LINE__, [&] {
    if (jvmti != ourJVMTI) Logger::error("assertion failed", SOURCE, __LINE__);
    if (!AsyncSampler::disableForCurrentThread()) {
      Logger::message(
          "error: failed do disable signal for async processor thread: async sampling results will not be "
          "available");
      return;
    }
    Logger::message("async_sampling: async processor thread started");
    if (sampler->queues == nullptr) Logger::error("assertion failed", SOURCE, __LINE__);
    ready = true;
  });
  if (!ready) return;
  // Once per process, at the first start of asynchronous sampling and off
  // the program's way: the Java side tells whether the JIT's debug
  // information suits the signal's stacks.
  guardCallback(SOURCE, __LINE__, [&] {
    if (ourClassCoreGlobalRef != nullptr) callCoreVoid(env, "checkAsyncSamplingFlags", "()V", nullptr);
  });
  for (;;) {
    // A test holds the processor up once, as a starved machine would.
    sleepInAgentThread(isFaultInjected("async sample processing stalls") ? 8000 : 5);
    guardCallback(SOURCE, __LINE__, [&] { sampler->drainFilledQueue(env); });
  }
}
