// The retransformation pass for changed probes; see Probes.h. The
// instance-of restriction of probes whose class patterns hold '*' needs the
// runtime's class tree, which is not in the runtime archive yet: such a
// pattern selects its classes as one without the restriction would
// (a needless retransformation, never a missed one).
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

// The first descriptor taking part that selects the class, or null.
const ProbeDescriptor* selectingDescriptor(const XS& name) {
  for (int d = 0; d < Probes::ourProbeDescriptors.length; d++) {
    const ProbeDescriptor* descriptor = Probes::ourProbeDescriptors.items[d];
    if (!takesPart(descriptor)) continue;
    for (int p = 0; p < descriptor->methodPatterns.length; p++) {
      if (descriptor->excludePatterns.get(p)) continue;
      if (Probes::isProbeApplicable(name, descriptor->classPatterns[p])) return descriptor;
    }
  }
  return nullptr;
}

void updateRegistry() {
  LockHolder lock(&ourLock, PROBES_LOCK_PLACE("ProbeRetransformation"));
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
  jvmtiEnv* beforeAttach = ourJVMTI_ClassesLoadedBeforeAttach;
  XVectorSafe<XS> lines;
  for (jint i = 0; i < classes.count; i++) {
    jclass klass = classes.loaded[i];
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
    const ProbeDescriptor* descriptor = selectingDescriptor(name);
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

  if (lines.length > 1) lines.sort();
  XS message = XS("Classes to retransform: ") + XS(classes.selected.length) + " (" + reason + ")";
  for (int i = 0; i < lines.length; i++) message = message + "\n  " + lines[i];
  for (int i = 0; i < message.length; i++) {
    if (message.text[i] == '/') message.text[i] = '.';
  }
  Logger::message(message);

  updateRegistry();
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
