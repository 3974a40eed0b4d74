// The start-up code's view of the profiling database; see
// ProfilingDatabase.h.
#include "startup/ProfilingDatabase.h"

#include <jni.h>

#include "cpu/CodePoints.h"
#include "cpu/CountingSupport.h"
#include "cpu/CpuProfilingState.h"
#include "cpu/Exceptions.h"
#include "cpu/FrameStorage.h"
#include "cpu/JavaSampling.h"
#include "cpu/MonitorOwners.h"
#include "cpu/Monitors.h"
#include "cpu/ThreadInfo.h"
#include "cpu/ThreadRetirement.h"
#include "db/DB.h"
#include "db/EventTable.h"
#include "db/PlayerEventAdding.h"
#include "db/StringPool.h"
#include "db/XMethod.h"
#include "foundation/LockHolder.h"
#include "foundation/Logger.h"
#include "memory/AllocationHooks.h"
#include "memory/Generations.h"
#include "memory/ObjectEnumerator.h"
#include "probes/ClassLoadingProbe.h"
#include "probes/JavaObjectMap.h"
#include "probes/Probes.h"
#include "startup/AgentGlobals.h"

void forgetProfilingDatabase(const LockHolder& lock, JNIEnv* jni) {
  Logger::message("the database of a failed attach is replaced");
  // Table ids, row ids and the ids counted from them.
  ClassLoadingProbe::forgetDatabase(lock);
  Probes::forgetEventTables(lock);
  Monitors::reset();
  PlayerEventAdding::reset();
  EventMap::reset();
  JavaObjectMap::forgetEvents();
  Exceptions::reset();
  CodePointStorage::forgetTableForms();
  CountingSupportBase::forgetCounts(lock);
  Generations::ourCurrentGenerationID = 0;
  // Strings, methods and frames.
  StringPool::reset();
  XMethod::reset();
  XFrameStorage::reset();
  ourAdaptiveTracingMethodTimesNs.clear();
  ourAdaptiveTracingMethodInvocationCounts.clear();
  resetAllocationRecording();
  // Threads, with their rows, frames and objects.
  ourJavaSampling.asyncSampler.forgetThreads(lock);
  MonitorOwners::forgetThreads(lock);
  ThreadInfo::forgetAll(jni);
  resetThreadRetirement();
  if (ourObjectEnumerator != nullptr) ourObjectEnumerator->forgetObjects();
}

void createProfilingDatabase(int telemetryLimit) {
  // Also the database's first contents (pseudo threads, properties) are
  // made under the lock: the natives of a program that runs on see the old
  // database with its ids, or the new one with its own.
  LockHolder lock(&ourLock, "ProfilingDatabase:create");
  if (ourDB != nullptr) {
    JNIEnv* jni = nullptr;
    if (ourVM == nullptr || ourVM->GetEnv(reinterpret_cast<void**>(&jni), JNI_VERSION_1_4) != JNI_OK) jni = nullptr;
    // Left allocated: a native in flight may still read it.
    forgetProfilingDatabase(lock, jni);
  }
  DB::createAndInitializeDB(telemetryLimit);
}

bool profilingDatabaseExists() { return ourDB != nullptr; }

long profilingSessionId() { return ourDB->sessionId; }
