// Stand-ins of the monitor callbacks.
#include "cpu/Monitors.h"

#include "foundation/Guard.h"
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
