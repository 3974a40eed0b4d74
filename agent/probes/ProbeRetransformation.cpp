// The retransformation passes for changed probes, for probe classes and
// the activity-mode change; see Probes.h. The registry is read and changed
// under ourLock, which is released before RetransformClasses: the hook
// takes it again for each class, on this thread or on others.
#include <jvmti.h>

#include "classfile/Retransformation.h"
#include "foundation/JniUtils.h"
#include "foundation/LockHolder.h"
#include "foundation/Logger.h"
#include "foundation/XLock.h"
#include "probes/Probes.h"
#include "probes/RegistryLock.h"
#include "startup/AgentGlobals.h"
#include "startup/JvmtiUtils.h"

#include <cstring>

namespace {

typedef XStringImpl<char> XS;

const char* const SOURCE = "ProbeRetransformation";

class LoadedClasses {
 public:
  explicit LoadedClasses(JNIEnv* jni) : myJni(jni) {}
  ~LoadedClasses() {
    for (int i = 0; i < selected.length; i++) myJni->DeleteLocalRef(selected.items[i]);
    if (loaded == nullptr) return;
    try {
      deallocate(loaded);
    } catch (const KPXRuntimeException&) {
      // Reported by deallocate; nothing may leave a destructor.
    }
  }
  LoadedClasses(const LoadedClasses&) = delete;
  LoadedClasses& operator=(const LoadedClasses&) = delete;

  jclass* loaded = nullptr;
  jint count = 0;
  XVector<jclass, 10> selected;

 private:
  JNIEnv* myJni;
};

bool takesPart(const ProbeDescriptor* descriptor) {
  return descriptor->status != PROBE_STATUS_APPLIED && !descriptor->cpuTracingSupport &&
         descriptor->methodPatterns.length > 0;
}

// The runtime's Java class tree over all loaded classes: answers whether a
// class is an instance of a named class or interface.
class ClassTree {
 public:
  ClassTree(JNIEnv* jni, const jclass* classes, jint count) : myJni(jni) {
    jclass treeClass = findClass(jni, "com/tessaro/runtime/ClassTree");
    if (treeClass == nullptr) Logger::error("assertion failed: value is NULL", SOURCE, __LINE__);
    jmethodID constructor = jni->GetMethodID(treeClass, "<init>", "()V");
    assertJniImpl(jni, SOURCE, __LINE__);
    jmethodID addClass = jni->GetMethodID(treeClass, "addClass", "(Ljava/lang/Class;)V");
    assertJniImpl(jni, SOURCE, __LINE__);
    myIsInstanceOf = jni->GetMethodID(treeClass, "isInstanceOf", "(Ljava/lang/Class;Ljava/lang/String;)Z");
    assertJniImpl(jni, SOURCE, __LINE__);
    if (constructor == nullptr || addClass == nullptr || myIsInstanceOf == nullptr) {
      jni->DeleteLocalRef(treeClass);
      Logger::error("assertion failed: value is NULL", SOURCE, __LINE__);
    }
    myTree = jni->NewObject(treeClass, constructor);
    assertJniImpl(jni, SOURCE, __LINE__);
    jni->DeleteLocalRef(treeClass);
    if (myTree == nullptr) Logger::error("assertion failed: value is NULL", SOURCE, __LINE__);
    for (jint i = 0; i < count; i++) {
      jni->CallVoidMethod(myTree, addClass, classes[i]);
      assertJniImpl(jni, SOURCE, __LINE__);
    }
  }
  ~ClassTree() {
    if (myTree != nullptr) myJni->DeleteLocalRef(myTree);
  }
  ClassTree(const ClassTree&) = delete;
  ClassTree& operator=(const ClassTree&) = delete;

  bool isInstanceOf(jclass klass, const XS& name) {
    jstring javaName = newJavaString(myJni, name);
    jboolean answer = myJni->CallBooleanMethod(myTree, myIsInstanceOf, klass, javaName);
    assertJniImpl(myJni, SOURCE, __LINE__);
    myJni->DeleteLocalRef(javaName);
    return answer == JNI_TRUE;
  }

 private:
  JNIEnv* myJni;
  jobject myTree = nullptr;
  jmethodID myIsInstanceOf = nullptr;
};

bool anyInstanceOf(ClassTree* tree, jclass klass, const XVectorSafe<XS>& names) {
  for (int i = 0; i < names.length; i++) {
    if (tree->isInstanceOf(klass, names.items[i])) return true;
  }
  return false;
}

// The first descriptor taking part that selects the class, or null; the
// caller holds ourLock.
const ProbeDescriptor* selectingDescriptor(const XS& name, jclass klass, ClassTree* tree) {
  for (int d = 0; d < Probes::ourProbeDescriptors.length; d++) {
    const ProbeDescriptor* descriptor = Probes::ourProbeDescriptors.items[d];
    if (!takesPart(descriptor)) continue;
    for (int p = 0; p < descriptor->methodPatterns.length; p++) {
      if (descriptor->excludePatterns.get(p)) continue;
      const XS& classPattern = descriptor->classPatterns[p];
      if (!Probes::isProbeApplicable(name, classPattern)) continue;
      if (descriptor->instanceOfClasses.length == 0 || classPattern.indexOf("*") < 0 || tree == nullptr) {
        return descriptor;
      }
      if (anyInstanceOf(tree, klass, descriptor->instanceOfClasses)) return descriptor;
    }
  }
  return nullptr;
}

bool anyProbeRegistered() {
  LockHolder lock(&ourLock, PROBES_LOCK_PLACE("ProbeRetransformation"));
  return Probes::ourProbeDescriptors.length > 0;
}

void replaceSlashes(XS& text) {
  for (int i = 0; i < text.length; i++) {
    if (text.text[i] == '/') text.text[i] = '.';
  }
}

XS joinedLogMessage(XS head, XVectorSafe<XS>& lines) {
  if (lines.length > 1) lines.sort();
  for (int i = 0; i < lines.length; i++) head = head + "\n  " + lines[i];
  replaceSlashes(head);
  return head;
}

// The caller holds ourLock.
void updateRegistry() {
  XVector<ProbeDescriptor*, 10>& descriptors = Probes::ourProbeDescriptors;
  for (int i = 0; i < descriptors.length;) {
    ProbeDescriptor* descriptor = descriptors.items[i];
    if (descriptor->status == PROBE_STATUS_REMOVED) {
      descriptors.removeRange(i, i + 1);
      delete descriptor;
      continue;
    }
    if (descriptor->status == PROBE_STATUS_ADDED) descriptor->status = PROBE_STATUS_APPLIED;
    i++;
  }
}

}  // namespace

XStringImpl<char> Probes::retransformClassesForChangedProbes(JNIEnv* env, const XStringImpl<char>& reason,
                                                             bool onAttach) {
  LoadedClasses classes(env);
  check_JVMTI_error_impl(ourJVMTI->GetLoadedClasses(&classes.count, &classes.loaded), SOURCE, __LINE__);
  // Every loaded class came as a local reference of this frame.
  env->EnsureLocalCapacity(classes.count + 16);
  jvmtiEnv* beforeAttach = ourJVMTI_ClassesLoadedBeforeAttach;
  // Built outside ourLock: it runs Java code.
  ClassTree* tree = nullptr;
  if (anyProbeRegistered()) tree = new ClassTree(env, classes.loaded, classes.count);
  struct TreeOwner {
    ClassTree*& tree;
    ~TreeOwner() { delete tree; }
  } treeOwner{tree};

  XVectorSafe<XS> lines;
  {
    LockHolder lock(&ourLock, PROBES_LOCK_PLACE("ProbeRetransformation"));
    for (jint i = 0; i < classes.count; i++) {
      jclass klass = classes.loaded[i];
      classes.loaded[i] = nullptr;
      jboolean modifiable = JNI_FALSE;
      jboolean isInterface = JNI_FALSE;
      check_JVMTI_error_impl(ourJVMTI->IsModifiableClass(klass, &modifiable), SOURCE, __LINE__);
      check_JVMTI_error_impl(ourJVMTI->IsInterface(klass, &isInterface), SOURCE, __LINE__);
      XS name;
      if (modifiable && !isInterface) name = getClassNameJvmti(klass, nullptr);
      if (!modifiable || isInterface || (name.length > 0 && name.text[name.length - 1] == ']')) {
        env->DeleteLocalRef(klass);
        continue;
      }
      const ProbeDescriptor* descriptor = selectingDescriptor(name, klass, tree);
      if (descriptor == nullptr) {
        if (beforeAttach != nullptr && onAttach) beforeAttach->SetTag(klass, 1);
        env->DeleteLocalRef(klass);
        continue;
      }
      if (shouldNeverRetransform(name)) {
        env->DeleteLocalRef(klass);
        continue;
      }
      if (beforeAttach != nullptr && !onAttach) beforeAttach->SetTag(klass, 0);
      classes.selected.push(klass);
      lines.push(name + " <<< " + ProbeCreationResult::getProbeClassSignatureForLog(descriptor->className));
    }
    updateRegistry();
  }
  delete tree;
  tree = nullptr;

  Logger::message(joinedLogMessage(XS("Classes to retransform: ") + XS(classes.selected.length) + " (" + reason + ")",
                                   lines));
  if (classes.selected.length == 0) return XS();

  jvmtiError error = ourJVMTI->RetransformClasses(classes.selected.length, classes.selected.items);
  if (error == JVMTI_ERROR_NONE) {
    Logger::message("Class retransform completed (2)");
    return XS();
  }
  XS failure = XS("Class retransform failed: ") + reason + " " + (onAttach ? "1" : "0") + " " + "error=" +
               getJvmtiErrorName(ourJVMTI, error);
  Logger::message(failure);
  cleanupAfterRetransformClassesFailure(env);
  return failure;
}

namespace {

void appendProbeClassNames(const XVector<ProbeDescriptor*, 10>& descriptors, XVectorSafe<XS>* names) {
  for (int i = 0; i < descriptors.length; i++) {
    XS name = descriptors.items[i]->className;
    replaceSlashes(name);
    names->push(name);
  }
}

XS retransformProbeClasses(JNIEnv* env, const XVectorSafe<XS>& probeNames) {
  LoadedClasses classes(env);
  check_JVMTI_error_impl(ourJVMTI->GetLoadedClasses(&classes.count, &classes.loaded), SOURCE, __LINE__);
  // Every loaded class came as a local reference of this frame.
  env->EnsureLocalCapacity(classes.count + 16);
  Logger::message(XS("retransformProbes: loaded classes: ") + XS(classes.count) +
                  " probeClassNames: " + XS(probeNames.length));
  XVectorSafe<XS> lines;
  for (jint i = 0; i < classes.count; i++) {
    jclass klass = classes.loaded[i];
    classes.loaded[i] = nullptr;
    XS name = getClassNameJvmti(klass, nullptr);
    bool kept = false;
    for (int k = 0; k < probeNames.length && !kept; k++) kept = name == probeNames.items[k];
    if (!kept) {
      env->DeleteLocalRef(klass);
      continue;
    }
    classes.selected.push(klass);
    lines.push(ProbeCreationResult::getProbeClassSignatureForLog(name));
  }
  Logger::message(joinedLogMessage(XS("Probe classes to retransform: ") + XS(classes.selected.length), lines));
  if (classes.selected.length == 0) return XS();

  jvmtiError error = ourJVMTI->RetransformClasses(classes.selected.length, classes.selected.items);
  if (error == JVMTI_ERROR_NONE) {
    Logger::message("Probe classes retransform completed");
    return XS();
  }
  XS failure = XS("Probe classes retransform failed: ") + getJvmtiErrorName(ourJVMTI, error);
  Logger::message(failure);
  cleanupAfterRetransformClassesFailure(env);
  return failure;
}

}  // namespace

XStringImpl<char> Probes::retransformProbes(JNIEnv* env, const XVector<ProbeDescriptor*, 10>* descriptors) {
  if (descriptors == nullptr) Logger::error("assertion failed: value is NULL", SOURCE, __LINE__);
  XVectorSafe<XS> probeNames;
  appendProbeClassNames(*descriptors, &probeNames);
  return retransformProbeClasses(env, probeNames);
}

XStringImpl<char> Probes::changeProbeActivityModes(JNIEnv* env, const XVectorSafe<XStringImpl<char> >* names,
                                                   const XVector<PROBE_ACTIVITY_MODE, 10>* modes) {
  if (names == nullptr || modes == nullptr) Logger::error("assertion failed: value is NULL", SOURCE, __LINE__);
  if (names->length != modes->length) Logger::error("assertion failed", SOURCE, __LINE__);
  if (names->length == 0) return XS();
  // Names, not descriptors: an unregistration on another thread may delete
  // a descriptor once ourLock is released.
  XVectorSafe<XS> probeNames;
  {
    LockHolder lock(&ourLock, PROBES_LOCK_PLACE("ProbeRetransformation"));
    for (int t = 0; t < ourTopProbes.length; t++) {
      TopProbe* probe = ourTopProbes.items[t];
      int position = -1;
      for (int k = 0; k < names->length && position < 0; k++) {
        if (names->items[k] == probe->name) position = k;
      }
      if (position < 0 || modes->items[position] == probe->activityMode) continue;
      probe->activityMode = modes->items[position];
      appendProbeClassNames(probe->descriptors, &probeNames);
    }
  }
  if (probeNames.length > 0) return retransformProbeClasses(env, probeNames);
  XS message("Changing probe activity modes: nothing has changed: ");
  for (int k = 0; k < names->length; k++) message = message + "\n  " + names->items[k];
  Logger::message(message);
  return XS();
}
