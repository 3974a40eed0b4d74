// The runtime natives of the probe registry: registration by name and by
// class bytes, unregistration, activity modes, the probe class path and the
// trigger template. Each runs in the entry guard; failed internal checks
// reach Java as the assertion exception.
#include <jni.h>

#include <cstring>

#include "foundation/Guard.h"
#include "foundation/JniUtils.h"
#include "foundation/LockHolder.h"
#include "foundation/Logger.h"
#include "probes/ProbeCreationResult.h"
#include "probes/Probes.h"
#include "probes/RegistryLock.h"
#include "probes/TemplateClass.h"
#include "startup/AgentGlobals.h"
#include "startup/CallbackNatives.h"

namespace {

typedef XStringImpl<char> XS;

const char* const SOURCE = "CoreNatives";

jstring nullWhenEmpty(JNIEnv* env, const XS& text) { return text.length == 0 ? jstring() : newJavaString(env, text); }

bool isSupportedMode(jint mode) { return mode >= 0 && mode <= 2; }

XS unsupportedMode(jint mode) { return XS("unsupported probeActivityMode: ") + XS(static_cast<int>(mode)); }

XS replaceAll(const XS& text, const char* what, const char* with) {
  XS out;
  XS pattern(what);
  int from = 0;
  for (;;) {
    int at = -1;
    for (int i = from; i + pattern.length <= text.length; i++) {
      if (memcmp(text.text + i, pattern.text, pattern.length) == 0) {
        at = i;
        break;
      }
    }
    if (at < 0) break;
    out = out + text.substring(from, at) + with;
    from = at + pattern.length;
  }
  return out + text.substring(from, text.length);
}

struct DefinedClass {
  XS name;
  XVector<unsigned char, 10> bytes;
};

jstring registerByName(JNIEnv* env, jobjectArray classNames) {
  XVectorSafe<XS> names;
  if (classNames != nullptr) fillStringVectorFromJArray(env, classNames, &names);
  if (names.length == 0) return nullptr;
  ProbeCreationResult result;
  Probes::createProbeDescriptors(&names, static_cast<PROBE_STATUS>(1), &result);
  Probes::checkProbeLinks(env, result.descriptors, 0, &result);
  if (result.isOK()) Probes::addProbes(&result);
  if (result.isOK()) {
    result.logRegisteredProbeClasses();
    return nullWhenEmpty(env, Probes::retransformClassesForChangedProbes(env, "registerByName", false));
  }
  XS errors = result.getAllErrors();
  Logger::message(errors);
  return newJavaString(env, errors);
}

// Defines the kept classes in the bootstrap loader, stopping at the first
// failure, which goes into the result.
void defineClasses(JNIEnv* env, const XVector<DefinedClass*, 10>& kept, ProbeCreationResult* result) {
  for (int i = 0; i < kept.length; i++) {
    const DefinedClass* defined = kept.items[i];
    jclass klass = env->DefineClass(defined->name.text, nullptr,
                                    reinterpret_cast<const jbyte*>(defined->bytes.items), defined->bytes.length);
    jthrowable thrown = env->ExceptionOccurred();
    if (thrown != nullptr) {
      env->ExceptionClear();
      XS text = getExceptionMessage(env, thrown);
      env->DeleteLocalRef(thrown);
      if (klass != nullptr) env->DeleteLocalRef(klass);
      result->addError(defined->name, XS("DefineClass exception: ") + text);
      return;
    }
    if (klass != nullptr) env->DeleteLocalRef(klass);
  }
}

jstring registerByBytecode(JNIEnv* env, jobjectArray classes, bool define, bool skipRetransform) {
  if (classes == nullptr) Logger::error("assertion failed: value is NULL", SOURCE, __LINE__);
  ProbeCreationResult result;
  XVector<DefinedClass*, 10> kept;
  struct KeptOwner {
    XVector<DefinedClass*, 10>& kept;
    ~KeptOwner() {
      for (int i = 0; i < kept.length; i++) delete kept.items[i];
    }
  } keptOwner{kept};

  int groupStart = 0;
  jint count = env->GetArrayLength(classes);
  for (jint i = 0; i < count; i++) {
    jbyteArray element = static_cast<jbyteArray>(env->GetObjectArrayElement(classes, i));
    assertJniImpl(env, SOURCE, __LINE__);
    if (element == nullptr) {
      if (result.isOK() && result.descriptors.length == groupStart) {
        result.addError(XS("no probes found in classes: ") + result.getScannedClasses());
      }
      result.logMissingInnerClassesWarning();
      result.scannedClasses.clear();
      result.innerClassNames.clear();
      groupStart = result.descriptors.length;
      continue;
    }
    XVector<unsigned char, 10> bytes;
    fillVectorFromJArray(env, &bytes, element);
    env->DeleteLocalRef(element);
    XS className;
    int before = result.descriptors.length;
    Probes::createProbeDescriptor(&bytes, static_cast<PROBE_STATUS>(1), &result, &className);
    // Defined here in the bootstrap loader; the caller's own loader is not known.
    for (int d = before; d < result.descriptors.length; d++) {
      result.descriptors.items[d]->classHome = define ? PROBE_CLASS_HOME_BOOT : PROBE_CLASS_HOME_UNKNOWN;
    }
    if (define && result.isOK()) {
      DefinedClass* defined = new DefinedClass();
      kept.push(defined);
      defined->name = className;
      for (int b = 0; b < bytes.length; b++) defined->bytes.push(bytes.items[b]);
    }
  }
  Probes::checkProbeLinks(env, result.descriptors, 0, &result);
  if (result.isOK()) Probes::addProbes(&result);
  if (define && result.isOK()) defineClasses(env, kept, &result);
  if (result.isOK()) {
    result.logRegisteredProbeClasses();
    if (skipRetransform) return nullptr;
    return nullWhenEmpty(env, Probes::retransformClassesForChangedProbes(env, "registerByBytecode", false));
  }
  XS errors = result.getAllErrors();
  Logger::message(errors);
  return newJavaString(env, errors);
}

void unregister(JNIEnv* env, jobjectArray classNames) {
  if (classNames == nullptr) return;
  jint count = env->GetArrayLength(classNames);
  if (count == 0) return;
  XVectorSafe<XS> removed;
  bool retransform = false;
  for (jint i = 0; i < count; i++) {
    jstring element = static_cast<jstring>(env->GetObjectArrayElement(classNames, i));
    assertJniImpl(env, SOURCE, __LINE__);
    XS name = createXS(env, element);
    if (element != nullptr) env->DeleteLocalRef(element);
    if (Probes::removeProbes(name, &removed)) retransform = true;
  }
  if (retransform) Probes::retransformClassesForChangedProbes(env, "unregister", false);
  if (removed.length > 1) removed.sort();
  XS message = XS("Unregistered probe classes: ") + XS(removed.length);
  for (int i = 0; i < removed.length; i++) {
    message = message + "\n  Unregistered: " + replaceAll(removed.items[i], "com/tessaro/probes/builtin/", ".");
  }
  for (int i = 0; i < message.length; i++) {
    if (message.text[i] == '/') message.text[i] = '.';
  }
  Logger::message(message);
}

jstring setModes(JNIEnv* env, jobjectArray classNames, jintArray modesArray) {
  XVector<int, 10> modeValues;
  if (modesArray != nullptr) fillVectorFromJArray(env, &modeValues, modesArray);
  if (modeValues.length == 0) return nullptr;
  XVectorSafe<XS> names;
  if (classNames != nullptr) fillStringVectorFromJArray(env, classNames, &names);
  if (names.length != modeValues.length) Logger::error("assertion failed", SOURCE, 1505);
  XVector<PROBE_ACTIVITY_MODE, 10> modes;
  for (int i = 0; i < modeValues.length; i++) {
    if (!isSupportedMode(modeValues.items[i])) {
      throwException(env, unsupportedMode(modeValues.items[i]));
      return nullptr;
    }
    modes.push(static_cast<PROBE_ACTIVITY_MODE>(modeValues.items[i]));
  }
  return nullWhenEmpty(env, Probes::changeProbeActivityModes(env, &names, &modes));
}

// Asked per event from Java: no lock.
jboolean probeOn(JNIEnv* env, jstring className) {
  XS name = createXS(env, className);
  for (int i = 0; i < name.length; i++) {
    if (name.text[i] == '/') name.text[i] = '.';
  }
  bool autoActive = isModeAutoProbesActive();
  const TopProbe* probe = Probes::findTopProbeWithoutLock(name);
  if (probe == nullptr) return JNI_FALSE;
  PROBE_ACTIVITY_MODE mode = activityModeOf(probe);
  return mode == PROBE_ACTIVITY_MODE_ON || (mode == PROBE_ACTIVITY_MODE_AUTO && autoActive) ? JNI_TRUE : JNI_FALSE;
}

}  // namespace

extern "C" JNIEXPORT jstring JNICALL Java_com_tessaro_runtime_Callback_registerProbesByName(JNIEnv* env, jclass,
                                                                                          jobjectArray classNames) {
  return guardNative(env, SOURCE, __LINE__, jstring(), [&] { return registerByName(env, classNames); });
}

extern "C" JNIEXPORT jstring JNICALL Java_com_tessaro_runtime_Callback_registerProbesByBytecode(
    JNIEnv* env, jclass, jobjectArray classes, jboolean define, jboolean skipRetransform) {
  return guardNative(env, SOURCE, __LINE__, jstring(),
                     [&] { return registerByBytecode(env, classes, define == JNI_TRUE, skipRetransform == JNI_TRUE); });
}

extern "C" JNIEXPORT void JNICALL Java_com_tessaro_runtime_Callback_unregisterProbes(JNIEnv* env, jclass,
                                                                                   jobjectArray classNames) {
  guardNative(env, SOURCE, __LINE__, [&] { unregister(env, classNames); });
}

extern "C" JNIEXPORT jstring JNICALL Java_com_tessaro_runtime_Callback_setProbeActivityModes(JNIEnv* env, jclass,
                                                                                           jobjectArray classNames,
                                                                                           jintArray modes) {
  return guardNative(env, SOURCE, __LINE__, jstring(), [&] { return setModes(env, classNames, modes); });
}

extern "C" JNIEXPORT jobjectArray JNICALL Java_com_tessaro_runtime_Callback_getProbes(JNIEnv* env, jclass,
                                                                                    jint mode) {
  return guardNative(env, SOURCE, __LINE__, jobjectArray(), [&] {
    if (!isSupportedMode(mode)) {
      throwException(env, unsupportedMode(mode));
      return jobjectArray();
    }
    XVectorSafe<XS> names;
    Probes::getTopProbeClasses(&names, static_cast<PROBE_ACTIVITY_MODE>(mode));
    return newStringArray(env, &names);
  });
}

extern "C" JNIEXPORT jboolean JNICALL Java_com_tessaro_runtime_Callback_isProbeOn(JNIEnv* env, jclass,
                                                                                jstring className) {
  return guardNative(env, SOURCE, __LINE__, jboolean(JNI_FALSE), [&] { return probeOn(env, className); });
}

extern "C" JNIEXPORT void JNICALL Java_com_tessaro_runtime_Callback_addProbePath(JNIEnv* env, jclass, jstring path) {
  guardNative(env, SOURCE, __LINE__, [&] {
    // A library loaded without the agent has no JVMTI environment.
    if (ourJVMTI == nullptr) {
      throwException(env, "must run with the profiler agent");
      return;
    }
    XS element = createXS(env, path);
    // A failure here is not reported: the probe class path still gets it.
    ourJVMTI->AddToSystemClassLoaderSearch(element.text);
    LockHolder lock(&ourLock, PROBES_LOCK_PLACE("CoreNatives"));
    Probes::appendClassPathElement(element, PROBE_CLASS_HOME_SYSTEM);
  });
}

extern "C" JNIEXPORT jbyteArray JNICALL Java_com_tessaro_runtime_Callback_patchTemplateClass(
    JNIEnv* env, jclass, jobjectArray macroValuePairs) {
  return guardNative(env, SOURCE, __LINE__, jbyteArray(), [&] { return patchTemplateClass(env, macroValuePairs); });
}
