// The JVM-facing globals; see AgentGlobals.h.
#include "startup/AgentGlobals.h"

#include <cstdio>
#include <cstdlib>

JavaVM* ourVM = nullptr;
jvmtiEnv* ourJVMTI = nullptr;

jvmtiEnv* ourJVMTI_ClassesLoadedBeforeAttach = nullptr;
jvmtiEnv* ourJVMTI_SnapshotTemp_Classes = nullptr;
jvmtiEnv* ourJVMTI_ClassInstanceStats = nullptr;
jvmtiEnv* ourJVMTI_MonitorProfiling = nullptr;
jvmtiEnv* ourJVMTI_Exceptions_class2classNameStrID = nullptr;
jvmtiEnv* ourJVMTI_ClassUnload_class2classNameStrID = nullptr;
jvmtiEnv* ourJVMTI_PersistentObjectIDs = nullptr;
jvmtiEnv* ourJVMTI_AllocatorMethod = nullptr;
jvmtiEnv* ourJVMTI_ThreadGroupNames = nullptr;

jclass ourClassCoreGlobalRef = nullptr;
std::atomic<bool> ourVmInitCalled{false};
std::atomic<bool> ourVmDeathCalled{false};
std::atomic<bool> ourCollectsAtExit{false};
std::atomic<bool> ourVmExitBegun{false};
std::atomic<long> ourObjectFreeEvents{0};
std::atomic<int> ourObjectFreeInHandler{0};

void doExit(int status) {
  fflush(stdout);
  fflush(stderr);
  exit(status);
}
