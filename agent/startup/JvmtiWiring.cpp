// Capabilities, environments and event wiring; see JvmtiWiring.h.
#include "startup/JvmtiWiring.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "classfile/ClassFile.h"
#include "classfile/ClassFileLoadHook.h"
#include "cpu/Monitors.h"
#include "foundation/Logger.h"
#include "memory/AllocationHooks.h"
#include "startup/AgentFlags.h"
#include "startup/AgentGlobals.h"
#include "startup/EventHandlers.h"
#include "startup/JvmtiUtils.h"
#include "startup/Options.h"
#include "startup/ProbeActivity.h"
#include "startup/VmLifecycle.h"

namespace {

const char* const SOURCE = "JvmtiWiring";

// An attach whose options would record exceptions got no exception events:
// said once the attach has succeeded, as a failed one says nothing of it.
bool ourExceptionsNoticeDue = false;

void logRequiredMissing(const char* name) {
  Logger::message(XStringImpl<char>("error: ") + name + ": required capability is not available");
}

void logOptionalMissing(const char* name) {
  Logger::message(XStringImpl<char>(name) + ": optional capability is not available");
}

void switchOnCpuTracingSupportProbe() {
  XStringImpl<char> name(BUILTIN_PROBE_PACKAGE ".CpuTracingSupport");
  for (int i = 0; i < ourProbe2ActivityMode.probeNames.length; i++) {
    const XStringImpl<char>& existing = ourProbe2ActivityMode.probeNames[i];
    if (existing.length == name.length && std::memcmp(existing.text, name.text, name.length) == 0) {
      ourProbe2ActivityMode.probeModes.set(i, PROBE_ACTIVITY_MODE_ON);
      return;
    }
  }
  ourProbe2ActivityMode.probeNames.push(name);
  ourProbe2ActivityMode.probeModes.push(PROBE_ACTIVITY_MODE_ON);
}

void enable(jvmtiEvent event) {
  check_JVMTI_error_impl(ourJVMTI->SetEventNotificationMode(JVMTI_ENABLE, event, nullptr), SOURCE, __LINE__);
}

// can_support_virtual_threads (Java 21 and later) is the capability right
// after can_generate_sampled_object_alloc_events in the JVM's bit set; the
// headers the agent builds with end before it.
int virtualThreadsCapabilityBit() {
  jvmtiCapabilities probe;
  std::memset(&probe, 0, sizeof(probe));
  probe.can_generate_sampled_object_alloc_events = 1;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&probe);
  for (int bit = 0; bit < static_cast<int>(sizeof(probe)) * 8; bit++) {
    if ((bytes[bit / 8] & (1u << (bit % 8))) != 0) return bit + 1;
  }
  return -1;
}

bool hasCapabilityBit(const jvmtiCapabilities& capabilities, int bit) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&capabilities);
  return bit >= 0 && (bytes[bit / 8] & (1u << (bit % 8))) != 0;
}

void setCapabilityBit(jvmtiCapabilities* capabilities, int bit) {
  reinterpret_cast<unsigned char*>(capabilities)[bit / 8] |= static_cast<unsigned char>(1u << (bit % 8));
}

// Events 87 and 88 (virtual thread start and end) follow the last one the
// headers declare.
const jvmtiEvent EVENT_VIRTUAL_THREAD_END = static_cast<jvmtiEvent>(88);
struct MainCallbacks {
  jvmtiEventCallbacks events;
  jvmtiEventThreadStart virtualThreadStart;
  jvmtiEventThreadEnd virtualThreadEnd;
};
static_assert(offsetof(MainCallbacks, virtualThreadStart) ==
                  offsetof(jvmtiEventCallbacks, SampledObjectAlloc) + sizeof(void*),
              "virtual thread events right after the declared ones");

jvmtiEnv* createObjectFreeEnv(jvmtiEventObjectFree handler) {
  jvmtiEnv* env = createTaggableJVMTIEnv(true);
  jvmtiEventCallbacks callbacks;
  std::memset(&callbacks, 0, sizeof(callbacks));
  callbacks.ObjectFree = handler;
  setEventCallbacks(env, &callbacks);
  env->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_OBJECT_FREE, nullptr);
  return env;
}

}  // namespace

void chooseCapabilities(jvmtiEnv* jvmti, const jvmtiCapabilities& potential, jvmtiCapabilities* requested) {
  std::memset(requested, 0, sizeof(*requested));
  ourExceptionsNoticeDue = false;

  requested->can_tag_objects = 1;
  if (!potential.can_tag_objects) logRequiredMissing("can_tag_objects");
  requested->can_generate_object_free_events = 1;
  if (!potential.can_generate_object_free_events) logRequiredMissing("can_generate_object_free_events");

  if (potential.can_generate_all_class_hook_events) {
    requested->can_generate_all_class_hook_events = 1;
  } else {
    logOptionalMissing("can_generate_all_class_hook_events");
  }
  if (ourOptions.isDebug("bci")) {
    if (potential.can_generate_early_class_hook_events) {
      requested->can_generate_early_class_hook_events = 1;
    } else {
      logOptionalMissing("can_generate_early_class_hook_events");
    }
  }

  requested->can_redefine_classes = 1;
  if (!potential.can_redefine_classes) logRequiredMissing("can_redefine_classes");

  if (!potential.can_generate_exception_events) {
    ourCapabilities |= CAPABILITY_NO_EXCEPTION_EVENTS;
    logOptionalMissing("can_generate_exception_events");
    // The JVM grants it only at its start; said to the user only when the
    // options would have recorded exceptions.
    ourExceptionsNoticeDue =
        (ourCapabilities & CAPABILITY_ATTACH_MODE) != 0 && (ourStatus & STATUS_EXCEPTION_TELEMETRY) != 0;
  } else if (ourIsIbm && ourOptions.exceptionsMode == 0) {
    ourCapabilities |= CAPABILITY_NO_EXCEPTION_EVENTS | CAPABILITY_EXCEPTIONS_OFF_ON_IBM;
    Logger::message(
        "can_generate_exception_events: disabled by default on IBM - specify startup option \"exceptions=on\" or "
        "\"exceptions=off\" to override");
  } else if (ourOptions.exceptionsMode == 2) {
    ourCapabilities |= CAPABILITY_NO_EXCEPTION_EVENTS | CAPABILITY_EXCEPTIONS_OFF_BY_OPTION;
    Logger::message("can_generate_exception_events: explicitly disabled with a startup option");
  } else {
    requested->can_generate_exception_events = 1;
  }
  if ((ourCapabilities & CAPABILITY_TRACING) != 0 && (ourCapabilities & CAPABILITY_NO_EXCEPTION_EVENTS) != 0) {
    switchOnCpuTracingSupportProbe();
  }

  requested->can_generate_vm_object_alloc_events = 1;
  if (!potential.can_generate_vm_object_alloc_events) logRequiredMissing("can_generate_vm_object_alloc_events");

  if (!potential.can_access_local_variables) {
    logOptionalMissing("can_access_local_variables");
  } else if (ourIsIbm && !ourOptions.isInternalOption("_with_local_vars")) {
    Logger::message(
        "can_access_local_variables: disabled by default on IBM - specify startup option \"_with_local_vars\" to "
        "override");
  } else {
    requested->can_access_local_variables = 1;
  }

  if (!potential.can_get_line_numbers) {
    logOptionalMissing("can_get_line_numbers");
  } else {
    jvmtiJlocationFormat format = JVMTI_JLOCATION_OTHER;
    jvmtiError error = jvmti->GetJLocationFormat(&format);
    if (error != JVMTI_ERROR_NONE) {
      Logger::message(XStringImpl<char>("warning: GetJLocationFormat failed: ") +
                      XStringImpl<char>(static_cast<long>(static_cast<int>(error))));
    } else if (format != JVMTI_JLOCATION_JVMBCI) {
      Logger::message(XStringImpl<char>("warning: GetJLocationFormat returned ") +
                      XStringImpl<char>(static_cast<long>(static_cast<int>(format))));
    } else {
      requested->can_get_line_numbers = 1;
    }
  }

  if (potential.can_get_source_file_name) {
    requested->can_get_source_file_name = 1;
  } else {
    logOptionalMissing("can_get_source_file_name");
  }

  if (potential.can_suspend && !ourOptions.withDebugger) {
    requested->can_suspend = 1;
  } else {
    ourCapabilities |= CAPABILITY_NO_SUSPEND;
    Logger::message(XStringImpl<char>("can_suspend: optional capability is not available; is_debugger=") +
                    (ourOptions.withDebugger ? "1" : "0"));
  }

  if ((ourCapabilities & CAPABILITY_ASYNC_SAMPLING) != 0) requested->can_generate_compiled_method_load_events = 1;
  if ((ourCapabilities & CAPABILITY_HEAP_SAMPLING) != 0) {
    requested->can_generate_sampled_object_alloc_events = 1;
    Logger::message("heap_sampling: will be used instead of BCI");
  }

  // What runs on virtual threads reaches the agent's callbacks, each
  // virtual thread with thread-local storage of its own.
  int virtualThreads = virtualThreadsCapabilityBit();
  jint version = 0;
  bool virtualThreadsJvm = jvmti->GetVersionNumber(&version) == JVMTI_ERROR_NONE &&
                           ((version & JVMTI_VERSION_MASK_MAJOR) >> JVMTI_VERSION_SHIFT_MAJOR) >= 21;
  if (virtualThreadsJvm && hasCapabilityBit(potential, virtualThreads)) {
    setCapabilityBit(requested, virtualThreads);
    ourCapabilities |= CAPABILITY_VIRTUAL_THREADS;
    Logger::message("can_support_virtual_threads: virtual threads are recorded in their carriers' rows");
  } else if (virtualThreadsJvm) {
    logOptionalMissing("can_support_virtual_threads");
  }

  requested->can_generate_monitor_events = 1;
  if (!potential.can_generate_monitor_events) logRequiredMissing("can_generate_monitor_events");
  requested->can_get_monitor_info = 1;
  if (!potential.can_get_monitor_info) logRequiredMissing("can_get_monitor_info");
  requested->can_set_native_method_prefix = 1;
  if (!potential.can_set_native_method_prefix) logRequiredMissing("can_set_native_method_prefix");
  requested->can_retransform_classes = 1;
  if (!potential.can_retransform_classes) logRequiredMissing("can_retransform_classes");
  // Threads found alive (at an attach, and at a start-up the JVM's first
  // ones) have their CPU time read through JVMTI.
  if ((ourCapabilities & CAPABILITY_ATTACH_MODE) != 0) {
    requested->can_get_thread_cpu_time = 1;
    if (!potential.can_get_thread_cpu_time) logRequiredMissing("can_get_thread_cpu_time");
  } else if (potential.can_get_thread_cpu_time) {
    requested->can_get_thread_cpu_time = 1;
  } else {
    logOptionalMissing("can_get_thread_cpu_time");
  }
}

void tellAttachNotices() {
  if (!ourExceptionsNoticeDue) return;
  ourExceptionsNoticeDue = false;
  Logger::tell(
      "Exceptions are not recorded after an attach: the JVM gives exception events only to an agent loaded at its "
      "start (-agentpath:)");
}

bool addCapabilities(const jvmtiCapabilities& potential) {
  jvmtiCapabilities requested;
  chooseCapabilities(ourJVMTI, potential, &requested);
  jvmtiError error = ourJVMTI->AddCapabilities(&requested);
  if (error == JVMTI_ERROR_NONE) return true;
  XStringImpl<char> text("Cannot start: the JVM does not provide required profiling capabilities (error code=");
  text.appendLong(static_cast<long>(static_cast<int>(error)));
  text = text +
         ").\n\nMost likely, you have configured JVM to use a garbage collector that does not support heap "
         "profiling.\nPlease examine specified JVM options. Using default garbage collector will solve the problem.\n";
  Logger::message(text, stderr);
  return false;
}

jvmtiEnv* createTaggableJVMTIEnv(bool withObjectFreeEvents) {
  jvmtiEnv* env = nullptr;
  if (ourVM->GetEnv(reinterpret_cast<void**>(&env), JVMTI_VERSION_1_0) != JNI_OK || env == nullptr) {
    Logger::message("Cannot start: Unable to create JVMTI environment", stderr);
    doExit(21);
  }
  jvmtiCapabilities capabilities;
  std::memset(&capabilities, 0, sizeof(capabilities));
  capabilities.can_tag_objects = 1;
  if (withObjectFreeEvents) capabilities.can_generate_object_free_events = 1;
  if (env->AddCapabilities(&capabilities) != JVMTI_ERROR_NONE) {
    Logger::message(withObjectFreeEvents ? "Cannot start: Unable to create JVMTI environment with can_tag_objects "
                                           "and can_generate_object_free_events capabilities"
                                         : "Cannot start: Unable to create JVMTI environment with can_tag_objects "
                                           "capability",
                    stderr);
    doExit(22);
  }
  return env;
}

void setEventCallbacks(jvmtiEnv* env, jvmtiEventCallbacks* callbacks) {
  const jint full = static_cast<jint>(offsetof(jvmtiEventCallbacks, SampledObjectAlloc) + sizeof(void*));
  jvmtiError error = env->SetEventCallbacks(callbacks, full);
  if (error == JVMTI_ERROR_NONE) return;
  if ((ourCapabilities & CAPABILITY_HEAP_SAMPLING) != 0) check_JVMTI_error_impl(error, SOURCE, __LINE__);
  const jint shorter = static_cast<jint>(offsetof(jvmtiEventCallbacks, VMObjectAlloc) + sizeof(void*));
  check_JVMTI_error_impl(env->SetEventCallbacks(callbacks, shorter), SOURCE, __LINE__);
}

void fillMainCallbacks(jvmtiEventCallbacks* callbacks) {
  std::memset(callbacks, 0, sizeof(*callbacks));
  callbacks->VMInit = vmInit;
  callbacks->VMDeath = vmDeath;
  callbacks->ThreadStart = threadStart;
  callbacks->ThreadEnd = threadEnd;
  callbacks->ClassFileLoadHook = class_file_load_hook_handler;
  callbacks->ClassLoad = class_load_handler;
  callbacks->ClassPrepare = class_prepare_handler;
  callbacks->VMStart = vmStart;
  if ((ourCapabilities & CAPABILITY_NO_EXCEPTION_EVENTS) == 0) {
    callbacks->Exception = exception_handler;
    callbacks->ExceptionCatch = exception_catch;
  }
  if ((ourCapabilities & CAPABILITY_ASYNC_SAMPLING) != 0) {
    callbacks->CompiledMethodLoad = compiled_method_load;
    callbacks->CompiledMethodUnload = compiled_method_unload;
    callbacks->DynamicCodeGenerated = dynamic_code_generated;
  }
  callbacks->MonitorWait = monitorWait;
  callbacks->MonitorWaited = monitorWaited;
  callbacks->MonitorContendedEnter = monitorContendedEnter;
  callbacks->MonitorContendedEntered = monitorContendedEntered;
  callbacks->ObjectFree = object_free_handler;
  callbacks->VMObjectAlloc = vm_object_alloc_handler;
  if ((ourCapabilities & CAPABILITY_HEAP_SAMPLING) != 0)
    callbacks->SampledObjectAlloc = HeapSampling::sampledObjectAlloc;
}

void wireEventsAndEnvironments() {
  ourJVMTI_SnapshotTemp_Classes = createTaggableJVMTIEnv(false);
  ourJVMTI_ClassInstanceStats = createTaggableJVMTIEnv(false);
  ourJVMTI_MonitorProfiling = createTaggableJVMTIEnv(false);
  ourJVMTI_Exceptions_class2classNameStrID = createTaggableJVMTIEnv(false);
  ourJVMTI_ClassUnload_class2classNameStrID = createObjectFreeEnv(object_free_handler_JVMTI_ClassUnload);
  ourJVMTI_PersistentObjectIDs = createObjectFreeEnv(object_free_handler_JVMTI_PersistentObjectIDs);
  ourJVMTI_AllocatorMethod = createTaggableJVMTIEnv(false);
  ourJVMTI_ThreadGroupNames = createTaggableJVMTIEnv(false);

  MainCallbacks callbacks;
  std::memset(&callbacks, 0, sizeof(callbacks));
  fillMainCallbacks(&callbacks.events);
  bool virtualThreads = (ourCapabilities & CAPABILITY_VIRTUAL_THREADS) != 0;
  if (virtualThreads) {
    callbacks.virtualThreadEnd = virtualThreadEnd;
    check_JVMTI_error_impl(ourJVMTI->SetEventCallbacks(&callbacks.events, static_cast<jint>(sizeof(callbacks))),
                           SOURCE, __LINE__);
  } else {
    setEventCallbacks(ourJVMTI, &callbacks.events);
  }

  bool attach = (ourCapabilities & CAPABILITY_ATTACH_MODE) != 0;
  if (!attach) {
    enable(JVMTI_EVENT_VM_INIT);
    enable(JVMTI_EVENT_VM_START);
  }
  enable(JVMTI_EVENT_VM_DEATH);
  enable(JVMTI_EVENT_CLASS_FILE_LOAD_HOOK);
  enable(JVMTI_EVENT_CLASS_LOAD);
  enable(JVMTI_EVENT_CLASS_PREPARE);
  if ((ourCapabilities & CAPABILITY_ASYNC_SAMPLING) != 0) {
    enable(JVMTI_EVENT_COMPILED_METHOD_LOAD);
    enable(JVMTI_EVENT_COMPILED_METHOD_UNLOAD);
    enable(JVMTI_EVENT_DYNAMIC_CODE_GENERATED);
  }
  if ((ourCapabilities & CAPABILITY_NO_EXCEPTION_EVENTS) == 0) {
    enable(JVMTI_EVENT_EXCEPTION);
    enable(JVMTI_EVENT_EXCEPTION_CATCH);
  }
  enable(JVMTI_EVENT_OBJECT_FREE);
  enable(JVMTI_EVENT_THREAD_END);
  enable(JVMTI_EVENT_THREAD_START);
  // Only the end: a virtual thread gets its ThreadInfo at its first record.
  if (virtualThreads) enable(EVENT_VIRTUAL_THREAD_END);
  check_JVMTI_error_impl(ourJVMTI->SetNativeMethodPrefix(ourNativeMethodPrefix.text), SOURCE, __LINE__);
}
