/* The JNI side of Failures: a native method that calls back a Java method
   and, when the callback throws, keeps the exception (mode 0, answering
   -1), passes it on (1) or clears it and throws the same object again (2). */
#include <jni.h>

JNIEXPORT jint JNICALL Java_Failures_visit(JNIEnv* env, jclass klass, jint mode, jint value) {
  jmethodID visited = (*env)->GetStaticMethodID(env, klass, "visited", "(II)I");
  if (visited == NULL) return -2;
  jint result = (*env)->CallStaticIntMethod(env, klass, visited, mode, value);
  jthrowable thrown = (*env)->ExceptionOccurred(env);
  if (thrown == NULL) return result;
  if (mode == 0) {
    (*env)->ExceptionClear(env);
    return -1;
  }
  if (mode == 2) {
    (*env)->ExceptionClear(env);
    (*env)->Throw(env, thrown);
  }
  return 0;
}
