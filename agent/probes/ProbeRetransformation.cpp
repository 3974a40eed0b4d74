// The retransformation passes for changed probes, for probe classes and
// the activity-mode change; see Probes.h. The registry is read and changed
// under ourLock, which is released before any Java code (the class tree)
// and before RetransformClasses: the hook takes it again for each class,
// on this thread or on others, and Java code may wait for those threads.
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

// The loaded classes as global references. The pass runs Java code (the
// class tree) and RetransformClasses, whose events may leave this frame's
// local capacity at the JNI default: thousands of local references would
// then draw the checker's warnings on the program's standard output.
class LoadedClasses {
 public:
  explicit LoadedClasses(JNIEnv* jni) : myJni(jni) {}
  ~LoadedClasses() {
    for (int i = 0; i < selected.length; i++) myJni->DeleteGlobalRef(selected.items[i]);
    if (loaded == nullptr) return;
    for (jint i = 0; i < count; i++) {
      if (loaded[i] != nullptr) myJni->DeleteGlobalRef(loaded[i]);
    }
    try {
      deallocate(loaded);
    } catch (const KPXRuntimeException&) {
      // Reported by deallocate; nothing may leave a destructor.
    }
  }
  LoadedClasses(const LoadedClasses&) = delete;
  LoadedClasses& operator=(const LoadedClasses&) = delete;

  // A class whose global reference could not be made stays null.
  void fetch() {
    jclass* classes = nullptr;
    LocalRefFrame frame(myJni);
    check_JVMTI_error_impl(ourJVMTI->GetLoadedClasses(&count, &classes), SOURCE, __LINE__);
    loaded = classes;
    frame.hold(classes, count);
    for (jint i = 0; i < count; i++) {
      jclass local = loaded[i];
      loaded[i] = static_cast<jclass>(myJni->NewGlobalRef(local));
      frame.drop(i);
    }
  }
  // Moves loaded class i to the selected ones.
  void select(jint i) {
    selected.push(loaded[i]);
    loaded[i] = nullptr;
  }

  jclass* loaded = nullptr;
  jint count = 0;
  XVector<jclass, 10> selected;

 private:
  JNIEnv* myJni;
};

// Which loaded classes a pass looks at, and for which probes.
struct PassScope {
  XS reason;
  bool onAttach;
  // Every registered probe takes part, not only those added or removed.
  bool everyProbe;
};

bool takesPart(const ProbeDescriptor* descriptor, bool everyProbe) {
  if (descriptor->cpuTracingSupport || descriptor->methodPatterns.length == 0) return false;
  return everyProbe ? descriptor->status != PROBE_STATUS_REMOVED : descriptor->status != PROBE_STATUS_APPLIED;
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
      if (classes[i] == nullptr) continue;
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

// What the pass needs of a descriptor taking part, copied under ourLock:
// once the lock is released an unregistration may delete the descriptor.
struct Participant {
  XS logName;
  XVectorSafe<XS> instanceOfClasses;
};

// A pattern that may select a class: at once, or when the class tree says
// the class is an instance of one of the participant's classes.
struct Candidate {
  jint classIndex;
  int participant;
  bool asksInstanceOf;
};

// Everything of one pass that was decided under ourLock.
class Selection {
 public:
  Selection() = default;
  ~Selection() {
    for (int i = 0; i < participants.length; i++) delete participants.items[i];
  }
  Selection(const Selection&) = delete;
  Selection& operator=(const Selection&) = delete;

  XVector<Participant*, 10> participants;
  // Grouped by class in array order; within a class in the order the
  // registry tries them, ending at the first one that needs no question.
  XVector<Candidate, 10> candidates;
  bool asksInstanceOf = false;
};

// The caller holds ourLock. Notes the patterns that may select the class
// `name` (loaded class `classIndex`); `participantOf` maps registry index
// to participant index (-1: does not take part).
void addCandidates(const XS& name, jint classIndex, const XVector<int, 10>& participantOf, Selection* selection) {
  for (int d = 0; d < Probes::ourProbeDescriptors.length; d++) {
    int participant = participantOf.items[d];
    if (participant < 0) continue;
    const ProbeDescriptor* descriptor = Probes::ourProbeDescriptors.items[d];
    for (int p = 0; p < descriptor->methodPatterns.length; p++) {
      if (descriptor->excludePatterns.get(p)) continue;
      const XS& classPattern = descriptor->classPatterns[p];
      if (!Probes::isProbeApplicable(name, classPattern)) continue;
      bool asks = descriptor->instanceOfClasses.length > 0 && classPattern.indexOf("*") >= 0;
      XVector<Candidate, 10>& candidates = selection->candidates;
      // The same question again would get the same answer.
      bool repeated = asks && candidates.length > 0 && candidates.items[candidates.length - 1].classIndex == classIndex &&
                      candidates.items[candidates.length - 1].participant == participant;
      if (!repeated) candidates.push(Candidate{classIndex, participant, asks});
      if (!asks) return;
      selection->asksInstanceOf = true;
    }
  }
}

// The caller holds ourLock.
void copyParticipants(bool everyProbe, XVector<int, 10>* participantOf, Selection* selection) {
  for (int d = 0; d < Probes::ourProbeDescriptors.length; d++) {
    const ProbeDescriptor* descriptor = Probes::ourProbeDescriptors.items[d];
    if (!takesPart(descriptor, everyProbe)) {
      participantOf->push(-1);
      continue;
    }
    participantOf->push(selection->participants.length);
    Participant* participant = new Participant();
    selection->participants.push(participant);
    participant->logName = ProbeCreationResult::getProbeClassSignatureForLog(descriptor->className);
    for (int i = 0; i < descriptor->instanceOfClasses.length; i++) {
      participant->instanceOfClasses.push(descriptor->instanceOfClasses.items[i]);
    }
  }
}

bool anyInstanceOf(ClassTree* tree, jclass klass, const XVectorSafe<XS>& names) {
  for (int i = 0; i < names.length; i++) {
    if (tree->isInstanceOf(klass, names.items[i])) return true;
  }
  return false;
}

void replaceSlashes(XS& text) {
  for (int i = 0; i < text.length; i++) {
    if (text.text[i] == '/') text.text[i] = '.';
  }
}

XS joinedLogMessage(const XS& head, XVectorSafe<XS>& lines) {
  XS message = withSortedLines(head, lines);
  replaceSlashes(message);
  return message;
}

// The registry brought up to date by one pass: added probes count as
// applied and removed ones leave the list at once, so that the hook treats
// them so. Removed ones are deleted only once the pass has asked the class
// tree; a failure before that (the update never completed) puts both back
// for the next pass.
class RegistryUpdate {
 public:
  RegistryUpdate() = default;
  ~RegistryUpdate() {
    if (myApplied.length == 0 && myRemoved.length == 0) return;
    try {
      LockHolder lock(&ourLock, PROBES_LOCK_PLACE("ProbeRetransformation"));
      undo();
    } catch (...) {
      // Reported by the logger; nothing may leave a destructor.
    }
  }
  RegistryUpdate(const RegistryUpdate&) = delete;
  RegistryUpdate& operator=(const RegistryUpdate&) = delete;

  // The caller holds ourLock.
  void apply() {
    XVector<ProbeDescriptor*, 10>& descriptors = Probes::ourProbeDescriptors;
    for (int i = 0; i < descriptors.length;) {
      ProbeDescriptor* descriptor = descriptors.items[i];
      if (descriptor->status == PROBE_STATUS_REMOVED) {
        descriptors.removeRange(i, i + 1);
        myRemoved.push(descriptor);
        continue;
      }
      if (descriptor->status == PROBE_STATUS_ADDED) {
        descriptor->status = PROBE_STATUS_APPLIED;
        myApplied.push(descriptor);
      }
      i++;
    }
  }

  // The caller holds ourLock: deletes the removed probes.
  void complete() {
    for (int i = 0; i < myRemoved.length; i++) delete myRemoved.items[i];
    myRemoved.clear();
    myApplied.clear();
  }

 private:
  // The caller holds ourLock. A descriptor applied here may have been
  // unregistered since: only one still listed as applied goes back, and at
  // worst a later pass retransforms its classes once more.
  void undo() {
    XVector<ProbeDescriptor*, 10>& descriptors = Probes::ourProbeDescriptors;
    for (int i = 0; i < descriptors.length; i++) {
      ProbeDescriptor* descriptor = descriptors.items[i];
      for (int k = 0; k < myApplied.length && descriptor->status == PROBE_STATUS_APPLIED; k++) {
        if (myApplied.items[k] == descriptor) descriptor->status = PROBE_STATUS_ADDED;
      }
    }
    for (int i = 0; i < myRemoved.length; i++) descriptors.push(myRemoved.items[i]);
    myRemoved.clear();
    myApplied.clear();
  }

  XVector<ProbeDescriptor*, 10> myApplied;
  XVector<ProbeDescriptor*, 10> myRemoved;
};

// Read and used under ourLock: the first profiling start after an attach
// disposes of the environment under it.
void setBeforeAttachTags(const XVector<jclass, 10>& classes, jlong tag) {
  LockHolder lock(&ourLock, PROBES_LOCK_PLACE("ProbeRetransformation"));
  jvmtiEnv* beforeAttach = ourJVMTI_ClassesLoadedBeforeAttach;
  if (beforeAttach == nullptr) return;
  for (int i = 0; i < classes.length; i++) beforeAttach->SetTag(classes.items[i], tag);
}

}  // namespace

namespace {

// The JVM refused some of the selected classes: each one refused for a
// fault of its own is named with the probe that selected it.
class LeftOutClasses : public RetransformFailures {
 public:
  LeftOutClasses(const XVectorSafe<XS>& names, const XVectorSafe<XS>& probes, const PassScope& scope)
      : myNames(names), myProbes(probes), myScope(scope) {}

  void leftOut(int from, int count, jvmtiError error) override {
    XS line;
    if (count == 1 && isClassRetransformFailure(error)) {
      line = XS("Probe ") + myProbes.items[from] + " is not applied to " + myNames.items[from] +
             ": the JVM refused to retransform that class (" + getJvmtiErrorName(ourJVMTI, error) + ")";
    } else {
      line = XS("Class retransform failed: ") + myScope.reason + " " + (myScope.onAttach ? "1" : "0") + " " +
             "error=" + getJvmtiErrorName(ourJVMTI, error);
    }
    Logger::message(line);
    failure = failure.length == 0 ? line : failure + "\n" + line;
  }

  XS failure;

 private:
  const XVectorSafe<XS>& myNames;
  const XVectorSafe<XS>& myProbes;
  const PassScope& myScope;
};

XS retransformForProbes(JNIEnv* env, const PassScope& scope) {
  LoadedClasses classes(env);
  classes.fetch();

  // The classes that can be retransformed at all, with their names. An
  // interface counts only with a default or static method: the rest of
  // interfaces give the hook nothing to instrument.
  XVector<jint, 10> eligible;
  XVectorSafe<XS> names;
  for (jint i = 0; i < classes.count; i++) {
    jclass klass = classes.loaded[i];
    if (klass == nullptr) continue;
    jboolean modifiable = JNI_FALSE;
    check_JVMTI_error_impl(ourJVMTI->IsModifiableClass(klass, &modifiable), SOURCE, __LINE__);
    if (!modifiable) continue;
    XS name = getClassNameJvmti(klass, nullptr);
    if (name.length > 0 && name.text[name.length - 1] == ']') continue;
    jboolean isInterface = JNI_FALSE;
    check_JVMTI_error_impl(ourJVMTI->IsInterface(klass, &isInterface), SOURCE, __LINE__);
    if (isInterface && !interfaceHasCodeToInstrument(klass)) continue;
    eligible.push(i);
    names.push(name);
  }

  // The registry is read and brought up to date in one hold of ourLock;
  // the Java questions wait until it is released.
  Selection selection;
  RegistryUpdate update;
  {
    LockHolder lock(&ourLock, PROBES_LOCK_PLACE("ProbeRetransformation"));
    XVector<int, 10> participantOf;
    copyParticipants(scope.everyProbe, &participantOf, &selection);
    if (selection.participants.length > 0) {
      for (int e = 0; e < eligible.length; e++) addCandidates(names.items[e], eligible.items[e], participantOf, &selection);
    }
    update.apply();
  }

  XVectorSafe<XS> lines;
  // Parallel to the selected classes.
  XVectorSafe<XS> selectedNames;
  XVectorSafe<XS> selectedProbes;
  // On attach the classes no probe takes wait for a profiling start (tag
  // 1); otherwise a class retransformed here needs no second pass (tag 0).
  XVector<jclass, 10> retagged;
  {
    ClassTree* tree = nullptr;
    if (selection.asksInstanceOf) tree = new ClassTree(env, classes.loaded, classes.count);
    struct TreeOwner {
      ClassTree*& tree;
      ~TreeOwner() { delete tree; }
    } treeOwner{tree};

    int next = 0;
    const XVector<Candidate, 10>& candidates = selection.candidates;
    for (int e = 0; e < eligible.length; e++) {
      jint index = eligible.items[e];
      const Participant* chosen = nullptr;
      for (; next < candidates.length && candidates.items[next].classIndex == index; next++) {
        const Candidate& candidate = candidates.items[next];
        if (chosen != nullptr) continue;
        const Participant* participant = selection.participants.items[candidate.participant];
        if (!candidate.asksInstanceOf || anyInstanceOf(tree, classes.loaded[index], participant->instanceOfClasses)) {
          chosen = participant;
        }
      }
      const XS& name = names.items[e];
      if (chosen == nullptr) {
        if (scope.onAttach) retagged.push(classes.loaded[index]);
        continue;
      }
      XS probe = chosen->logName;
      replaceSlashes(probe);
      if (shouldNeverRetransform(name, probe)) continue;
      if (!scope.onAttach) retagged.push(classes.loaded[index]);
      classes.select(index);
      selectedNames.push(name);
      selectedProbes.push(probe);
      lines.push(name + " <<< " + chosen->logName);
    }
  }
  {
    LockHolder lock(&ourLock, PROBES_LOCK_PLACE("ProbeRetransformation"));
    update.complete();
  }
  setBeforeAttachTags(retagged, scope.onAttach ? 1 : 0);

  Logger::message(joinedLogMessage(
      XS("Classes to retransform: ") + XS(classes.selected.length) + " (" + scope.reason + ")", lines));
  if (classes.selected.length == 0) return XS();

  LeftOutClasses leftOut(selectedNames, selectedProbes, scope);
  retransformLeavingOutFailures(env, classes.selected.items, 0, classes.selected.length, &leftOut);
  if (leftOut.failure.length == 0) Logger::message("Class retransform completed (2)");
  return leftOut.failure;
}

}  // namespace

XStringImpl<char> Probes::retransformClassesForChangedProbes(JNIEnv* env, const XStringImpl<char>& reason,
                                                             bool onAttach) {
  return retransformForProbes(env, PassScope{reason, onAttach, false});
}

XStringImpl<char> Probes::retransformClassesAtStart(JNIEnv* env) {
  {
    LockHolder lock(&ourLock, PROBES_LOCK_PLACE("ProbeRetransformation"));
    bool any = false;
    for (int d = 0; d < ourProbeDescriptors.length && !any; d++) any = takesPart(ourProbeDescriptors.items[d], true);
    if (!any) return XS();
  }
  return retransformForProbes(env, PassScope{"probes at start", false, true});
}

namespace {

void appendProbeClassNames(const XVector<ProbeDescriptor*, 10>& descriptors, XVectorSafe<XS>* names) {
  for (int i = 0; i < descriptors.length; i++) {
    XS name = descriptors.items[i]->className;
    replaceSlashes(name);
    names->push(name);
  }
}

// The caller holds ourLock. Compares addresses only: a deleted
// descriptor is never read.
bool isLiveDescriptor(const ProbeDescriptor* descriptor) {
  for (int t = 0; t < Probes::ourTopProbes.length; t++) {
    const XVector<ProbeDescriptor*, 10>& list = Probes::ourTopProbes.items[t]->descriptors;
    for (int k = 0; k < list.length; k++) {
      if (list.items[k] == descriptor) return true;
    }
  }
  return false;
}

XS retransformProbeClasses(JNIEnv* env, const XVectorSafe<XS>& probeNames) {
  LoadedClasses classes(env);
  classes.fetch();
  Logger::message(XS("retransformProbes: loaded classes: ") + XS(classes.count) +
                  " probeClassNames: " + XS(probeNames.length));
  XVectorSafe<XS> lines;
  for (jint i = 0; i < classes.count; i++) {
    if (classes.loaded[i] == nullptr) continue;
    XS name = getClassNameJvmti(classes.loaded[i], nullptr);
    bool kept = false;
    for (int k = 0; k < probeNames.length && !kept; k++) kept = name == probeNames.items[k];
    if (!kept) continue;
    classes.select(i);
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
  {
    // The caller collected the descriptors under ourLock and released it:
    // only those a top probe still lists are alive to be read.
    LockHolder lock(&ourLock, PROBES_LOCK_PLACE("ProbeRetransformation"));
    XVector<ProbeDescriptor*, 10> live;
    for (int i = 0; i < descriptors->length; i++) {
      if (isLiveDescriptor(descriptors->items[i])) live.push(descriptors->items[i]);
    }
    appendProbeClassNames(live, &probeNames);
  }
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
      // isProbeOn reads the mode without the lock.
      __atomic_store_n(&probe->activityMode, modes->items[position], __ATOMIC_RELAXED);
      appendProbeClassNames(probe->descriptors, &probeNames);
    }
  }
  if (probeNames.length > 0) return retransformProbeClasses(env, probeNames);
  XS message("Changing probe activity modes: nothing has changed: ");
  for (int k = 0; k < names->length; k++) message = message + "\n  " + names->items[k];
  Logger::message(message);
  return XS();
}
