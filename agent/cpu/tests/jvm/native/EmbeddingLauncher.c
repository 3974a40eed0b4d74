/* A program that embeds the JVM, taking java's own command line so the
   test harness can start it in java's place:
     EmbeddingLauncher <home>/bin/java [JVM options...] -cp PATH MAIN [args...]
   It loads <home>/lib/server/libjvm.so, makes the JVM off the primordial
   thread, gives MAIN the native
     static native int runAttached(String name, int threads, int rounds)
   and runs MAIN.main(args). runAttached starts native threads that each,
   round after round, attach to the JVM as "NAME-t", call MAIN.attachedWork(),
   and detach; it returns the number of rounds whose call failed. The exit
   status is 0 after a main that returned, 1 after one that threw, 2 when
   the JVM could not be made. */
#include <dlfcn.h>
#include <jni.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef jint (*CreateJavaVM)(JavaVM**, void**, void*);

static JavaVM* theVm;
static jclass theMain;

struct Attached {
  char name[64];
  int rounds;
  int failed;
};

static void* attachAndDetach(void* argument) {
  struct Attached* job = (struct Attached*)argument;
  for (int r = 0; r < job->rounds; r++) {
    JNIEnv* env = NULL;
    JavaVMAttachArgs args = {JNI_VERSION_1_8, job->name, NULL};
    if ((*theVm)->AttachCurrentThread(theVm, (void**)&env, &args) != JNI_OK) {
      job->failed++;
      continue;
    }
    jmethodID work = (*env)->GetStaticMethodID(env, theMain, "attachedWork", "()V");
    if (work != NULL) (*env)->CallStaticVoidMethod(env, theMain, work);
    if (work == NULL || (*env)->ExceptionCheck(env)) {
      (*env)->ExceptionDescribe(env);
      job->failed++;
    }
    (*theVm)->DetachCurrentThread(theVm);
  }
  return NULL;
}

static jint JNICALL runAttached(JNIEnv* env, jclass self, jstring name, jint threads, jint rounds) {
  (void)self;
  const char* prefix = (*env)->GetStringUTFChars(env, name, NULL);
  if (prefix == NULL) return -1;
  struct Attached* jobs = calloc((size_t)threads, sizeof(struct Attached));
  pthread_t* ids = calloc((size_t)threads, sizeof(pthread_t));
  int started = 0;
  for (int i = 0; jobs != NULL && ids != NULL && i < threads; i++) {
    snprintf(jobs[i].name, sizeof(jobs[i].name), "%s-%d", prefix, i);
    jobs[i].rounds = rounds;
    if (pthread_create(&ids[i], NULL, attachAndDetach, &jobs[i]) != 0) break;
    started++;
  }
  (*env)->ReleaseStringUTFChars(env, name, prefix);
  int failed = (threads - started) * rounds;
  for (int i = 0; i < started; i++) {
    pthread_join(ids[i], NULL);
    failed += jobs[i].failed;
  }
  free(jobs);
  free(ids);
  return failed;
}

struct Launch {
  int argc;
  char** argv;
  int status;
};

static void* launch(void* argument) {
  struct Launch* launch = (struct Launch*)argument;
  char** argv = launch->argv;
  launch->status = 2;
  char library[4096];
  const char* java = argv[1];
  const char* bin = strstr(java, "/bin/java");
  if (bin == NULL) return NULL;
  snprintf(library, sizeof(library), "%.*s/lib/server/libjvm.so", (int)(bin - java), java);
  void* libjvm = dlopen(library, RTLD_NOW | RTLD_GLOBAL);
  if (libjvm == NULL) {
    fprintf(stderr, "cannot load %s: %s\n", library, dlerror());
    return NULL;
  }
  CreateJavaVM create = (CreateJavaVM)dlsym(libjvm, "JNI_CreateJavaVM");
  JavaVMOption* options = calloc((size_t)launch->argc, sizeof(JavaVMOption));
  static char classPath[8192];
  int count = 0, at = 2;
  for (; at < launch->argc && strcmp(argv[at], "-cp") != 0; at++) options[count++].optionString = argv[at];
  if (create == NULL || options == NULL || at + 2 > launch->argc) return NULL;
  snprintf(classPath, sizeof(classPath), "-Djava.class.path=%s", argv[at + 1]);
  options[count++].optionString = classPath;
  char* mainName = argv[at + 2];
  at += 3;

  JavaVMInitArgs args = {JNI_VERSION_1_8, count, options, JNI_FALSE};
  JNIEnv* env = NULL;
  if (create(&theVm, (void**)&env, &args) != JNI_OK) {
    fprintf(stderr, "cannot make the JVM\n");
    return NULL;
  }
  theMain = (*env)->FindClass(env, mainName);
  if (theMain != NULL) theMain = (*env)->NewGlobalRef(env, theMain);
  JNINativeMethod natives[] = {{"runAttached", "(Ljava/lang/String;II)I", (void*)runAttached}};
  jmethodID main = theMain == NULL ? NULL : (*env)->GetStaticMethodID(env, theMain, "main", "([Ljava/lang/String;)V");
  if (main == NULL || (*env)->RegisterNatives(env, theMain, natives, 1) != 0) {
    (*env)->ExceptionDescribe(env);
    return NULL;
  }
  jobjectArray mainArgs =
      (*env)->NewObjectArray(env, launch->argc - at, (*env)->FindClass(env, "java/lang/String"), NULL);
  for (int i = at; mainArgs != NULL && i < launch->argc; i++) {
    (*env)->SetObjectArrayElement(env, mainArgs, i - at, (*env)->NewStringUTF(env, argv[i]));
  }
  (*env)->CallStaticVoidMethod(env, theMain, main, mainArgs);
  launch->status = 0;
  if ((*env)->ExceptionCheck(env)) {
    (*env)->ExceptionDescribe(env);
    launch->status = 1;
  }
  (*theVm)->DetachCurrentThread(theVm);
  (*theVm)->DestroyJavaVM(theVm);
  free(options);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <home>/bin/java [JVM options...] -cp PATH MAIN [args...]\n", argv[0]);
    return 2;
  }
  struct Launch job = {argc, argv, 2};
  pthread_t thread;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 8 << 20);
  if (pthread_create(&thread, &attributes, launch, &job) != 0) return 2;
  pthread_join(thread, NULL);
  fflush(stdout);
  return job.status;
}
