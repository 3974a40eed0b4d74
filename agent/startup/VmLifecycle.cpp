// VM life-cycle handlers and the runtime's start; see VmLifecycle.h.
#include "startup/VmLifecycle.h"

#include <cstdio>
#include <cstring>

#include "classfile/ClassFile.h"
#include "cpu/AsyncSampler.h"
#include "cpu/EventTablePlayback.h"
#include "cpu/JavaSampling.h"
#include "cpu/ThreadInfo.h"
#include "cpu/VirtualThreads.h"
#include "foundation/Guard.h"
#include "foundation/JniUtils.h"
#include "foundation/LockHolder.h"
#include "foundation/Logger.h"
#include "foundation/OsSpecific.h"
#include "memory/AllocationHooks.h"
#include "memory/AllocationRecordingState.h"
#include "memory/Generations.h"
#include "memory/HeapDumpWriter.h"
#include "memory/OomeSnapshotDetector.h"
#include "startup/AgentFlags.h"
#include "startup/AgentGlobals.h"
#include "startup/AttachRetransformation.h"
#include "startup/CallbackNatives.h"
#include "startup/CollectionRequests.h"
#include "startup/CoreNatives.h"
#include "startup/CpuProfilingNatives.h"
#include "startup/EventHandlers.h"
#include "startup/JvmtiUtils.h"
#include "startup/ObjectFreeExit.h"
#include "startup/Options.h"
#include "startup/ProbeSeam.h"
#include "startup/ProfilingDatabase.h"
#include "startup/SettingsText.h"

namespace {

const char* const SOURCE = "VmLifecycle";

const char* const CORE_INIT_SIGNATURE =
    "(IILjava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;IJIIZLjava/lang/"
    "String;)Z";

const char* const EARLY_CLASSES[] = {"java/io/FileInputStream", "java/io/FileOutputStream", "java/lang/Thread"};

// Kept so that a failed attach can stop the thread and see it end.
jobject ourDetectorThread = nullptr;

// The exit waits this long for the detector's last look, and for an attach
// in progress with its batch in flight.
const int EXIT_DETECTOR_WAIT_MS = 10000;
const int EXIT_ATTACH_WAIT_MS = 10000;

void exportInternalMiscToCallback(JNIEnv* jni) {
  jobject miscModule = nullptr;
  jvmtiError error = ourJVMTI->GetNamedModule(nullptr, "jdk/internal/misc", &miscModule);
  if (error != JVMTI_ERROR_NONE) {
    Logger::message(XStringImpl<char>("error: GetNamedModule returned ") + getJvmtiErrorName(ourJVMTI, error));
    return;
  }
  if (miscModule == nullptr) {
    Logger::message("error: module for jdk/internal/misc is NULL");
    return;
  }
  jclass callback = findClass(jni, "com/tessaro/runtime/Callback");
  jobject callbackModule = callback != nullptr ? jni->GetModule(callback) : nullptr;
  if (callbackModule == nullptr) {
    Logger::message("error: Callback module is NULL");
  } else {
    error = ourJVMTI->AddModuleExports(miscModule, "jdk.internal.misc", callbackModule);
    Logger::message(XStringImpl<char>("AddModuleExports returned ") + getJvmtiErrorName(ourJVMTI, error));
  }
  if (callback != nullptr) jni->DeleteLocalRef(callback);
  if (callbackModule != nullptr) jni->DeleteLocalRef(callbackModule);
  jni->DeleteLocalRef(miscModule);
}

void retransformEarlyClasses(JNIEnv* jni) {
  for (const char* name : EARLY_CLASSES) {
    Logger::message(XStringImpl<char>("Retransform early class: ") + name);
    jclass klass = findClass(jni, name);
    jvmtiError error = ourJVMTI->RetransformClasses(1, &klass);
    if (error != JVMTI_ERROR_NONE) {
      Logger::message(XStringImpl<char>("warning: retransform early class failed: ") +
                      getJvmtiErrorName(ourJVMTI, error));
      cleanupAfterRetransformClassesFailure(jni);
    }
    if (klass != nullptr) jni->DeleteLocalRef(klass);
  }
}

bool callCoreBoolean(JNIEnv* jni, const char* name) {
  jmethodID method = jni->GetStaticMethodID(ourClassCoreGlobalRef, name, "()Z");
  if (method == nullptr) Logger::error("assertion failed: value is NULL", SOURCE, __LINE__);
  jboolean result = jni->CallStaticBooleanMethod(ourClassCoreGlobalRef, method);
  assertJniImpl(jni, SOURCE, __LINE__);
  return result == JNI_TRUE;
}

// A start the options ask for: a refusal or a native not built yet is
// logged and the program runs on.
template <class Start>
void startRequested(JNIEnv* jni, Start start) {
  GuardOutcome outcome = runGuarded(SOURCE, __LINE__, [&] {
    start();
    assertJniImpl(jni, SOURCE, __LINE__);
  });
  if (outcome != GuardOutcome::Completed && jni->ExceptionCheck()) jni->ExceptionClear();
}

}  // namespace

void callCoreVoid(JNIEnv* jni, const char* name, const char* signature, jlong* argument) {
  jmethodID method = jni->GetStaticMethodID(ourClassCoreGlobalRef, name, signature);
  if (method == nullptr) Logger::error("assertion failed: value is NULL", SOURCE, __LINE__);
  if (argument != nullptr) {
    jni->CallStaticVoidMethod(ourClassCoreGlobalRef, method, *argument);
  } else {
    jni->CallStaticVoidMethod(ourClassCoreGlobalRef, method);
  }
  assertJniImpl(jni, SOURCE, __LINE__);
}

void agentStart(JNIEnv* jni) {
  Logger::message("agentStart: 1");
  // Heap sampling sees what JNI makes by itself.
  if ((ourCapabilities & (CAPABILITY_ALLOCATION | CAPABILITY_HEAP_SAMPLING)) == CAPABILITY_ALLOCATION) {
    redirectJniFunctions();
  }
  Logger::message("agentStart: 2");
  jclass callback = findClass(jni, "com/tessaro/runtime/Callback");
  if (callback == nullptr) Logger::error("assertion failed: value is NULL", SOURCE, __LINE__);
  jint result = jni->RegisterNatives(callback, ourAgentNativeMethods, ourAgentNativeMethodCount);
  jni->DeleteLocalRef(callback);
  if (result != 0) {
    // RegisterNatives leaves a NoSuchMethodError pending; the report replaces it.
    if (jni->ExceptionCheck()) jni->ExceptionClear();
    Logger::error(XStringImpl<char>("error: RegisterNatives for Callback failed with code ") +
                      XStringImpl<char>(static_cast<long>(result)),
                  SOURCE, __LINE__);
  }
  Logger::message("agentStart: OK");
}

void JNICALL vmStart(jvmtiEnv*, JNIEnv* jni) {
  if (!guardCallback(SOURCE, __LINE__, [&] { agentStart(jni); })) doExit(20);
}

bool agentInit(JNIEnv* jni) {
  Logger::message("agentInit: 1");
  VirtualThreads::init(jni);
  if (ourIsJava9orNewer && !ourOptions.isInternalOption("_force_sun_misc_Unsafe")) exportInternalMiscToCallback(jni);
  probesCheckStartupProbes(jni);
  if ((ourCapabilities & CAPABILITY_ATTACH_MODE) == 0) {
    // A failure leaves those classes as they are, and the program runs on.
    if (!guardCallback(SOURCE, __LINE__, [&] { probesRetransformAtStart(jni); }) && jni->ExceptionCheck()) {
      jni->ExceptionClear();
    }
  }

  jclass core = findClass(jni, "com/tessaro/runtime/Core");
  if (core == nullptr) Logger::error("assertion failed: value is NULL", SOURCE, __LINE__);
  ourClassCoreGlobalRef = static_cast<jclass>(jni->NewGlobalRef(core));
  Logger::message("agentInit: Core loaded");

  jmethodID init = jni->GetStaticMethodID(core, "init", CORE_INIT_SIGNATURE);
  if (init == nullptr) Logger::error("assertion failed: value is NULL", SOURCE, __LINE__);
  assertJniImpl(jni, SOURCE, __LINE__);

  XStringImpl<char> triggers =
      ourOptions.optionTriggers + readConfigFromFile(ourOptions.triggersPath, "triggers.txt", "", "triggers=");
  jstring listen = newJavaString(jni, ourOptions.listen);
  jstring sessionName = newJavaString(jni, ourOptions.sessionName);
  jstring snapshotNameFormat = newJavaString(jni, ourOptions.snapshotNameFormat);
  jstring dir = newJavaString(jni, ourOptions.dir);
  jstring profilerDir = newJavaString(jni, ourOptions.profilerDir);
  jstring triggersText = newJavaString(jni, triggers);

  if (!profilingDatabaseExists()) Logger::error("db is NULL", SOURCE, __LINE__);
  jboolean accepted = jni->CallStaticBooleanMethod(
      core, init, static_cast<jint>(ourOptions.portFrom), static_cast<jint>(ourOptions.portTo), listen, sessionName,
      snapshotNameFormat, dir, profilerDir, static_cast<jint>(ourOptions.idePort),
      static_cast<jlong>(profilingSessionId()), static_cast<jint>(ourOptions.delay),
      static_cast<jint>(ourOptions.telemetryLimit), static_cast<jboolean>(!ourOptions.disableOomeDumper), triggersText);
  assertJniImpl(jni, SOURCE, __LINE__);
  Logger::message("agentInit: Core.init() called");
  jstring strings[] = {listen, sessionName, snapshotNameFormat, dir, profilerDir, triggersText};
  for (jstring string : strings) {
    if (string != nullptr) jni->DeleteLocalRef(string);
  }
  jni->DeleteLocalRef(core);

  if (!accepted) {
    Logger::message("error: agentInit: Core.init() returned false", startupMessageStream());
    return false;
  }
  if (ourIsJava9orNewer && (ourCapabilities & CAPABILITY_ATTACH_MODE) == 0) retransformEarlyClasses(jni);

  if (!ourOptions.disableOomeDumper) {
    jobject thread = createThread(jni, "KPXAgent-OomeSnapshotDetector");
    requestOomeSnapshotDetectorStop(false);
    check_JVMTI_error_impl(
        ourJVMTI->RunAgentThread(thread, detector_thread_entry, nullptr, JVMTI_THREAD_MAX_PRIORITY), SOURCE, __LINE__);
    ourDetectorThread = jni->NewGlobalRef(thread);
    jni->DeleteLocalRef(thread);
  }

  ourVmInitCalled.store(true);
  probesMarkClassesLoadedBefore(jni);
  Logger::message("agentInit: OK");
  return true;
}

namespace {

// Stops the detector thread and sees it end, after its last look; a
// negative wait waits for as long as it runs.
void stopDetectorThread(JNIEnv* jni, int waitMs) {
  if (ourDetectorThread == nullptr) return;
  requestOomeSnapshotDetectorStop(true);
  for (long waited = 0; waitMs < 0 || waited < waitMs; waited += 10) {
    jint state = 0;
    if (ourJVMTI->GetThreadState(ourDetectorThread, &state) != JVMTI_ERROR_NONE ||
        (state & JVMTI_THREAD_STATE_ALIVE) == 0) {
      break;
    }
    x_sleep_ms(10);
  }
  jni->DeleteGlobalRef(ourDetectorThread);
  ourDetectorThread = nullptr;
}

}  // namespace

void undoAgentInit(JNIEnv* jni) {
  if (jni->ExceptionCheck()) jni->ExceptionClear();
  if (ourClassCoreGlobalRef != nullptr) {
    // The triggers' thread would go on capturing into a half-gone agent:
    // its capture in flight ends first, however long it takes.
    GuardOutcome outcome = runGuarded(SOURCE, __LINE__, [&] { callCoreVoid(jni, "undoInit", "()V", nullptr); });
    if (outcome != GuardOutcome::Completed && jni->ExceptionCheck()) jni->ExceptionClear();
    jni->DeleteGlobalRef(ourClassCoreGlobalRef);
    ourClassCoreGlobalRef = nullptr;
  }
  // Its waits are on the main environment.
  stopDetectorThread(jni, -1);
  stopCollectorThread();
  restoreJniFunctions();
  ourVmInitCalled.store(false);
}

namespace {

// Set as the JVM's exit reaches the agent, also before the agent started.
std::atomic<bool> ourExitReached{false};

// A SIGTERM or System.exit while the agent starts: the exit runs its course
// meanwhile, and the JVM refuses what the start still asks of it.
bool exitReachedDuringStart() {
  jvmtiPhase phase = JVMTI_PHASE_LIVE;
  return ourExitReached.load() ||
         (ourJVMTI != nullptr && ourJVMTI->GetPhase(&phase) == JVMTI_ERROR_NONE && phase == JVMTI_PHASE_DEAD);
}

}  // namespace

void JNICALL vmInit(jvmtiEnv*, JNIEnv* jni, jthread) {
  bool initialised = false;
  bool completed = guardCallback(SOURCE, __LINE__, [&] {
    Logger::message("vmInit: 1");
    {
      LockHolder lock(&ourLock, "VmLifecycle:vmInit");
      Generations::advanceGeneration(lock, jni, "JVM initialization");
    }
    if ((ourCapabilities & CAPABILITY_ASYNC_SAMPLING) != 0) {
      Logger::message("vmInit: load all method IDs");
      loadAllMethodIds(jni);
    }
    Logger::message("vmInit: 2");
    initialised = agentInit(jni);
  });
  if (!completed || !initialised) {
    // The process ends with the exit's own status, not the failed start's.
    if (exitReachedDuringStart()) {
      Logger::message("vmInit: the JVM's exit began while the agent started; the agent stays off");
      return;
    }
    doExit(20);
  }
  // The JVM started its first threads (Reference Handler, Finalizer, Signal
  // Dispatcher) before their start events could reach the agent. Their CPU
  // time is read through JVMTI.
  guardCallback(SOURCE, __LINE__, [&] {
    jvmtiCapabilities held{};
    if (ourJVMTI->GetCapabilities(&held) == JVMTI_ERROR_NONE && held.can_get_thread_cpu_time) {
      registerRunningThreads(jni, true);
    }
  });
  guardCallback(SOURCE, __LINE__, [&] {
    Logger::message("vmInit: 3");
    ourProfilingStartsAtVmInit = true;
    onStartProfiling(jni);
    ourProfilingStartsAtVmInit = false;
    Logger::message("vmInit: OK");
  });
}

jobject createThread(JNIEnv* jni, const char* name) {
  jclass threadClass = findClass(jni, "java/lang/Thread");
  if (threadClass == nullptr) Logger::error("assertion failed: value is NULL", SOURCE, __LINE__);
  jmethodID constructor = jni->GetMethodID(threadClass, "<init>", "(Ljava/lang/String;)V");
  assertJniImpl(jni, SOURCE, __LINE__);
  jstring threadName = newJavaString(jni, name);
  assertJniImpl(jni, SOURCE, __LINE__);
  jobject thread = jni->NewObject(threadClass, constructor, threadName);
  assertJniImpl(jni, SOURCE, __LINE__);
  jni->DeleteLocalRef(threadClass);
  if (threadName != nullptr) jni->DeleteLocalRef(threadName);
  return thread;
}

void JNICALL detector_thread_entry(jvmtiEnv*, JNIEnv*, void*) {
  guardCallback(SOURCE, __LINE__, [] {
    AsyncSampler::disableForCurrentThread();
    oome_snapshot_detector();
  });
}

void onStartProfiling(JNIEnv* jni) {
  Logger::message("onStartProfiling: entering...");
  long mode = 0;
  if (ourOptions.sampling) {
    Logger::message("onStartProfiling: will start CPU sampling...");
    mode = ourOptions.cpuSamplingMode | 4;
  } else if (ourOptions.tracing) {
    Logger::message("onStartProfiling: will start CPU tracing...");
    mode = 0xc;
  } else if (ourOptions.callCounting) {
    Logger::message("onStartProfiling: will start call counting...");
    mode = 0x1004;
  }
  if (mode != 0) {
    startRequested(jni, [&] { Java_com_tessaro_runtime_Callback_startCpuProfiling(jni, nullptr, mode, nullptr); });
  }
  if (ourOptions.allocMode != 0) {
    Logger::message("onStartProfiling: will start allocation recording...");
    startRequested(jni, [&] {
      Java_com_tessaro_runtime_Callback_startAllocationRecording(
          jni, nullptr, ourOptions.allocEach, ourOptions.allocSizeLimit, ourOptions.allocMode, nullptr);
    });
  }
  if (ourOptions.monitors) {
    Logger::message("onStartProfiling: will start monitor profiling...");
    startRequested(jni, [&] { Java_com_tessaro_runtime_Callback_startMonitorProfiling(jni, nullptr); });
  }
  Logger::message("onStartProfiling: done");
}

long exitSnapshotFlags(bool onExitSnapshot, bool onExitMemory, long status) {
  long exactAllocations = (status & 0x4002) == 2 ? 1 : 0;
  if (onExitMemory) return 1;
  if (onExitSnapshot) return exactAllocations;
  if ((status & 0x708e) != 0) return exactAllocations;
  return -1;
}

namespace {

// System.exit ends the VM from a thread that keeps its Java frames, the
// topmost being the native that halts.
bool isHalting(jthread thread) {
  jint frames = 0;
  if (ourJVMTI->GetFrameCount(thread, &frames) != JVMTI_ERROR_NONE || frames <= 0) return false;
  jmethodID method = nullptr;
  jlocation location = 0;
  if (ourJVMTI->GetFrameLocation(thread, 0, &method, &location) != JVMTI_ERROR_NONE) return false;
  char* name = nullptr;
  if (ourJVMTI->GetMethodName(method, &name, nullptr, nullptr) != JVMTI_ERROR_NONE) return false;
  // Wrapped natives run under the native-method prefix.
  const char* bare = name;
  if (bare != nullptr && std::strncmp(bare, ourNativeMethodPrefix.text, ourNativeMethodPrefix.length) == 0) {
    bare += ourNativeMethodPrefix.length;
  }
  bool halt = bare != nullptr && std::strcmp(bare, "halt0") == 0;
  deallocate(name);
  if (!halt) return false;
  jclass owner = nullptr;
  char* signature = nullptr;
  if (ourJVMTI->GetMethodDeclaringClass(method, &owner) != JVMTI_ERROR_NONE) return false;
  if (ourJVMTI->GetClassSignature(owner, &signature, nullptr) == JVMTI_ERROR_NONE) {
    halt = signature != nullptr && std::strcmp(signature, "Ljava/lang/Shutdown;") == 0;
  }
  deallocate(signature);
  return halt;
}

}  // namespace

void beforeVmExit(JNIEnv* jni, jthread thread) {
  jvmtiThreadInfo info{};
  if (ourJVMTI->GetThreadInfo(thread, &info) != JVMTI_ERROR_NONE) return;
  bool exiting = info.name != nullptr && std::strcmp(info.name, "DestroyJavaVM") == 0;
  deallocate(info.name);
  if (info.thread_group != nullptr) jni->DeleteLocalRef(info.thread_group);
  if (info.context_class_loader != nullptr) jni->DeleteLocalRef(info.context_class_loader);
  if (!exiting && !isHalting(thread)) return;
  ourVmExitBegun.store(true);
  // Runtime.halt runs no shutdown hooks: a capture waiting for its
  // collection learns of the exit here, after a concurrent collector's
  // threads have stopped.
  noteExitPastHooks();
  {
    // A sampler tick runs under ourLock: once we hold it, none is in flight.
    LockHolder lock(&ourLock, "VmLifecycle:beforeVmExit");
  }
  leaveObjectFreePosting();
}

void JNICALL vmDeath(jvmtiEnv*, JNIEnv* jni) {
  ourExitReached.store(true);
  guardCallback(SOURCE, __LINE__, [&] {
    Logger::message("vmDeath: 1");
    // An attach in progress answers its requester first; its retransformation
    // ends with the batch in flight, and the exit snapshot says what it left.
    long left = stopAttachRetransformationAtExit(EXIT_ATTACH_WAIT_MS);
    if (!ourVmInitCalled.load()) {
      Logger::message("vmDeath: nothing to do");
      return;
    }
    if (left > 0) writeLogMessage(jni, attachRetransformationExitNote(), XStringImpl<char>());
    ourVmDeathCalled.store(true);
    noteExitBegun();
    ourJavaSampling.asyncSampler.logStatisticsAtExit();
    Logger::message("vmDeath: 2");
    callCoreVoid(jni, "runOnJvmExitTriggers", "()V", nullptr);
    callCoreVoid(jni, "notifySgOnJvmExit", "()V", nullptr);
    Logger::message("vmDeath: 3");
    // A program that dies of an OutOfMemoryError ends within the detector's
    // wait: its dump must be registered before the exit snapshot.
    stopDetectorThread(jni, EXIT_DETECTOR_WAIT_MS);
    jlong flags = exitSnapshotFlags(ourOptions.onExitSnapshot, ourOptions.onExitMemory, ourStatus);
    bool memory = flags >= 0 && (flags & SNAPSHOT_FLAG_MEMORY) != 0;
    if (memory && callCoreBoolean(jni, "collectsAtExit")) ourCollectsAtExit.store(true);
    if (flags >= 0) callCoreVoid(jni, "captureSnapshotOnExit", "(J)V", &flags);
    {
      // Rows still queued count too: nothing plays them after this.
      LockHolder lock(&ourLock, "VmLifecycle:vmDeath");
      forEachLiveThreadInfo([&](ThreadInfo* info) { info->playEvents(lock); });
      logOpenMasterRowCounts(lock);
    }
    Logger::message("vmDeath: 4");
    Logger::message("vmDeath: OK");
  });
}
