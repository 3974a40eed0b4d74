#include "memory/HiddenHolders.h"

#include <jvmti.h>

#include "foundation/JniUtils.h"
#include "startup/AgentGlobals.h"
#include "startup/JvmtiUtils.h"

namespace {

// The class step's tags in ourJVMTI_SnapshotTemp_Classes: the class of
// classes, every other class object. Instances are marked for a moment
// with a third.
const jlong CLASS_OF_CLASSES_TAG = 1;
const jlong CLASS_TAG = 2;
const jlong HOLDER_TAG = 3;

// Thread: the JVM's own threads are instances of it that no walk from the
// roots meets. MethodHandle: with all its subclasses.
const char* const INSTANCE_HOLDERS[] = {"java/lang/Thread", "java/lang/invoke/MethodHandle"};

jvmtiIterationControl JNICALL markHolder(jlong, jlong, jlong* tag, void*) {
  *tag = HOLDER_TAG;
  return JVMTI_ITERATION_CONTINUE;
}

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

HiddenHolders::HiddenHolders(JNIEnv* env) : myEnv(env) {
  jvmtiEnv* temp = ourJVMTI_SnapshotTemp_Classes;
  if (temp == nullptr || env == nullptr) return;

  for (const char* name : INSTANCE_HOLDERS) {
    jclass holderClass = findClass(env, name);
    if (holderClass == nullptr) continue;
    temp->IterateOverInstancesOfClass(holderClass, JVMTI_HEAP_OBJECT_EITHER, markHolder, nullptr);
    env->DeleteLocalRef(holderClass);
  }
  {
    JvmtiArray<jobject> instances;
    if (temp->GetObjectsWithTags(1, &HOLDER_TAG, &instances.count, &instances.items, nullptr) ==
        JVMTI_ERROR_NONE) {
      LocalRefFrame frame(env);
      frame.hold(instances.items, instances.count);
      for (jint i = 0; i < instances.count; i++) {
        // The temporary environment keeps only the class step's tags.
        temp->SetTag(instances.items[i], 0);
        hold(instances.items[i]);
      }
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

HiddenHolders::~HiddenHolders() {
  for (int i = 0; i < myHeld.length; i++) myEnv->DeleteGlobalRef(myHeld.items[i]);
}

void HiddenHolders::hold(jobject object) {
  jobject global = myEnv->NewGlobalRef(object);
  if (global != nullptr) myHeld.push(global);
}
