/* The JNI side of hook.N: the native the agent wraps. */
#include <jni.h>

JNIEXPORT jint JNICALL Java_hook_N_twice(JNIEnv* env, jclass klass, jint x) {
  (void)env;
  (void)klass;
  return 2 * x;
}
