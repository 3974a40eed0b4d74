/* The JNI side of Ending: a native thread that runs on its own before it
   attaches itself to the JVM under the given name, works in Java, and
   detaches. */
#include <jni.h>
#include <pthread.h>
#include <stdio.h>
#include <time.h>

struct Job {
  JavaVM* vm;
  jclass klass;
  jlong ms;
  jint failed;
  char name[64];
};

static long long threadCpuNs(void) {
  struct timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

/* Native work before the attach: no profiler of Java threads may count it. */
static void spinNatively(jlong ms) {
  volatile unsigned long x = 1;
  long long end = threadCpuNs() + ms * 1000000LL;
  while (threadCpuNs() < end) {
    for (int i = 0; i < 10000; i++) x = x * 6364136223846793005UL + 1;
  }
}

static void* attached(void* argument) {
  struct Job* job = (struct Job*)argument;
  spinNatively(job->ms);
  JNIEnv* env = NULL;
  JavaVMAttachArgs args = {JNI_VERSION_1_8, job->name, NULL};
  if ((*job->vm)->AttachCurrentThread(job->vm, (void**)&env, &args) != JNI_OK) return NULL;
  jmethodID work = (*env)->GetStaticMethodID(env, job->klass, "attachedWork", "(J)V");
  if (work != NULL) (*env)->CallStaticVoidMethod(env, job->klass, work, job->ms);
  job->failed = work == NULL || (*env)->ExceptionCheck(env);
  (*env)->ExceptionClear(env);
  (*job->vm)->DetachCurrentThread(job->vm);
  return NULL;
}

JNIEXPORT jboolean JNICALL Java_Ending_runAttached(JNIEnv* env, jclass self, jstring name, jlong ms) {
  struct Job job = {NULL, NULL, ms, 1, ""};
  const char* chars = (*env)->GetStringUTFChars(env, name, NULL);
  if (chars == NULL) return JNI_FALSE;
  snprintf(job.name, sizeof(job.name), "%s", chars);
  (*env)->ReleaseStringUTFChars(env, name, chars);
  if ((*env)->GetJavaVM(env, &job.vm) != JNI_OK) return JNI_FALSE;
  job.klass = (*env)->NewGlobalRef(env, self);
  pthread_t thread;
  if (pthread_create(&thread, NULL, attached, &job) == 0) pthread_join(thread, NULL);
  (*env)->DeleteGlobalRef(env, job.klass);
  return job.failed == 0 ? JNI_TRUE : JNI_FALSE;
}
