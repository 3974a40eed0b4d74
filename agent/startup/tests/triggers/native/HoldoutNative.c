/* The JNI side of Holdout: holds a byte array in a JNI critical region for
   the given milliseconds (the collectors that wait for such regions wait
   as long), sums its bytes and gives the array back. Nothing in between
   calls JNI; another thread may ask whether the region is held. */
#include <jni.h>
#include <time.h>

static volatile int ourHolding = 0;

JNIEXPORT jboolean JNICALL Java_Holdout_holding(JNIEnv* env, jclass klass) {
  (void)env;
  (void)klass;
  return __atomic_load_n(&ourHolding, __ATOMIC_ACQUIRE) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jlong JNICALL Java_Holdout_holdCritical(JNIEnv* env, jclass klass, jbyteArray array, jint millis) {
  (void)klass;
  jsize length = (*env)->GetArrayLength(env, array);
  jbyte* bytes = (*env)->GetPrimitiveArrayCritical(env, array, NULL);
  if (bytes == NULL) return -1;
  __atomic_store_n(&ourHolding, 1, __ATOMIC_RELEASE);
  struct timespec pause = {millis / 1000, (long)(millis % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0) {
  }
  jlong sum = 0;
  for (jsize i = 0; i < length; i++) sum += bytes[i];
  __atomic_store_n(&ourHolding, 0, __ATOMIC_RELEASE);
  (*env)->ReleasePrimitiveArrayCritical(env, array, bytes, JNI_ABORT);
  return sum;
}
