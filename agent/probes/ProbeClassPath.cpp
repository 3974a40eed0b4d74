// Probe classes by name: their class files and those of their nested
// classes, found in the directories and archives of the probe class path
// and parsed into descriptors; see Probes.h.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "foundation/FileUtils.h"
#include "foundation/Logger.h"
#include "foundation/ZipReader.h"
#include "probes/ClassLoadingProbe.h"
#include "probes/Probes.h"
#include "probes/RegistryLock.h"
#include "startup/ProbeActivity.h"

namespace {

const char CLASS_LOADING_PROBE[] = "com.tessaro.probes.builtin.ClassLoading";

bool sameBytes(const XStringImpl<char>& a, const XStringImpl<char>& b) {
  return a.length == b.length && std::memcmp(a.text, b.text, a.length) == 0;
}

// `className` is `name` itself or one of its nested classes.
bool isClassOrNested(const XStringImpl<char>& className, const XStringImpl<char>& name) {
  if (className.length == name.length) return equalAsClassNames(className.text, name.text, name.length);
  return className.length > name.length && className.text[name.length] == '$' &&
         equalAsClassNames(className.text, name.text, name.length);
}

bool endsWith(const XStringImpl<char>& text, const char* suffix) {
  int length = static_cast<int>(std::strlen(suffix));
  return text.length >= length && std::memcmp(text.text + text.length - length, suffix, length) == 0;
}

bool startsWith(const XStringImpl<char>& text, const XStringImpl<char>& prefix) {
  return text.length >= prefix.length && std::memcmp(text.text, prefix.text, prefix.length) == 0;
}

XStringImpl<char> pathForm(const XStringImpl<char>& name) {
  XStringImpl<char> path(name);
  for (int i = 0; i < path.length; i++) {
    if (path.text[i] == '.') path.text[i] = '/';
  }
  return path;
}

// The whole file, or false when it cannot be opened or read.
bool readClassFile(const XStringImpl<char>& path, XVector<unsigned char, 10>* bytes) {
  FILE* stream = x_fopen(path, "rb");
  if (stream == nullptr) return false;
  bool failed;
  try {
    readFile(stream, bytes);
    failed = ferror(stream) != 0;
  } catch (...) {
    std::fclose(stream);
    throw;
  }
  std::fclose(stream);
  return !failed;
}

// Parses one class file; the descriptors it gives know their loader.
void parseClass(const XVector<unsigned char, 10>& bytes, PROBE_STATUS status, ProbeCreationResult* result,
                PROBE_CLASS_HOME home) {
  int before = result->descriptors.length;
  Probes::createProbeDescriptor(&bytes, status, result, nullptr);
  for (int d = before; d < result->descriptors.length; d++) result->descriptors.items[d]->classHome = home;
}

PROBE_CLASS_HOME homeOf(const XVector<int, 10>& homes, int element) {
  return element < homes.length ? static_cast<PROBE_CLASS_HOME>(homes.items[element]) : PROBE_CLASS_HOME_UNKNOWN;
}

// The names still to find, each with the result its classes go to.
struct Wanted {
  XVectorSafe<XStringImpl<char> > names;
  XVector<ProbeCreationResult*, 10> results;

  void remove(int i) {
    names.removeRange(i, i + 1);
    results.removeRange(i, i + 1);
  }
};

void searchDirectory(const XStringImpl<char>& directory, Wanted& toFind, PROBE_STATUS status, PROBE_CLASS_HOME home) {
  int i = 0;
  while (i < toFind.names.length) {
    XVectorSafe<XStringImpl<char> > files;
    FileSearch::findClasses(directory, toFind.names[i], &files);
    if (files.length == 0) {
      i++;
      continue;
    }
    ProbeCreationResult* result = toFind.results[i];
    for (int f = 0; f < files.length; f++) {
      XVector<unsigned char, 10> bytes;
      if (!readClassFile(files[f], &bytes)) {
        result->addError(XStringImpl<char>("failed to read ") + files[f]);
        continue;
      }
      parseClass(bytes, status, result, home);
    }
    // Found, even if a file could not be read: later elements are not asked.
    toFind.remove(i);
  }
}

// Closes the archive however the walk ends.
class OpenArchive {
 public:
  explicit OpenArchive(const XStringImpl<char>& path) : handle(OpenZip(path)) {}
  ~OpenArchive() {
    if (handle != nullptr) CloseZipU(handle);
  }
  OpenArchive(const OpenArchive&) = delete;
  OpenArchive& operator=(const OpenArchive&) = delete;

  ZipHandle handle;
};

void parseEntry(OpenArchive& archive, const ZipItem& item, const XStringImpl<char>& archivePath, PROBE_STATUS status,
                ProbeCreationResult* result, PROBE_CLASS_HOME home) {
  XVector<unsigned char, 10> bytes;
  if (!unzipEntryToVector(&archive.handle, static_cast<int>(item.uncompressedSize), item.index, &bytes)) {
    result->addError(XStringImpl<char>("unzip failed: ") + item.name + " in " + archivePath);
    return;
  }
  parseClass(bytes, status, result, home);
}

// False when the path is no archive: it is passed over.
bool searchArchive(const XStringImpl<char>& archivePath, Wanted& toFind, PROBE_STATUS status, PROBE_CLASS_HOME home) {
  OpenArchive archive(archivePath);
  if (archive.handle == nullptr) return false;
  XVectorSafe<XStringImpl<char> > paths;
  for (int n = 0; n < toFind.names.length; n++) paths.push(pathForm(toFind.names[n]));
  XVector<bool, 10> found;
  for (int n = 0; n < toFind.names.length; n++) found.push(false);
  int count = GetZipItemCount(archive.handle);
  for (int e = 0; e < count; e++) {
    ZipItem item;
    if (GetZipItem(archive.handle, e, &item) != ZIP_ITEM_OK) continue;
    if (!endsWith(item.name, ".class")) continue;
    for (int n = 0; n < paths.length; n++) {
      const XStringImpl<char>& path = paths[n];
      if (item.name.length == path.length + 6 && startsWith(item.name, path)) {
        found[n] = true;
        parseEntry(archive, item, archivePath, status, toFind.results[n], home);
      } else if (item.name.length > path.length && startsWith(item.name, path) && item.name.text[path.length] == '$') {
        parseEntry(archive, item, archivePath, status, toFind.results[n], home);
      }
    }
  }
  for (int n = toFind.names.length - 1; n >= 0; n--) {
    if (found[n]) toFind.remove(n);
  }
  return true;
}

// Why an element could not be searched, for the "class not found" line: a
// mistyped path would otherwise go unnamed.
XStringImpl<char> unusableElementNote(const XStringImpl<char>& element) {
  struct stat info;
  if (stat(element.text, &info) != 0) return XStringImpl<char>("probe class path element does not exist: ") + element;
  return XStringImpl<char>("probe class path element is neither a directory nor a JAR file: ") + element;
}

}  // namespace

void Probes::createProbeDescriptors(const XVectorSafe<XStringImpl<char> >* names, PROBE_STATUS status,
                                    ProbeCreationResult* result, XVectorSafe<XStringImpl<char> >* absentBuiltIns) {
  if (names == nullptr) Logger::error("assertion failed: value is NULL", "Probes", __LINE__);
  if (result == nullptr) Logger::error("assertion failed: value is NULL", "Probes", __LINE__);
  XVector<ProbeCreationResult*, 10> results;
  for (int i = 0; i < names->length; i++) results.push(result);
  createProbeDescriptorsEach(names, status, &results, absentBuiltIns);
}

void Probes::createProbeDescriptorsEach(const XVectorSafe<XStringImpl<char> >* names, PROBE_STATUS status,
                                        const XVector<ProbeCreationResult*, 10>* results,
                                        XVectorSafe<XStringImpl<char> >* absentBuiltIns) {
  if (names == nullptr || results == nullptr) Logger::error("assertion failed: value is NULL", "Probes", __LINE__);
  if (results->length != names->length) Logger::error("assertion failed", "Probes", __LINE__);
  Wanted toFind;
  for (int i = 0; i < names->length; i++) {
    if (results->items[i] == nullptr) Logger::error("assertion failed: value is NULL", "Probes", __LINE__);
    toFind.names.push(names->items[i]);
    toFind.results.push(results->items[i]);
  }
  XVectorSafe<XStringImpl<char> > nativeProbes;
  XStringImpl<char> classLoading(CLASS_LOADING_PROBE);
  int i = 0;
  while (i < toFind.names.length) {
    if (sameBytes(toFind.names[i], classLoading)) {
      ClassLoadingProbe::createTopProbeByName(toFind.names[i]);
      nativeProbes.push(toFind.names[i]);
      toFind.remove(i);
    } else {
      i++;
    }
  }
  // addProbePath appends on other threads under ourLock; the search reads
  // files, so it works on a copy.
  XVectorSafe<XStringImpl<char> > classPath;
  XVector<int, 10> homes;
  {
    LockHolder lock(&ourLock, PROBES_LOCK_PLACE("Probes"));
    for (int e = 0; e < ourProbeClassPathElements.length; e++) classPath.push(ourProbeClassPathElements[e]);
    for (int e = 0; e < ourProbeClassPathHomes.length; e++) homes.push(ourProbeClassPathHomes.items[e]);
  }
  XVectorSafe<XStringImpl<char> > unusable;
  for (int e = 0; e < classPath.length && toFind.names.length > 0; e++) {
    const XStringImpl<char>& element = classPath[e];
    if (FileSearch::isDirectory(element)) {
      searchDirectory(element, toFind, status, homeOf(homes, e));
    } else if (!searchArchive(element, toFind, status, homeOf(homes, e))) {
      unusable.push(unusableElementNote(element));
    }
  }
  XStringImpl<char> builtInPackage(BUILTIN_PROBE_PACKAGE ".");
  XStringImpl<char> notFound("class not found");
  for (int n = 0; n < unusable.length; n++) notFound = notFound + "; " + unusable[n];
  XVectorSafe<XStringImpl<char> > absent;
  for (int n = 0; n < toFind.names.length; n++) {
    if (absentBuiltIns != nullptr && startsWith(toFind.names[n], builtInPackage)) {
      absent.push(toFind.names[n]);
    } else {
      toFind.results[n]->addError(toFind.names[n], notFound);
    }
  }
  for (int n = 0; n < names->length; n++) {
    ProbeCreationResult* result = results->items[n];
    bool earlier = false;
    for (int k = 0; k < n && !earlier; k++) earlier = results->items[k] == result;
    if (!earlier) result->logMissingInnerClassesWarning();
  }
  for (int n = 0; n < names->length; n++) {
    const XStringImpl<char>& name = names->items[n];
    ProbeCreationResult* result = results->items[n];
    if (!result->isOK()) continue;
    bool skipped = false;
    for (int k = 0; k < nativeProbes.length && !skipped; k++) skipped = sameBytes(nativeProbes[k], name);
    for (int k = 0; k < absent.length && !skipped; k++) skipped = sameBytes(absent[k], name);
    if (skipped) continue;
    bool described = false;
    for (int d = 0; d < result->descriptors.length && !described; d++) {
      described = isClassOrNested(result->descriptors.items[d]->className, name);
    }
    if (described) continue;
    XVectorSafe<XStringImpl<char> > scanned;
    for (int s = 0; s < result->scannedClasses.length; s++) {
      if (isClassOrNested(result->scannedClasses[s], name)) scanned.push(result->scannedClasses[s]);
    }
    result->addError(XStringImpl<char>("no probes found in classes: ") + joinArray(&scanned, ", "));
  }
  if (absentBuiltIns != nullptr) {
    for (int n = 0; n < absent.length; n++) absentBuiltIns->push(absent[n]);
  }
}
