// The JVM-facing globals of the agent: the JavaVM, the main JVMTI
// environment (its presence means the agent is loaded), the extra
// environments that keep separate sets of object tags, and the VM life
// cycle flags. Plain pointers and flags, constant-initialised, never
// destroyed: JVM threads may read them until the process is gone.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <atomic>

extern JavaVM* ourVM;
extern jvmtiEnv* ourJVMTI;

extern jvmtiEnv* ourJVMTI_ClassesLoadedBeforeAttach;
extern jvmtiEnv* ourJVMTI_SnapshotTemp_Classes;
extern jvmtiEnv* ourJVMTI_ClassInstanceStats;
extern jvmtiEnv* ourJVMTI_MonitorProfiling;
extern jvmtiEnv* ourJVMTI_Exceptions_class2classNameStrID;
extern jvmtiEnv* ourJVMTI_ClassUnload_class2classNameStrID;
extern jvmtiEnv* ourJVMTI_PersistentObjectIDs;
extern jvmtiEnv* ourJVMTI_AllocatorMethod;
extern jvmtiEnv* ourJVMTI_ThreadGroupNames;

// Class com/tessaro/runtime/Core, made by agentInit.
extern jclass ourClassCoreGlobalRef;
extern std::atomic<bool> ourVmInitCalled;
extern std::atomic<bool> ourVmDeathCalled;
// The VM's exit has begun: agent threads request no more safepoints.
extern std::atomic<bool> ourVmExitBegun;
// Once the VM's exit has begun, a concurrent collector's own threads stop
// and a requested collection would wait for them for ever: after that only
// a collector known to run at exit is asked for one.
extern std::atomic<bool> ourCollectsAtExit;
// Object-free events delivered so far, over every tagging environment: the
// exit watches them for the VM's posting.
extern std::atomic<long> ourObjectFreeEvents;
// Object-free handlers running now.
extern std::atomic<int> ourObjectFreeInHandler;

// Ends the process through the C library's exit.
[[noreturn]] void doExit(int status);
