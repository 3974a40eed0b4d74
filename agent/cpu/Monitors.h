// The JVMTI monitor callbacks of the main environment. Stand-ins until
// monitor profiling is built; their events stay disabled until then.
#pragma once

#include <jni.h>
#include <jvmti.h>

void JNICALL monitorWait(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object, jlong timeout);
void JNICALL monitorWaited(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object, jboolean timedOut);
void JNICALL monitorContendedEnter(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object);
void JNICALL monitorContendedEntered(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object);

#include "foundation/LockHolder.h"

// Monitor profiling state that clearing and the table transfer reach.
class Monitors {
 public:
  // getTimeNs of the current recording's start (0: never) and stop (0: running).
  static long ourMonitorRecordingStartNs;
  static long ourMonitorRecordingStopNs;

  // Switches of the monitor event handlers, read from internal options at
  // every monitor profiling start.
  static bool ourEmptyCallback;
  static bool ourDisableMonitorProfilingBranch;
  static bool ourEnableMonitorEventProbe;
  static bool ourNoStack;

  // Forgets the recorded monitor data and tells readers to drop their copy
  // (table-generation record 4). Under ourLock.
  static void clearMonitorData(const LockHolder& lock);
};
