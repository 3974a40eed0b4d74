#include "memory/HiddenHolders.h"

#include <jvmti.h>

#include "foundation/JniUtils.h"
#include "startup/AgentGlobals.h"
#include "startup/JvmtiUtils.h"

namespace {

// The class step's tags in ourJVMTI_SnapshotTemp_Classes: the class of
// classes, every other class object.
const jlong CLASS_OF_CLASSES_TAG = 1;
const jlong CLASS_TAG = 2;

// Thread: the JVM's own threads are instances of it that no walk from the
// roots meets. MethodHandle: with all its subclasses. String[]: the
// launcher's array of main's arguments, which only a local reference of its
// native frame below main holds once main's compiled code is past their
// last use; an agent loaded at the JVM's start makes compiled code keep
// such locals, one that attached cannot.
const char* const INSTANCE_HOLDERS[] = {"java/lang/Thread", "java/lang/invoke/MethodHandle",
                                        "[Ljava/lang/String;"};

// The instance fields of java.lang.Class that hold objects.
void referenceFieldsOfClasses(jclass classClass, XVector<jfieldID, 10>* out) {
  JvmtiArray<jfieldID> fields;
  if (ourJVMTI->GetClassFields(classClass, &fields.count, &fields.items) != JVMTI_ERROR_NONE) return;
  for (jint i = 0; i < fields.count; i++) {
    jint modifiers = 0;
    char* name = nullptr;
    char* signature = nullptr;
    if (ourJVMTI->GetFieldModifiers(classClass, fields.items[i], &modifiers) != JVMTI_ERROR_NONE ||
        ourJVMTI->GetFieldName(classClass, fields.items[i], &name, &signature, nullptr) != JVMTI_ERROR_NONE) {
      continue;
    }
    bool reference = signature != nullptr && (signature[0] == 'L' || signature[0] == '[');
    if ((modifiers & 0x0008) == 0 && reference) out->push(fields.items[i]);
    releaseJvmtiArray(name);
    releaseJvmtiArray(signature);
  }
}

}  // namespace

HolderClasses::HolderClasses(JNIEnv* env, bool wanted) : myEnv(env) {
  if (!wanted) return;
  for (const char* name : INSTANCE_HOLDERS) {
    jclass holderClass = findClass(env, name);
    if (holderClass != nullptr) myRoots.push(holderClass);
  }
}

HolderClasses::~HolderClasses() {
  for (int i = 0; i < myRoots.length; i++) myEnv->DeleteLocalRef(myRoots.items[i]);
}

bool HolderClasses::includes(jclass cls) const {
  for (int i = 0; i < myRoots.length; i++) {
    if (myEnv->IsAssignableFrom(cls, myRoots.items[i])) return true;
  }
  return false;
}

HiddenHolders::HiddenHolders(JNIEnv* env) : myEnv(env) {
  jvmtiEnv* temp = ourJVMTI_SnapshotTemp_Classes;
  if (temp == nullptr || env == nullptr) return;

  // The marks stay until the capture ends: one that waits for this one's
  // lock after its own count finds its marks still there.
  jvmtiEnv* stats = ourJVMTI_ClassInstanceStats;
  if (stats != nullptr) {
    JvmtiArray<jobject> instances;
    if (stats->GetObjectsWithTags(1, &HIDDEN_HOLDER_MARK, &instances.count, &instances.items, nullptr) ==
        JVMTI_ERROR_NONE) {
      LocalRefFrame frame(env);
      frame.hold(instances.items, instances.count);
      for (jint i = 0; i < instances.count; i++) hold(instances.items[i]);
    }
  }

  jclass classClass = findClass(env, "java/lang/Class");
  if (classClass == nullptr) return;
  XVector<jfieldID, 10> fields;
  referenceFieldsOfClasses(classClass, &fields);
  env->DeleteLocalRef(classClass);
  JvmtiArray<jobject> classes;
  jlong classTags[] = {CLASS_OF_CLASSES_TAG, CLASS_TAG};
  if (temp->GetObjectsWithTags(2, classTags, &classes.count, &classes.items, nullptr) != JVMTI_ERROR_NONE) return;
  LocalRefFrame frame(env);
  frame.hold(classes.items, classes.count);
  for (jint c = 0; c < classes.count; c++) {
    hold(classes.items[c]);
    for (int f = 0; f < fields.length; f++) {
      jobject value = env->GetObjectField(classes.items[c], fields.items[f]);
      if (value == nullptr) continue;
      hold(value);
      env->DeleteLocalRef(value);
    }
  }
}

void clearHiddenHolderMarks(JNIEnv* env) {
  jvmtiEnv* stats = ourJVMTI_ClassInstanceStats;
  if (stats == nullptr || env == nullptr) return;
  JvmtiArray<jobject> marked;
  if (stats->GetObjectsWithTags(1, &HIDDEN_HOLDER_MARK, &marked.count, &marked.items, nullptr) !=
      JVMTI_ERROR_NONE) {
    return;
  }
  LocalRefFrame frame(env);
  frame.hold(marked.items, marked.count);
  for (jint i = 0; i < marked.count; i++) stats->SetTag(marked.items[i], 0);
}

HiddenHolders::~HiddenHolders() {
  for (int i = 0; i < myHeld.length; i++) myEnv->DeleteGlobalRef(myHeld.items[i]);
}

void HiddenHolders::hold(jobject object) {
  jobject global = myEnv->NewGlobalRef(object);
  if (global != nullptr) myHeld.push(global);
}
