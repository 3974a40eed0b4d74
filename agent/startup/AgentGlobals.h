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

// Class com/tessaro/runtime/Core, made by agentInit.
extern jclass ourClassCoreGlobalRef;
extern std::atomic<bool> ourVmInitCalled;
extern std::atomic<bool> ourVmDeathCalled;
// The VM's exit has begun: agent threads request no more safepoints.
extern std::atomic<bool> ourVmExitBegun;
// Object-free events delivered so far, over every tagging environment: the
// exit waits for the VM's posting of them to pause.
extern std::atomic<long> ourObjectFreeEvents;
// Object-free handlers running now.
extern std::atomic<int> ourObjectFreeInHandler;
// Kernel id of the thread that delivered object-free events before the exit
// began (the VM's posting thread); 0 before the first.
extern std::atomic<int> ourObjectFreePoster;
// Which tagging environments have delivered object-free events, by bit.
enum : unsigned { OBJECT_FREE_MAIN = 1, OBJECT_FREE_CLASS_UNLOAD = 2, OBJECT_FREE_PERSISTENT_IDS = 4 };
extern std::atomic<unsigned> ourObjectFreeEnvironments;

// Ends the process through the C library's exit.
[[noreturn]] void doExit(int status);
