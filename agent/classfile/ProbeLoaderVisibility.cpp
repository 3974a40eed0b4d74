// Probe classes a loading class's loader can see; see ProbeLoaderVisibility.h.
#include "classfile/ProbeLoaderVisibility.h"

#include "classfile/SignatureUtil.h"
#include "foundation/JniUtils.h"
#include "foundation/Logger.h"
#include "foundation/XStringSet.h"
#include "probes/ProbeDescriptor.h"
#include "startup/JvmtiUtils.h"

namespace {

typedef XStringImpl<char> XS;

// java.lang.ClassLoader's parent link, the system loader it keeps and a
// loader's name; found once. Touched only under ourLock.
struct LoaderFields {
  bool looked = false;
  bool usable = false;
  jclass classLoader = nullptr;
  jfieldID parent = nullptr;
  jfieldID systemLoader = nullptr;
  // Null before Java 9, whose loaders have no name.
  jfieldID name = nullptr;
};

LoaderFields ourFields;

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
  ourFields.name = jni->GetFieldID(ourFields.classLoader, "name", "Ljava/lang/String;");
  if (clearedException(jni)) ourFields.name = nullptr;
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

// The name a loader was given (ClassLoader.getName), empty when none or
// when it cannot be read.
XS nameOf(JNIEnv* jni, jobject loader) {
  if (loader == nullptr || !lookUpFields(jni) || ourFields.name == nullptr) return XS();
  jstring name = static_cast<jstring>(jni->GetObjectField(loader, ourFields.name));
  if (clearedException(jni) || name == nullptr) return XS();
  XS text = createXS(jni, name);
  jni->DeleteLocalRef(name);
  return text;
}

// The loader as a line names it: its name, when it has one, and its class.
XS describeLoader(JNIEnv* jni, jobject loader) {
  if (loader == nullptr) return XS("the bootstrap loader");
  jclass type = jni->GetObjectClass(loader);
  XS className = getClassNameJvmti(type, "a class loader");
  jni->DeleteLocalRef(type);
  XS name = nameOf(jni, loader);
  return name.length > 0 ? XS("\"") + name + "\" (" + className + ")" : className;
}

// The probes and loaders one kind of line was written for: once per probe
// and loader name, and for a loader without a name once per loader (a
// weak reference each, so the note never keeps a loader alive).
class ToldLoaders {
 public:
  // True the first time for this probe and loader; notes them.
  bool firstTime(JNIEnv* jni, const XS& probe, jobject loader) {
    if (loader == nullptr) return myNamed.add(probe + "\n");
    XS name = nameOf(jni, loader);
    if (name.length > 0) return myNamed.add(probe + "\n\"" + name);
    for (int i = 0; i < myLoaders.length; i++) {
      if (myProbes.items[i] == probe && jni->IsSameObject(myLoaders.items[i], loader)) return false;
    }
    // Forgets the loaders that are gone.
    for (int i = myLoaders.length - 1; i >= 0; i--) {
      if (!jni->IsSameObject(myLoaders.items[i], nullptr)) continue;
      jni->DeleteWeakGlobalRef(myLoaders.items[i]);
      myLoaders.removeRange(i, i + 1);
      myProbes.removeRange(i, i + 1);
    }
    jweak weak = jni->NewWeakGlobalRef(loader);
    if (clearedException(jni) || weak == nullptr) return true;
    myLoaders.push(weak);
    myProbes.push(probe);
    return true;
  }

 private:
  // Probe, newline, then a quote and the loader's name (none: the
  // bootstrap loader).
  XStringSet myNamed{16};
  XVectorSafe<XS> myProbes;
  XVector<jweak, 10> myLoaders;
};

ToldLoaders ourToldUnseen;
ToldLoaders ourToldOwnCopies;

// 1 when `loading` is the loader the probe's class was registered for, 0
// when it is another, -1 when that is not known.
int homeLoaderAnswer(const ProbeDescriptor* probe, const LoadingClassLoader* loading) {
  if (loading == nullptr || loading->jni == nullptr) return -1;
  if (probe->classHome == PROBE_CLASS_HOME_BOOT) return loading->loader == nullptr ? 1 : 0;
  if (probe->classHome != PROBE_CLASS_HOME_SYSTEM) return -1;
  if (loading->loader == nullptr) return 0;
  JNIEnv* jni = loading->jni;
  if (jni->ExceptionCheck() || !lookUpFields(jni)) return -1;
  jobject system = jni->GetStaticObjectField(ourFields.classLoader, ourFields.systemLoader);
  if (clearedException(jni) || system == nullptr) return -1;
  bool same = jni->IsSameObject(system, loading->loader);
  jni->DeleteLocalRef(system);
  return same ? 1 : 0;
}

}  // namespace

bool isProbeHomeLoader(const ProbeDescriptor* probe, const LoadingClassLoader* loading) {
  return homeLoaderAnswer(probe, loading) == 1;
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
  if (!ourToldUnseen.firstTime(jni, probeName, loading->loader)) return false;
  Logger::message(XS("Probe ") + probeName + " is not applied to " + loadingClass +
                  " or other classes of its loader " + describeLoader(jni, loading->loader) +
                  ": that loader cannot see the probe class, which the system class loader holds; "
                  "a probe on probebootclasspath= reaches classes of every loader");
  return false;
}

void noteProbeClassOfAnotherLoader(const ProbeDescriptor* probe, const LoadingClassLoader* loading) {
  if (homeLoaderAnswer(probe, loading) != 0) return;
  JNIEnv* jni = loading->jni;
  XS probeName = dottedClassName(probe->className);
  if (!ourToldOwnCopies.firstTime(jni, probeName, loading->loader)) return;
  Logger::message(XS("Probe class ") + probeName + " is defined again by the loader " +
                  describeLoader(jni, loading->loader) +
                  " from a copy of its own: that loader's classes call the copy, which records apart from the "
                  "registered probe, into event tables of its own");
}
