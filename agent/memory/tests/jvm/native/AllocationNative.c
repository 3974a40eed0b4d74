/* The JNI side of AllocationRows: objects made through JNI by a Java
   thread, and by a native thread that attaches itself to the JVM. */
#include <jni.h>
#include <pthread.h>

struct Job {
  JavaVM* vm;
  jclass klass;
  jobjectArray into;
  jint failed;
};

static jint fill(JNIEnv* env, jclass klass, jobjectArray into) {
  jmethodID constructor = (*env)->GetMethodID(env, klass, "<init>", "()V");
  if (constructor == NULL) return 1;
  jsize n = (*env)->GetArrayLength(env, into);
  for (jsize i = 0; i < n; i++) {
    jobject made = (*env)->NewObject(env, klass, constructor);
    if (made == NULL) return 1;
    (*env)->SetObjectArrayElement(env, into, i, made);
    (*env)->DeleteLocalRef(env, made);
  }
  return 0;
}

static void* attached(void* argument) {
  struct Job* job = (struct Job*)argument;
  JNIEnv* env = NULL;
  JavaVMAttachArgs args = {JNI_VERSION_1_8, "native-maker", NULL};
  if ((*job->vm)->AttachCurrentThread(job->vm, (void**)&env, &args) != JNI_OK) {
    job->failed = 1;
    return NULL;
  }
  job->failed = fill(env, job->klass, job->into);
  (*job->vm)->DetachCurrentThread(job->vm);
  return NULL;
}

JNIEXPORT jboolean JNICALL Java_AllocationRows_makeThroughJni(JNIEnv* env, jclass self, jclass klass,
                                                             jobjectArray into) {
  (void)self;
  return fill(env, klass, into) == 0 ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_AllocationRows_makeInNativeThread(JNIEnv* env, jclass self, jclass klass,
                                                                 jobjectArray into) {
  (void)self;
  struct Job job = {NULL, NULL, NULL, 1};
  if ((*env)->GetJavaVM(env, &job.vm) != JNI_OK) return JNI_FALSE;
  job.klass = (*env)->NewGlobalRef(env, klass);
  job.into = (*env)->NewGlobalRef(env, into);
  pthread_t thread;
  if (pthread_create(&thread, NULL, attached, &job) == 0) pthread_join(thread, NULL);
  (*env)->DeleteGlobalRef(env, job.klass);
  (*env)->DeleteGlobalRef(env, job.into);
  return job.failed == 0 ? JNI_TRUE : JNI_FALSE;
}
