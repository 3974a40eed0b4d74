// Probe classes a loading class's loader can see; see ProbeLoaderVisibility.h.
#include "classfile/ProbeLoaderVisibility.h"

#include "classfile/SignatureUtil.h"
#include "foundation/Logger.h"
#include "probes/ProbeDescriptor.h"
#include "startup/JvmtiUtils.h"

namespace {

typedef XStringImpl<char> XS;

// java.lang.ClassLoader's parent link and the system loader it keeps; found
// once. Touched only under ourLock.
struct LoaderFields {
  bool looked = false;
  bool usable = false;
  jclass classLoader = nullptr;
  jfieldID parent = nullptr;
  jfieldID systemLoader = nullptr;
};

LoaderFields ourFields;

// The probes and loaders already told about (a weak reference each, so the
// note never keeps a loader alive).
XVectorSafe<XS> ourToldProbes;
XVector<jweak, 10> ourToldLoaders;
// The same for the bootstrap loader, which has no object.
XVectorSafe<XS> ourToldBootProbes;

bool clearedException(JNIEnv* jni) {
  if (!jni->ExceptionCheck()) return false;
  jni->ExceptionClear();
  return true;
}

bool lookUpFields(JNIEnv* jni) {
  if (ourFields.looked) return ourFields.usable;
  ourFields.looked = true;
  jclass local = jni->FindClass("java/lang/ClassLoader");
  if (clearedException(jni) || local == nullptr) return false;
  ourFields.classLoader = static_cast<jclass>(jni->NewGlobalRef(local));
  jni->DeleteLocalRef(local);
  ourFields.parent = jni->GetFieldID(ourFields.classLoader, "parent", "Ljava/lang/ClassLoader;");
  if (clearedException(jni)) ourFields.parent = nullptr;
  ourFields.systemLoader = jni->GetStaticFieldID(ourFields.classLoader, "scl", "Ljava/lang/ClassLoader;");
  if (clearedException(jni)) ourFields.systemLoader = nullptr;
  ourFields.usable = ourFields.classLoader != nullptr && ourFields.parent != nullptr && ourFields.systemLoader != nullptr;
  if (!ourFields.usable) {
    Logger::message("warning: the class loaders' parent links cannot be read: probes are applied whatever the loader");
  }
  return ourFields.usable;
}

// 1 when loader is the system class loader or delegates to it through its
// parents, 0 when it does not, -1 when that cannot be told.
int delegatesToSystemLoader(JNIEnv* jni, jobject loader) {
  if (!lookUpFields(jni)) return -1;
  if (loader == nullptr) return 0;
  jobject system = jni->GetStaticObjectField(ourFields.classLoader, ourFields.systemLoader);
  if (clearedException(jni)) return -1;
  // Not set up yet: only the JDK's own loaders define classes so early.
  if (system == nullptr) return 0;
  int found = 0;
  jobject current = jni->NewLocalRef(loader);
  while (current != nullptr && found == 0) {
    if (jni->IsSameObject(current, system)) {
      found = 1;
      break;
    }
    jobject parent = jni->GetObjectField(current, ourFields.parent);
    jni->DeleteLocalRef(current);
    current = parent;
  }
  if (current != nullptr) jni->DeleteLocalRef(current);
  jni->DeleteLocalRef(system);
  return found;
}

bool alreadyTold(JNIEnv* jni, const XS& probe, jobject loader) {
  if (loader == nullptr) {
    for (int i = 0; i < ourToldBootProbes.length; i++) {
      if (ourToldBootProbes.items[i] == probe) return true;
    }
    return false;
  }
  for (int i = 0; i < ourToldLoaders.length; i++) {
    if (ourToldProbes.items[i] == probe && jni->IsSameObject(ourToldLoaders.items[i], loader)) return true;
  }
  return false;
}

// Forgets the notes of loaders that are gone, then notes this one.
void rememberTold(JNIEnv* jni, const XS& probe, jobject loader) {
  if (loader == nullptr) {
    ourToldBootProbes.push(probe);
    return;
  }
  for (int i = ourToldLoaders.length - 1; i >= 0; i--) {
    if (!jni->IsSameObject(ourToldLoaders.items[i], nullptr)) continue;
    jni->DeleteWeakGlobalRef(ourToldLoaders.items[i]);
    ourToldLoaders.removeRange(i, i + 1);
    ourToldProbes.removeRange(i, i + 1);
  }
  jweak weak = jni->NewWeakGlobalRef(loader);
  if (clearedException(jni) || weak == nullptr) return;
  ourToldLoaders.push(weak);
  ourToldProbes.push(probe);
}

XS loaderName(JNIEnv* jni, jobject loader) {
  if (loader == nullptr) return XS("the bootstrap loader");
  jclass type = jni->GetObjectClass(loader);
  XS name = getClassNameJvmti(type, "a class loader");
  jni->DeleteLocalRef(type);
  return name;
}

}  // namespace

bool isProbeHomeLoader(const ProbeDescriptor* probe, const LoadingClassLoader* loading) {
  if (loading == nullptr || loading->jni == nullptr) return false;
  if (probe->classHome == PROBE_CLASS_HOME_BOOT) return loading->loader == nullptr;
  if (probe->classHome != PROBE_CLASS_HOME_SYSTEM || loading->loader == nullptr) return false;
  JNIEnv* jni = loading->jni;
  if (jni->ExceptionCheck() || !lookUpFields(jni)) return false;
  jobject system = jni->GetStaticObjectField(ourFields.classLoader, ourFields.systemLoader);
  if (clearedException(jni) || system == nullptr) return false;
  bool same = jni->IsSameObject(system, loading->loader);
  jni->DeleteLocalRef(system);
  return same;
}

bool isProbeVisibleToLoader(const ProbeDescriptor* probe, const LoadingClassLoader* loading,
                            const XStringImpl<char>& loadingClass) {
  if (probe->classHome != PROBE_CLASS_HOME_SYSTEM || loading == nullptr || loading->jni == nullptr) return true;
  JNIEnv* jni = loading->jni;
  // A pending exception belongs to the JVM's own work: the chain is not read.
  if (jni->ExceptionCheck()) return true;
  int sees = delegatesToSystemLoader(jni, loading->loader);
  if (sees != 0) return true;
  XS probeName = dottedClassName(probe->className);
  if (alreadyTold(jni, probeName, loading->loader)) return false;
  rememberTold(jni, probeName, loading->loader);
  Logger::message(XS("Probe ") + probeName + " is not applied to " + loadingClass +
                  " or other classes of its loader " + loaderName(jni, loading->loader) +
                  ": that loader cannot see the probe class, which the system class loader holds; "
                  "a probe on probebootclasspath= reaches classes of every loader");
  return false;
}
