// The table transfer to the front end: under ourLock the pending counters
// are applied, every thread's events played and the changed records written
// into a buffer that spills into a private file; the bytes go to the socket
// after the lock is released. A transfer that fails sends nothing.
#include "cpu/CountingSupport.h"
#include "cpu/CpuProfilingState.h"
#include "cpu/JavaSampling.h"
#include "cpu/ThreadInfo.h"
#include "cpu/Tracing.h"
#include "db/DB.h"
#include "foundation/FileBackedSocketWriter.h"
#include "foundation/Guard.h"
#include "foundation/JniUtils.h"
#include "foundation/Logger.h"
#include "foundation/XLock.h"
#include "memory/InstanceCounting.h"
#include "memory/TableWriting.h"
#include "startup/CallbackNatives.h"

namespace {

// With the cpu_profiling table asked for, the time of traced methods still
// running goes into the written rows.
const int FLAG_CLOSE_OPEN_FRAMES = 0x20;
const int FLAG_APPLY_CALL_COUNTS = 0x20000;
const int FLAG_APPLY_OBJECT_COUNTS = 0x80000;

// The reader's stamps by table id; a shorter or missing array reads as 0.
void copyStamps(JNIEnv* env, jintArray array, int* stamps) {
  for (int i = 0; i < TABLE_COUNT; i++) stamps[i] = 0;
  if (array == nullptr) return;
  jsize length = env->GetArrayLength(array);
  if (length > TABLE_COUNT) length = TABLE_COUNT;
  if (length > 0) env->GetIntArrayRegion(array, 0, length, reinterpret_cast<jint*>(stamps));
  assertJniImpl(env, "CoreNatives", __LINE__);
}

void writeTablesImpl(JNIEnv* env, int socket, int flags, jintArray stampArray) {
  // The heap is walked before the lock is taken.
  InstanceCounting counting(env, flags);
  int stamps[TABLE_COUNT];
  copyStamps(env, stampArray, stamps);
  FileBackedSocketWriter writer(socket);
  try {
    LockHolder lock(&ourLock, "CoreNatives:990");
    CpuTracingPseudoLockScope pseudoLock;
    if (ourDB == nullptr) Logger::error("db is NULL", "CoreNatives", __LINE__);
    if ((flags & FLAG_APPLY_CALL_COUNTS) != 0) {
      CountingSupportBase::applyCountsToDBTableImpl(lock, ourDB->callCountTable, CallCounting::ourCounterBlocks);
    }
    if ((flags & FLAG_APPLY_OBJECT_COUNTS) != 0) {
      CountingSupportBase::applyCountsToDBTableImpl(lock, ourDB->allocObjectCountTable,
                                                    AllocObjectCounting::ourCounterBlocks);
    }
    // The live threads' time up to now, as a snapshot has it.
    creditLiveThreads(lock, env);
    bool closeOpenFrames = (flags & FLAG_CLOSE_OPEN_FRAMES) != 0;
    for (int i = 0; i < ourAllThreadInfos.capacity; i++) {
      if (ourAllThreadInfos.states[i] != xhash::FULL) continue;
      ourAllThreadInfos.values[i]->playEvents(lock);
      if (closeOpenFrames) resetStackTrace(ourAllThreadInfos.values[i], false);
    }
    Progress progress;
    writeTables(lock, env, &counting, ourDB, writer, flags, 0, 0, &progress, stamps, false);
    if (closeOpenFrames) {
      for (int i = 0; i < ourAllThreadInfos.capacity; i++) {
        if (ourAllThreadInfos.states[i] == xhash::FULL) restoreStackTrace(ourAllThreadInfos.values[i], false);
      }
    }
    writer.writeInt(-1);
    ourDB->currentStamp++;
  } catch (...) {
    // A stream without its end would be read as a whole transfer.
    writer.errorText = "transfer abandoned";
    writer.sendToSocket();
    throw;
  }
  if (!writer.sendToSocket()) Logger::error("table transfer failed", "CoreNatives", __LINE__);
}

}  // namespace

extern "C" JNIEXPORT void JNICALL Java_com_tessaro_runtime_Callback_writeTables(JNIEnv* env, jclass, jint socket,
                                                                                jint flags, jintArray stamps) {
  guardNative(env, "CoreNatives", 1042, [&] {
    if (ourDB == nullptr) {
      throwException(env, "must run with the profiler agent");
      return;
    }
    writeTablesImpl(env, socket, flags, stamps);
  });
}
