// Whether a probe class can link where it will be loaded: every class its
// loader must resolve to load and verify it is looked up as a class file,
// on the probe class path first and then as a resource of that loader, so
// nothing of the program is loaded or initialised early; see Probes.h.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "classfile/ClassFile.h"
#include "classfile/SignatureUtil.h"
#include "foundation/DataInput.h"
#include "foundation/KPXRuntimeException.h"
#include "foundation/FileUtils.h"
#include "foundation/JniUtils.h"
#include "foundation/LockHolder.h"
#include "foundation/Logger.h"
#include "foundation/XStringSet.h"
#include "foundation/ZipReader.h"
#include "probes/Probes.h"
#include "probes/RegistryLock.h"
#include "startup/JvmtiUtils.h"

namespace {

typedef XStringImpl<char> XS;

const char* const SOURCE = "ProbeLinks";

// The class files of the probe class path, read once per check: each
// element with the loader it was added to.
class ProbeClassFiles {
 public:
  ProbeClassFiles() : myClasses(64) {
    LockHolder lock(&ourLock, PROBES_LOCK_PLACE("ProbeLinks"));
    for (int e = 0; e < Probes::ourProbeClassPathElements.length; e++) {
      myElements.push(Probes::ourProbeClassPathElements[e]);
      int home = e < Probes::ourProbeClassPathHomes.length ? Probes::ourProbeClassPathHomes.items[e]
                                                           : static_cast<int>(PROBE_CLASS_HOME_UNKNOWN);
      myHomes.push(home);
    }
  }

  ProbeClassFiles(const ProbeClassFiles&) = delete;
  ProbeClassFiles& operator=(const ProbeClassFiles&) = delete;

  // The class file from the first element that a probe of this home can
  // see and that holds it; false when none does.
  bool read(const XS& internalName, PROBE_CLASS_HOME home, XVector<unsigned char, 10>* bytes) {
    XS file = internalName + ".class";
    for (int e = elementHolding(file, home, 0); e >= 0; e = elementHolding(file, home, e + 1)) {
      if (FileSearch::isDirectory(myElements[e])) {
        readFile(myElements[e] + "/" + file, bytes);
        return true;
      }
      ZipHandle zip = OpenZip(myElements[e]);
      if (zip == nullptr) continue;
      bool found = false;
      int count = GetZipItemCount(zip);
      for (int i = 0; i < count && !found; i++) {
        ZipItem item;
        if (GetZipItem(zip, i, &item) != ZIP_ITEM_OK || !(item.name == file)) continue;
        found = unzipEntryToVector(&zip, static_cast<int>(item.uncompressedSize), item.index, bytes);
      }
      CloseZipU(zip);
      if (found) return true;
    }
    return false;
  }

  // Whether an element that a probe of this home can see holds the class.
  bool holds(const XS& internalName, PROBE_CLASS_HOME home) {
    return elementHolding(internalName + ".class", home, 0) >= 0;
  }

 private:
  // The first element from `from` on that a probe of this home can see and
  // that holds the file; -1 when none does.
  int elementHolding(const XS& file, PROBE_CLASS_HOME home, int from) {
    for (int e = from; e < myElements.length; e++) {
      if (home == PROBE_CLASS_HOME_BOOT && myHomes.items[e] != PROBE_CLASS_HOME_BOOT) continue;
      if (FileSearch::isDirectory(myElements[e])) {
        struct stat info;
        if (stat((myElements[e] + "/" + file).text, &info) == 0) return e;
      } else if (archiveHolds(e, file)) {
        return e;
      }
    }
    return -1;
  }

  bool archiveHolds(int element, const XS& entry) {
    for (int i = 0; i < myListed.length; i++) {
      if (myListed.items[i] == element) return myClasses.contains(XS(element) + ":" + entry);
    }
    myListed.push(element);
    ZipHandle zip = OpenZip(myElements[element]);
    if (zip == nullptr) return false;
    int count = GetZipItemCount(zip);
    for (int i = 0; i < count; i++) {
      ZipItem item;
      if (GetZipItem(zip, i, &item) == ZIP_ITEM_OK) myClasses.add(XS(element) + ":" + item.name);
    }
    CloseZipU(zip);
    return myClasses.contains(XS(element) + ":" + entry);
  }

  XVectorSafe<XS> myElements;
  XVector<int, 10> myHomes;
  XVector<int, 10> myListed;
  // "<element>:<entry name>" of every archive listed so far.
  XStringSet myClasses;
};

// The loader a probe class of this home is defined by, for resource
// lookups: the system class loader, or for the bootstrap loader the
// topmost loader above it (whose parent is the bootstrap loader). Null
// when there is none to ask.
jobject resourceLoader(JNIEnv* env, PROBE_CLASS_HOME home) {
  jclass classLoader = findClass(env, "java/lang/ClassLoader");
  if (classLoader == nullptr) return nullptr;
  jmethodID getSystem = env->GetStaticMethodID(classLoader, "getSystemClassLoader", "()Ljava/lang/ClassLoader;");
  jmethodID getParent = env->GetMethodID(classLoader, "getParent", "()Ljava/lang/ClassLoader;");
  assertJniImpl(env, SOURCE, __LINE__);
  jobject loader = env->CallStaticObjectMethod(classLoader, getSystem);
  assertJniImpl(env, SOURCE, __LINE__);
  while (home == PROBE_CLASS_HOME_BOOT && loader != nullptr) {
    jobject parent = env->CallObjectMethod(loader, getParent);
    assertJniImpl(env, SOURCE, __LINE__);
    if (parent == nullptr) break;
    env->DeleteLocalRef(loader);
    loader = parent;
  }
  env->DeleteLocalRef(classLoader);
  return loader;
}

// The loader's URL of the class file of that internal name; null when it
// has none, or fails to answer (taken at its word for nothing found).
jobject classFileResource(JNIEnv* env, jobject loader, const XS& internalName) {
  jclass classLoader = env->GetObjectClass(loader);
  jmethodID getResource = env->GetMethodID(classLoader, "getResource", "(Ljava/lang/String;)Ljava/net/URL;");
  env->DeleteLocalRef(classLoader);
  assertJniImpl(env, SOURCE, __LINE__);
  jstring name = newJavaString(env, internalName + ".class");
  jobject url = env->CallObjectMethod(loader, getResource, name);
  env->DeleteLocalRef(name);
  if (!env->ExceptionCheck()) return url;
  env->ExceptionClear();
  return nullptr;
}

bool loaderHasResource(JNIEnv* env, jobject loader, const XS& internalName) {
  jobject url = classFileResource(env, loader, internalName);
  if (url == nullptr) return false;
  env->DeleteLocalRef(url);
  return true;
}

// What the URL holds; false when it cannot be read whole.
bool readUrl(JNIEnv* env, jobject url, XVector<unsigned char, 10>* bytes) {
  jclass urlClass = env->GetObjectClass(url);
  jmethodID openStream = env->GetMethodID(urlClass, "openStream", "()Ljava/io/InputStream;");
  env->DeleteLocalRef(urlClass);
  assertJniImpl(env, SOURCE, __LINE__);
  bool readable = false;
  jobject stream = env->CallObjectMethod(url, openStream);
  if (!env->ExceptionCheck() && stream != nullptr) {
    jclass streamClass = env->GetObjectClass(stream);
    jmethodID read = env->GetMethodID(streamClass, "read", "([B)I");
    jmethodID close = env->GetMethodID(streamClass, "close", "()V");
    env->DeleteLocalRef(streamClass);
    assertJniImpl(env, SOURCE, __LINE__);
    jbyteArray buffer = env->NewByteArray(8192);
    assertJniImpl(env, SOURCE, __LINE__);
    readable = true;
    for (;;) {
      jint count = env->CallIntMethod(stream, read, buffer);
      if (env->ExceptionCheck()) {
        readable = false;
        break;
      }
      if (count < 0) break;
      jbyte piece[8192];
      env->GetByteArrayRegion(buffer, 0, count, piece);
      for (jint i = 0; i < count; i++) bytes->push(static_cast<unsigned char>(piece[i]));
    }
    if (env->ExceptionCheck()) env->ExceptionClear();
    env->CallVoidMethod(stream, close);
    if (env->ExceptionCheck()) env->ExceptionClear();
    env->DeleteLocalRef(buffer);
    env->DeleteLocalRef(stream);
  }
  if (env->ExceptionCheck()) env->ExceptionClear();
  return readable;
}

// The superclass named in a class file; empty for none or a file the
// class-file model cannot read.
XS superclassIn(const XVector<unsigned char, 10>& bytes) {
  try {
    DataInput in(bytes);
    ClassFile classFile(in);
    const XS* superName = classFile.getSuperClassSignature();
    return superName != nullptr ? *superName : XS();
  } catch (const KPXRuntimeException&) {
    return XS();
  }
}

// The class file the loader finds first under the probe's name, when it is
// not the probe's own: the program's class path may hold a class of that
// name, which its loader then defines in place of the probe. Its location
// goes to `where`.
bool shadowedBy(JNIEnv* env, jobject loader, const ProbeDescriptor* probe, XS* where) {
  jobject url = classFileResource(env, loader, probe->className);
  if (url == nullptr) return false;
  jclass urlClass = env->GetObjectClass(url);
  jmethodID toText = env->GetMethodID(urlClass, "toString", "()Ljava/lang/String;");
  env->DeleteLocalRef(urlClass);
  assertJniImpl(env, SOURCE, __LINE__);
  XVector<unsigned char, 10> found;
  bool readable = readUrl(env, url, &found);
  const XVector<unsigned char, 10>& own = probe->classBytes;
  bool same = readable && found.length == own.length &&
              (own.length == 0 || std::memcmp(found.items, own.items, static_cast<size_t>(own.length)) == 0);
  if (!same) {
    jstring text = static_cast<jstring>(env->CallObjectMethod(url, toText));
    if (env->ExceptionCheck()) env->ExceptionClear();
    *where = createXS(env, text);
    if (text != nullptr) env->DeleteLocalRef(text);
  }
  env->DeleteLocalRef(url);
  return !same;
}

// The class files under a directory (relative names), or in an archive.
void listClasses(const XS& element, const XS& directory, XVectorSafe<XS>* out) {
  if (FileSearch::isDirectory(element)) {
    XS path = directory.length == 0 ? element : element + "/" + directory;
    XVectorSafe<XS> names;
    FileSearch::listFiles(path, &names);
    for (int i = 0; i < names.length; i++) {
      const XS& name = names[i];
      if (name == "." || name == "..") continue;
      XS relative = directory.length == 0 ? name : directory + "/" + name;
      if (FileSearch::isDirectory(element + "/" + relative)) {
        listClasses(element, relative, out);
      } else if (XS::endsWith(relative.text, ".class")) {
        out->push(relative);
      }
    }
    return;
  }
  ZipHandle zip = OpenZip(element);
  if (zip == nullptr) return;
  int count = GetZipItemCount(zip);
  for (int i = 0; i < count; i++) {
    ZipItem item;
    if (GetZipItem(zip, i, &item) == ZIP_ITEM_OK && XS::endsWith(item.name.text, ".class")) out->push(item.name);
  }
  CloseZipU(zip);
}

// Whether the system class loader sees the resource somewhere other than on
// the probe class path (whose boot elements Java's resource lookup may not
// show at all): on the program's class path.
bool foundElsewhere(JNIEnv* env, jobject loader, jmethodID getResources, const XS& name,
                    const XVectorSafe<XS>& probePath) {
  jstring text = newJavaString(env, name);
  jobject urls = env->CallObjectMethod(loader, getResources, text);
  env->DeleteLocalRef(text);
  if (env->ExceptionCheck() || urls == nullptr) {
    if (env->ExceptionCheck()) env->ExceptionClear();
    return false;
  }
  jclass type = env->GetObjectClass(urls);
  jmethodID hasMore = env->GetMethodID(type, "hasMoreElements", "()Z");
  jmethodID next = env->GetMethodID(type, "nextElement", "()Ljava/lang/Object;");
  env->DeleteLocalRef(type);
  jclass objectClass = findClass(env, "java/lang/Object");
  jmethodID toText = env->GetMethodID(objectClass, "toString", "()Ljava/lang/String;");
  env->DeleteLocalRef(objectClass);
  assertJniImpl(env, SOURCE, __LINE__);
  bool elsewhere = false;
  while (!elsewhere && env->CallBooleanMethod(urls, hasMore) && !env->ExceptionCheck()) {
    jobject url = env->CallObjectMethod(urls, next);
    if (env->ExceptionCheck() || url == nullptr) break;
    jstring text = static_cast<jstring>(env->CallObjectMethod(url, toText));
    env->DeleteLocalRef(url);
    if (env->ExceptionCheck() || text == nullptr) break;
    XS location = createXS(env, text);
    elsewhere = true;
    for (int p = 0; p < probePath.length && elsewhere; p++) elsewhere = location.indexOf(probePath[p].text) < 0;
    env->DeleteLocalRef(text);
  }
  if (env->ExceptionCheck()) env->ExceptionClear();
  env->DeleteLocalRef(urls);
  return elsewhere;
}

// The path with symbolic links, "." and ".." resolved; as given when it
// cannot be resolved.
XS canonicalPath(const XS& path) {
  char* resolved = realpath(path.text, nullptr);
  if (resolved == nullptr) return getAbsoluteFilePath(path);
  XS result(resolved);
  free(resolved);
  return result;
}

// Whether the element is itself on the program's class path: all it holds
// is the program's.
bool isOnProgramClassPath(const XS& element) {
  XVectorSafe<XS> programPath;
  getSystemProperty("java.class.path").split(":", programPath);
  XS canonical = canonicalPath(element);
  for (int p = 0; p < programPath.length; p++) {
    if (programPath[p].length > 0 && canonicalPath(programPath[p]) == canonical) return true;
  }
  return false;
}

// The supertypes of a throwable class as the probe's loader would find
// them, nearest first, each followed by a blank; as far as their class
// files can be read.
XS throwableSupertypes(JNIEnv* env, ProbeClassFiles& files, jobject loader, PROBE_CLASS_HOME home, const XS& name) {
  XS supertypes;
  XS current = name;
  // Deeper than any exception hierarchy: a cycle of broken files ends here.
  for (int depth = 0; depth < 64 && !(current == "java/lang/Throwable"); depth++) {
    XVector<unsigned char, 10> bytes;
    bool found = files.read(current, home, &bytes);
    if (!found && loader != nullptr) {
      jobject url = classFileResource(env, loader, current);
      if (url != nullptr) {
        found = readUrl(env, url, &bytes);
        env->DeleteLocalRef(url);
      }
    }
    if (!found) break;
    current = superclassIn(bytes);
    if (current.length == 0) break;
    supertypes = supertypes + current + " ";
  }
  return supertypes;
}

}  // namespace

void Probes::warnOfProgramClassesOnBootPath(JNIEnv* env) {
  XVectorSafe<XS> elements;
  XVectorSafe<XS> probePath;
  {
    LockHolder lock(&ourLock, PROBES_LOCK_PLACE("ProbeLinks"));
    for (int e = 0; e < ourProbeClassPathElements.length; e++) {
      probePath.push(ourProbeClassPathElements[e]);
      if (e < ourProbeClassPathHomes.length && ourProbeClassPathHomes.items[e] == PROBE_CLASS_HOME_BOOT) {
        elements.push(ourProbeClassPathElements[e]);
      }
    }
  }
  for (int p = 0; p < probePath.length; p++) probePath.set(p, getAbsoluteFilePath(probePath[p]));
  jobject loader = nullptr;
  jmethodID getResources = nullptr;
  for (int e = 0; e < elements.length; e++) {
    XVectorSafe<XS> classes;
    listClasses(elements[e], XS(), &classes);
    bool programs = isOnProgramClassPath(elements[e]);
    XVectorSafe<XS> twice;
    for (int c = 0; c < classes.length; c++) {
      const XS& name = classes[c];
      // The agent's own classes, and the module descriptors, are no program's.
      if (name.startsWith("com/tessaro/") || name.indexOf("module-info") >= 0) continue;
      if (programs) {
        twice.push(dottedClassName(name.substring(0, name.length - 6)));
        continue;
      }
      if (loader == nullptr) {
        loader = resourceLoader(env, PROBE_CLASS_HOME_SYSTEM);
        if (loader == nullptr) return;
        jclass type = env->GetObjectClass(loader);
        getResources = env->GetMethodID(type, "getResources", "(Ljava/lang/String;)Ljava/util/Enumeration;");
        env->DeleteLocalRef(type);
        assertJniImpl(env, SOURCE, __LINE__);
      }
      if (foundElsewhere(env, loader, getResources, name, probePath)) {
        twice.push(dottedClassName(name.substring(0, name.length - 6)));
      }
    }
    if (twice.length == 0) continue;
    twice.sort();
    Logger::message(XS("Warning: probebootclasspath= element ") + elements[e] +
                    " holds classes the program has too, which the bootstrap loader now defines for the whole "
                    "program: " +
                    joinArray(&twice, ", "));
  }
  if (loader != nullptr) env->DeleteLocalRef(loader);
}

void Probes::checkProbeLinks(JNIEnv* env, const XVector<ProbeDescriptor*, 10>& descriptors, int from,
                             ProbeCreationResult* result, XVector<ProbeDescriptor*, 10>* refused) {
  if (result == nullptr) Logger::error("assertion failed: value is NULL", SOURCE, __LINE__);
  ProbeClassFiles files;
  jobject loaders[3] = {nullptr, nullptr, nullptr};
  bool asked[3] = {false, false, false};
  auto loaderFor = [&](PROBE_CLASS_HOME home) {
    int h = static_cast<int>(home);
    if (!asked[h]) {
      asked[h] = true;
      loaders[h] = resourceLoader(env, home);
    }
    return loaders[h];
  };
  for (int d = from; d < descriptors.length; d++) {
    ProbeDescriptor* descriptor = descriptors.items[d];
    // The agent's own probes link by its build.
    if (descriptor->className.startsWith("com/tessaro/probes/") || env == nullptr) {
      descriptor->linkedClasses.clear();
      descriptor->linkedRoles.clear();
      continue;
    }
    PROBE_CLASS_HOME home = descriptor->classHome;
    XS probe = dottedClassName(descriptor->className);
    bool refuse = false;
    for (int i = 0; i < descriptor->linkedClasses.length; i++) {
      const XS& name = descriptor->linkedClasses[i];
      if (files.holds(name, home)) continue;
      jobject loader = loaderFor(home);
      if (loader != nullptr && loaderHasResource(env, loader, name)) continue;
      refuse = true;
      result->addError(probe, XS("class ") + dottedClassName(name) + ", named in " + descriptor->linkedRoles[i] +
                                  ", cannot be found by the probe's class loader, so the probe class cannot be loaded");
    }
    descriptor->linkedClasses.clear();
    descriptor->linkedRoles.clear();
    // Methods that declare a supertype of a callback's exception may throw it.
    XVectorSafe<XS> supertypes;
    for (int i = 0; i < descriptor->callbackExceptions.length; i++) {
      supertypes.push(throwableSupertypes(env, files, loaderFor(home), home, descriptor->callbackExceptions[i]));
    }
    {
      // The load hook reads them of a registered probe.
      LockHolder lock(&ourLock, PROBES_LOCK_PLACE("ProbeLinks"));
      descriptor->callbackExceptionSupertypes.clear();
      for (int i = 0; i < supertypes.length; i++) descriptor->callbackExceptionSupertypes.push(supertypes[i]);
    }
    // The system class loader searches the program's class path before the
    // probe class path.
    XS where;
    if (home == PROBE_CLASS_HOME_SYSTEM && descriptor->classBytes.length > 0 && loaderFor(home) != nullptr &&
        shadowedBy(env, loaderFor(home), descriptor, &where)) {
      refuse = true;
      result->addError(probe, XS("the program has a class of that name (") + where +
                                  "), which the system class loader finds first and would load in place of the probe");
    }
    if (refuse && refused != nullptr) refused->push(descriptor);
  }
  for (int h = 0; h < 3; h++) {
    if (loaders[h] != nullptr) env->DeleteLocalRef(loaders[h]);
  }
}
