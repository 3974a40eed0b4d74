// Stand-ins of the monitor callbacks.
#include "cpu/Monitors.h"

#include "db/DB.h"
#include "foundation/Guard.h"
#include "foundation/Logger.h"
#include "startup/StandIns.h"

void JNICALL monitorWait(jvmtiEnv*, JNIEnv*, jthread, jobject, jlong) {
  guardCallback("Monitors", __LINE__, [] { noteStandInCall("monitorWait"); });
}
void JNICALL monitorWaited(jvmtiEnv*, JNIEnv*, jthread, jobject, jboolean) {
  guardCallback("Monitors", __LINE__, [] { noteStandInCall("monitorWaited"); });
}
void JNICALL monitorContendedEnter(jvmtiEnv*, JNIEnv*, jthread, jobject) {
  guardCallback("Monitors", __LINE__, [] { noteStandInCall("monitorContendedEnter"); });
}
void JNICALL monitorContendedEntered(jvmtiEnv*, JNIEnv*, jthread, jobject) {
  guardCallback("Monitors", __LINE__, [] { noteStandInCall("monitorContendedEntered"); });
}

long Monitors::ourMonitorRecordingStartNs = 0;
long Monitors::ourMonitorRecordingStopNs = 0;
bool Monitors::ourEmptyCallback = false;
bool Monitors::ourDisableMonitorProfilingBranch = false;
bool Monitors::ourEnableMonitorEventProbe = false;
bool Monitors::ourNoStack = false;

// The least form until monitor profiling keeps maps of its own: the table
// and its index pool go, and the generation record tells readers.
void Monitors::clearMonitorData(const LockHolder&) {
  if (ourDB == nullptr) Logger::error("db is NULL", "Monitors", __LINE__);
  ourDB->monitorTable->clearTable();
  ourDB->tableGenerationTable->setRecordModificationStamp(TABLE_MONITOR, ourDB->currentStamp);
}
