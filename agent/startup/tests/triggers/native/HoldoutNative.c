/* The JNI side of Holdout: holds a byte array in a JNI critical region for
   the given milliseconds (the collectors that wait for such regions wait
   as long), sums its bytes and gives the array back. Nothing in between
   calls JNI. */
#include <jni.h>
#include <time.h>

JNIEXPORT jlong JNICALL Java_Holdout_holdCritical(JNIEnv* env, jclass klass, jbyteArray array, jint millis) {
  (void)klass;
  jsize length = (*env)->GetArrayLength(env, array);
  jbyte* bytes = (*env)->GetPrimitiveArrayCritical(env, array, NULL);
  if (bytes == NULL) return -1;
  struct timespec pause = {millis / 1000, (long)(millis % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0) {
  }
  jlong sum = 0;
  for (jsize i = 0; i < length; i++) sum += bytes[i];
  (*env)->ReleasePrimitiveArrayCritical(env, array, bytes, JNI_ABORT);
  return sum;
}
