/* The JNI side of Rough: a native that throws, and one whose Java callback
   throws through it. */
#include <jni.h>

JNIEXPORT jint JNICALL Java_Rough_nativeThrow(JNIEnv* env, jclass klass, jint value) {
  (void)klass;
  if (value % 2 == 0) {
    jclass failure = (*env)->FindClass(env, "java/lang/IllegalArgumentException");
    if (failure != NULL) (*env)->ThrowNew(env, failure, "even in native");
    return 0;
  }
  return value * 3;
}

JNIEXPORT jint JNICALL Java_Rough_nativeCallBack(JNIEnv* env, jclass klass, jint value) {
  jmethodID callee = (*env)->GetStaticMethodID(env, klass, "callee", "(I)I");
  if (callee == NULL) return -1;
  jint result = (*env)->CallStaticIntMethod(env, klass, callee, value);
  /* The callee's exception stays pending and passes on to the caller. */
  return result + 1;
}
