// JVMTI entry points of the agent. The load sequence is not wired yet.
#include <jni.h>

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM*, char*, void*) { return 0; }
