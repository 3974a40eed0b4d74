/* The JNI side of LockEpisodes: a sleep in Java called back through a
   native frame (which pins a virtual thread to its carrier), and a monitor
   entered and never left. */
#include <jni.h>

JNIEXPORT void JNICALL Java_LockEpisodes_napThroughNative(JNIEnv* env, jclass klass, jlong ms) {
  jmethodID nap = (*env)->GetStaticMethodID(env, klass, "nap", "(J)V");
  if (nap != NULL) (*env)->CallStaticVoidMethod(env, klass, nap, ms);
}

JNIEXPORT void JNICALL Java_LockEpisodes_enterForGood(JNIEnv* env, jclass klass, jobject lock) {
  (void)klass;
  (*env)->MonitorEnter(env, lock);
}
