// Agent entry points and load sequence; see AgentEntry.h.
#include "startup/AgentEntry.h"

#include <dlfcn.h>
#include <jvmti.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "cpu/JavaSampling.h"
#include "foundation/Guard.h"
#include "foundation/JniUtils.h"
#include "foundation/LockHolder.h"
#include "foundation/Logger.h"
#include "foundation/XVector.h"
#include "memory/Generations.h"
#include "memory/ObjectEnumerator.h"
#include "startup/AgentFlags.h"
#include "startup/AgentGlobals.h"
#include "startup/AttachRetransformation.h"
#include "startup/EventHandlers.h"
#include "startup/FaultInjection.h"
#include "startup/FullOptions.h"
#include "startup/JvmIdentification.h"
#include "startup/JvmtiUtils.h"
#include "startup/JvmtiWiring.h"
#include "startup/Options.h"
#include "startup/ProbeActivity.h"
#include "startup/ProbeSeam.h"
#include "startup/ProfilingDatabase.h"
#include "startup/RuntimeArchive.h"
#include "startup/ThreadOrigin.h"
#include "startup/VmLifecycle.h"

namespace {

const char* const SOURCE = "AgentEntry";

// Attaches may come from several attach requests at once; the JVM does not
// serialise them, so the entries do.
pthread_mutex_t ourEntryMutex = PTHREAD_MUTEX_INITIALIZER;

class EntryLock {
 public:
  EntryLock() { pthread_mutex_lock(&ourEntryMutex); }
  ~EntryLock() { pthread_mutex_unlock(&ourEntryMutex); }
  EntryLock(const EntryLock&) = delete;
  EntryLock& operator=(const EntryLock&) = delete;
};

// Set once the attach steps run: a failure from then on has things to take
// back before the environments go.
bool ourAttachStepsBegun = false;

// From the attach steps on, the JVM may run code of this library that a
// failed attach cannot take back for certain (the SIGPROF handler, the
// runtime's natives, classes instrumented to call them): the library stays
// mapped when the JVM unloads it after the failure.
void pinAgentLibrary() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&pinAgentLibrary), &info) == 0 || info.dli_fname == nullptr) return;
  if (dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) == nullptr) {
    Logger::message("warning: on_attach: the agent library could not be kept loaded");
  }
}

XStringImpl<char> hex8(jint value) {
  char buffer[16];
  snprintf(buffer, sizeof(buffer), "%08X", static_cast<unsigned int>(value));
  return XStringImpl<char>(buffer);
}

XStringImpl<char> optionText(const char* options) { return XStringImpl<char>(options != nullptr ? options : ""); }

void logEntry(const char* entry, const XStringImpl<char>& options, const XStringImpl<char>& full) {
  Logger::message(XStringImpl<char>(entry) + ": orig_options=" + options + "\n" + "  full_options=" + full);
}

// Threads that attach themselves from now on count their CPU from their
// start events, those the JVM makes from their OS threads' start.
void watchAttachingThreads(bool creatingThread) {
  if (!watchThreadOrigins(ourVM, creatingThread)) {
    Logger::message("warning: the JavaVM's attach functions cannot be wrapped: every thread counts its CPU time from "
                    "its start event");
  }
}

int attachSteps() {
  Logger::message("on_attach: 1");
  JNIEnv* jni = nullptr;
  if (ourVM->GetEnv(reinterpret_cast<void**>(&jni), JNI_VERSION_1_4) != JNI_OK || jni == nullptr) return 9;
  pinAgentLibrary();
  ourAttachStepsBegun = true;
  watchAttachingThreads(false);
  if ((ourCapabilities & CAPABILITY_ASYNC_SAMPLING) != 0) {
    ourJavaSampling.asyncSampler.onAttach();
    Logger::message("load all method IDs...");
    loadAllMethodIds(jni);
    ourJVMTI->GenerateEvents(JVMTI_EVENT_DYNAMIC_CODE_GENERATED);
    ourJVMTI->GenerateEvents(JVMTI_EVENT_COMPILED_METHOD_LOAD);
  }
  if (ourOptions.isInternalOption("_advance_generation_on_attach")) {
    Logger::message("will advance generation...");
    {
      LockHolder lock(&ourLock, "AgentEntry:attach");
      Generations::advanceGeneration(lock, jni, "Agent attached");
    }
    Logger::message("generation advanced");
  }
  Logger::message("on_attach: 2");
  bool initialised = false;
  if (!guardCallback(SOURCE, __LINE__,
                     [&] {
                       agentStart(jni);
                       initialised = agentInit(jni);
                     }) ||
      !initialised) {
    if (jni->ExceptionCheck()) jni->ExceptionClear();
    return 10;
  }
  Logger::message("on_attach: 3");
  if (isFaultInjected("attach after init")) Logger::error("injected fault", SOURCE, __LINE__);
  if ((ourCapabilities & (CAPABILITY_TRACING | CAPABILITY_ALLOCATION)) != 0) {
    jvmtiEnv* tags = createTaggableJVMTIEnv(false);
    // Probe passes of the Java side read it under the lock from now on.
    LockHolder lock(&ourLock, "AgentEntry:attach");
    ourJVMTI_ClassesLoadedBeforeAttach = tags;
  }
  Logger::message("on_attach: 4");
  probesRetransformAfterAttach(jni);
  Logger::message("on_attach: 5");
  registerRunningThreads(jni, false);
  Logger::message("on_attach: 6");
  onStartProfiling(jni);
  tellAttachNotices();
  Logger::message("on_attach: OK");
  return 0;
}

int loadSequence(JavaVM* vm, const XStringImpl<char>& fullOptions) {
  ourVM = vm;
  if (ourJVMTI != nullptr) {
    Logger::message("Agent already loaded");
    return 0;
  }
  jint result = vm->GetEnv(reinterpret_cast<void**>(&ourJVMTI), JVMTI_VERSION_1_1);
  if (result != JNI_OK || ourJVMTI == nullptr) {
    ourJVMTI = nullptr;
    Logger::message(XStringImpl<char>("Cannot start: unable to create JVMTI environment, error=") +
                        XStringImpl<char>(static_cast<long>(result)),
                    stderr);
    return 1;
  }

  jint version = 0;
  check_JVMTI_error_impl(ourJVMTI->GetVersionNumber(&version), SOURCE, __LINE__);
  Logger::message(XStringImpl<char>("jvmtiVersion: ") + hex8(version));
  if (static_cast<unsigned int>(version) < 0x30010155U) {
    printUnsupportedOldJavaVersionMessage();
    return 2;
  }
  jvmtiPhase phase = JVMTI_PHASE_ONLOAD;
  ourJVMTI->GetPhase(&phase);
  Logger::message(XStringImpl<char>("phase: ") + XStringImpl<char>(static_cast<long>(phase)));

  XStringImpl<char> vendor = getSystemProperty("java.vm.vendor");
  XStringImpl<char> vmVersion = getSystemProperty("java.vm.version");
  XStringImpl<char> specVersion = getSystemProperty("java.vm.specification.version");
  XStringImpl<char> info = getSystemProperty("java.vm.info");
  Logger::message(XStringImpl<char>("vendor: ") + vendor);
  Logger::message(XStringImpl<char>("version: ") + vmVersion);
  Logger::message(XStringImpl<char>("specVersion: ") + specVersion);
  Logger::message(XStringImpl<char>("info: ") + info);

  XStringImpl<char> classVersion;
  if (vendor.startsWith("IBM") || vendor.indexOf("OpenJ9") >= 0) classVersion = getSystemProperty("java.class.version");
  JvmIdentity identity = identifyJvm(vendor, vmVersion, version, classVersion);
  ourIsOpenJ9 = identity.isOpenJ9;
  ourIsIbm = identity.isIbm;
  ourIsJava9orNewer = identity.isJava9orNewer;

  jvmtiCapabilities potential;
  std::memset(&potential, 0, sizeof(potential));
  ourJVMTI->GetPotentialCapabilities(&potential);
  if (potential.can_generate_sampled_object_alloc_events) {
    ourCapabilities |= CAPABILITY_HEAP_SAMPLING;
    Logger::message("heap_sampling: capability is available");
  } else {
    Logger::message("heap_sampling: capability is not available");
  }
  if (ourIsIbm) {
    Logger::message("asynchronous sampling: not available on IBM");
  } else {
    ourCapabilities |= CAPABILITY_ASYNC_SAMPLING;
    Logger::message("asynchronous sampling: available");
  }

  if (!ourOptions.applyOptions(fullOptions)) return 3;
  if (ourOptions.isInternalOption("_dump_properties")) dumpSystemProperties();
  if (identity.unsupported) {
    printUnsupportedOldJavaVersionMessage();
    return 4;
  }
  int major = ourIsJava9orNewer ? javaMajorVersion(vmVersion, specVersion) : 0;
  if (ourIsJava9orNewer && major > 13 && !ourOptions.isInternalOption("_no_java_version_check")) {
    printUnsupportedFutureJavaVersionMessage(vmVersion);
    return 16;
  }
  ourIsJava12orNewer = ourIsJava9orNewer && major > 11;
  if (ourOptions.isInternalOption("_print_java_detail")) {
    FILE* stream = startupMessageStream();
    fprintf(stream, "ourIsJava9orNewer=%d\n", ourIsJava9orNewer ? 1 : 0);
    fprintf(stream, "ourIsJava12orNewer=%d\n", ourIsJava12orNewer ? 1 : 0);
    fprintf(stream, "ourIsIbm=%d\n", ourIsIbm ? 1 : 0);
    fflush(stream);
  }

  if (ourObjectEnumerator == nullptr) ourObjectEnumerator = new ObjectEnumerator("ObjectEnumeratorLock");
  createProfilingDatabase(ourOptions.telemetryLimit);

  if (!addCapabilities(potential)) return 6;
  wireEventsAndEnvironments();
  if ((ourCapabilities & CAPABILITY_HEAP_SAMPLING) != 0) {
    // The JVM draws each thread's first sampling point when it makes the
    // thread: threads made from here on start at the recording's interval.
    jint interval = ourOptions.getInternalInt("_heap_sampling_interval", 0);
    check_JVMTI_error_impl(ourJVMTI->SetHeapSamplingInterval(interval), SOURCE, __LINE__);
  }

  XStringImpl<char> archive = writeCallbackJar();
  if (archive.length == 0) return 8;
  check_JVMTI_error_impl(ourJVMTI->AddToBootstrapClassLoaderSearch(archive.text), SOURCE, __LINE__);
  probesAppendClassPathElement(archive, true);
  for (int i = 0; i < ourOptions.probeBootClassPath.length; i++) {
    check_JVMTI_error_impl(ourJVMTI->AddToBootstrapClassLoaderSearch(ourOptions.probeBootClassPath[i].text), SOURCE,
                           __LINE__);
    probesAppendClassPathElement(ourOptions.probeBootClassPath[i], true);
  }
  for (int i = 0; i < ourOptions.probeClassPath.length; i++) {
    check_JVMTI_error_impl(ourJVMTI->AddToSystemClassLoaderSearch(ourOptions.probeClassPath[i].text), SOURCE, __LINE__);
    probesAppendClassPathElement(ourOptions.probeClassPath[i], false);
  }
  probesReadIgnoredPrefixesAndBCIFilter();

  XStringImpl<char> summary =
      XStringImpl<char>("JVMTI ") + hex8(version) + "; " + vmVersion + "; " + vendor + "; " + info;
  if (ourIsIbm) summary = summary + "; [IBM]";
  if (ourIsJava9orNewer) summary = summary + "; [Java 9 or newer]";
  Logger::message(summary);

  bool attach = (ourCapabilities & CAPABILITY_ATTACH_MODE) != 0;
  if (ourProbe2ActivityMode.probeNames.length > 0) probesRegisterStartupProbes(attach ? 1 : 0);
  if (!attach) return 0;
  return attachSteps();
}

}  // namespace

void printUnsupportedOldJavaVersionMessage() {
  Logger::message(
      "Cannot start: Java 7 or newer is required. To profile on this old Java version, use corresponding old "
      "version of Tessaro Java Profiler",
      stderr);
}

void printUnsupportedFutureJavaVersionMessage(const XStringImpl<char>& version) {
  Logger::message(XStringImpl<char>("Cannot start: Java version ") + version + " is not supported. " +
                      "Please check whether a newer version of Tessaro Java Profiler that supports it exists. You may "
                      "also disable the version check by specifying the startup option '_no_java_version_check' at "
                      "your own risk",
                  stderr);
}

void dumpSystemProperties() {
  XStringImpl<char> dashes;
  for (int i = 0; i < 39; i++) dashes.appendChar('-');
  Logger::message(dashes);
  Logger::message("Dumping all system properties via JVMTI");
  Logger::message(dashes);
  jint count = 0;
  char** names = nullptr;
  ourJVMTI->GetSystemProperties(&count, &names);
  XVectorSafe<XStringImpl<char> > lines;
  for (jint i = 0; i < count && names != nullptr; i++) {
    lines.push(XStringImpl<char>("  ") + names[i] + "=" + getSystemProperty(names[i]));
    deallocate(names[i]);
  }
  if (names != nullptr) deallocate(names);
  if (lines.length >= 2) lines.sort();
  for (int i = 0; i < lines.length; i++) Logger::message(lines[i]);
  Logger::message(dashes.substring(0, 34));
}

void disposeAllEnvironments() {
  jvmtiEnv** environments[] = {&ourJVMTI,
                               &ourJVMTI_ClassesLoadedBeforeAttach,
                               &ourJVMTI_SnapshotTemp_Classes,
                               &ourJVMTI_ClassInstanceStats,
                               &ourJVMTI_MonitorProfiling,
                               &ourJVMTI_Exceptions_class2classNameStrID,
                               &ourJVMTI_ClassUnload_class2classNameStrID,
                               &ourJVMTI_PersistentObjectIDs,
                               &ourJVMTI_AllocatorMethod,
                               &ourJVMTI_ThreadGroupNames};
  for (jvmtiEnv** environment : environments) {
    // Probe passes use the before-attach tags under the lock.
    LockHolder lock(environment == &ourJVMTI_ClassesLoadedBeforeAttach ? &ourLock : nullptr, "AgentEntry:dispose");
    if (*environment != nullptr) {
      (*environment)->DisposeEnvironment();
      *environment = nullptr;
    }
  }
}

void forgetFailedAttach() {
  Logger::message("Agent_OnAttach: load failed; options and settings back to their defaults");
  {
    // A class-load hook still running reads the options under the lock.
    LockHolder lock(&ourLock, "AgentEntry:forget");
    ourCapabilities = INITIAL_CAPABILITIES;
    ourStatus = INITIAL_STATUS;
    ourOptions.reset();
  }
  probesForgetLoadSettings();
  // The log file stays open until the next attach starts the log anew.
  Options::resetLogSettings();
}

int agentLoadImpl(JavaVM* vm, const XStringImpl<char>& fullOptions) {
  int code = LOAD_FAILED_UNEXPECTEDLY;
  if (!guardCallback(SOURCE, __LINE__, [&] { code = loadSequence(vm, fullOptions); })) {
    Logger::message("Cannot start: the agent failed to load; see the agent log for details", stderr);
    return LOAD_FAILED_UNEXPECTEDLY;
  }
  return code;
}

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void*) {
  EntryLock lock;
  int code = LOAD_FAILED_UNEXPECTEDLY;
  guardCallback(SOURCE, __LINE__, [&] {
    XStringImpl<char> text = optionText(options);
    XStringImpl<char> full = getFullOptions(text);
    ourOptions.initializeLogger(full);
    logEntry("Agent_OnLoad", text, full);
    code = agentLoadImpl(vm, full);
    // This thread creates the JVM: it ran before its start event.
    if (code == 0) watchAttachingThreads(true);
  });
  if (code != 0) doExit(code);
  return 0;
}

extern "C" JNIEXPORT jint JNICALL Agent_OnAttach(JavaVM* vm, char* options, void*) {
  AttachInProgress inProgress;
  EntryLock lock;
  // A failure of an attach that finds the agent loaded takes nothing back.
  bool loading = ourJVMTI == nullptr;
  int code = LOAD_FAILED_UNEXPECTEDLY;
  guardCallback(SOURCE, __LINE__, [&] {
    XStringImpl<char> text = optionText(options);
    XStringImpl<char> full = getFullOptions(text);
    if (ourJVMTI == nullptr) ourOptions.initializeLogger(full);
    logEntry("Agent_OnAttach", text, full);
    // An agent that started with the JVM stays one: the bit changes how
    // classes, rows and snapshots are made.
    if (loading) ourCapabilities |= CAPABILITY_ATTACH_MODE;
    code = agentLoadImpl(vm, full);
    // jcmd reports success either way: a user attaching again to change
    // the options must learn that nothing changed.
    if (!loading && code == 0) {
      Logger::printNotice("Agent already loaded: the options of this attach are ignored, the agent keeps those it "
                          "was loaded with");
    }
  });
  if (code != 0 && ourAttachStepsBegun) {
    // The environments go next: the agent's threads must end while they
    // can still be asked how they are.
    guardCallback(SOURCE, __LINE__, [vm] {
      JNIEnv* jni = nullptr;
      if (vm->GetEnv(reinterpret_cast<void**>(&jni), JNI_VERSION_1_4) == JNI_OK && jni != nullptr) undoAgentInit(jni);
    });
    ourAttachStepsBegun = false;
  }
  if (code != 0 && loading) {
    guardCallback(SOURCE, __LINE__, [] { disposeAllEnvironments(); });
    guardCallback(SOURCE, __LINE__, [] { forgetFailedAttach(); });
  }
  return code;
}

extern "C" JNIEXPORT void JNICALL Agent_OnUnload(JavaVM*) {}

extern "C" JNIEXPORT jint JNICALL JVM_OnLoad(JavaVM*, char*, void*) {
  if (ourJVMTI != nullptr) return 0;
  guardCallback(SOURCE, __LINE__, [] { printUnsupportedOldJavaVersionMessage(); });
  doExit(23);
}
