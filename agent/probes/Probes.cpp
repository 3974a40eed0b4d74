// The probe registry: registration, removal, applicability and the ignored
// prefixes; see Probes.h.
#include "probes/Probes.h"

#include <cstring>

#include "foundation/Logger.h"
#include "probes/RegistryLock.h"
#include "startup/ClassNameFilter.h"
#include "startup/Options.h"
#include "startup/SettingsText.h"

XVector<ProbeDescriptor*, 10> Probes::ourProbeDescriptors;
XVectorSafe<XStringImpl<char> > Probes::ourProbeClassPathElements;
XVector<int, 10> Probes::ourProbeClassPathHomes;

void Probes::appendClassPathElement(const XStringImpl<char>& element, PROBE_CLASS_HOME home) {
  while (ourProbeClassPathHomes.length < ourProbeClassPathElements.length) {
    ourProbeClassPathHomes.push(PROBE_CLASS_HOME_UNKNOWN);
  }
  ourProbeClassPathHomes.push(home);
  ourProbeClassPathElements.push(element);
}
XVectorSafe<XStringImpl<char> > Probes::ourIgnoredPrefixes;
XVectorSafe<XStringImpl<char> > Probes::ourIncludedPrefixes;
ClassNameFilter* Probes::ourBCIFilter = nullptr;

const char* const ourDefaultIgnoredPrefixes =
    "java.security.AccessController\n"
    "java.util.ResourceBundle\n"
    "sun.misc.\n"
    "jdk.internal.\n"
    "sun.util.\n"
    "sun.invoke.util.\n"
    "sun.nio.cs.\n"
    "java.lang.\n"
    "sun.reflect.\n"
    "java.util.\n"
    "java.security.\n"
    "com.ibm.\n"
    "+com.ibm.db2.\n"
    "com.tessaro.Constants\n"
    "com.tessaro.probes.\n"
    "com.tessaro.runtime.\n"
    "com.tessaro.util.Asserts\n"
    "com.tessaro.util.Strings\n"
    "com.tessaro.util.Util\n"
    "org.apache.tools.ant.taskdefs\n"
    "org.netbeans.TopSecurityManager\n";

namespace {

bool sameBytes(const XStringImpl<char>& a, const XStringImpl<char>& b) {
  return a.length == b.length && std::memcmp(a.text, b.text, a.length) == 0;
}

bool hasPrefix(const XStringImpl<char>& text, const XStringImpl<char>& prefix) {
  return text.length >= prefix.length && std::memcmp(text.text, prefix.text, prefix.length) == 0;
}

bool hasClassNamePrefix(const XStringImpl<char>& text, const XStringImpl<char>& prefix) {
  return text.length >= prefix.length && equalAsClassNames(text.text, prefix.text, prefix.length);
}

bool isLambdaFixDisabled() {
  static const bool disabled = ourOptions.isInternalOption("_no_FIX_20151029_1");
  return disabled;
}

}  // namespace

// Byte comparison of `count` bytes in which '/' and '.' are equal.
bool equalAsClassNames(const char* a, const char* b, int count) {
  for (int i = 0; i < count; i++) {
    char x = a[i] == '/' ? '.' : a[i];
    char y = b[i] == '/' ? '.' : b[i];
    if (x != y) return false;
  }
  return true;
}

void Probes::addProbes(ProbeCreationResult* result) {
  if (result == nullptr) Logger::error("assertion failed: value is NULL", "Probes", __LINE__);
  LockHolder lock(&ourLock, PROBES_LOCK_PLACE("Probes"));
  // Descriptors handed over by an earlier call are registered already.
  for (int i = result->handedOver; i < result->descriptors.length; i++) {
    ProbeDescriptor* added = result->descriptors.items[i];
    for (int k = 0; k < ourProbeDescriptors.length; k++) {
      if (sameBytes(ourProbeDescriptors.items[k]->className, added->className)) {
        result->addError(added->className, "probe class with such name has already been registered");
        break;
      }
    }
  }
  if (!result->isOK()) return;
  for (int i = result->handedOver; i < result->descriptors.length; i++) {
    ProbeDescriptor* added = result->descriptors.items[i];
    ourProbeDescriptors.push(added);
    // For the registration log, which runs after the lock is released.
    XVector<TopProbe*, 10>& tops = result->registeredTopProbes;
    bool seen = false;
    for (int k = 0; k < tops.length && !seen; k++) seen = tops.items[k] == added->topProbe;
    if (!seen) tops.push(added->topProbe);
  }
  result->handedOver = result->descriptors.length;
}

bool Probes::removeProbes(const XStringImpl<char>& name, XVectorSafe<XStringImpl<char> >* removed) {
  if (removed == nullptr) Logger::error("assertion failed: value is NULL", "Probes", __LINE__);
  XStringImpl<char> prefix = name + "$";
  bool retransformNeeded = false;
  LockHolder lock(&ourLock, PROBES_LOCK_PLACE("Probes"));
  int i = 0;
  while (i < ourProbeDescriptors.length) {
    ProbeDescriptor* descriptor = ourProbeDescriptors.items[i];
    const XStringImpl<char>& className = descriptor->className;
    bool match = (className.length == name.length && equalAsClassNames(className.text, name.text, name.length)) ||
                 hasClassNamePrefix(className, prefix);
    if (!match) {
      i++;
      continue;
    }
    removed->push(className);
    if (descriptor->status == PROBE_STATUS_ADDED) {
      ourProbeDescriptors.removeRange(i, i + 1);
      delete descriptor;
    } else {
      descriptor->status = PROBE_STATUS_REMOVED;
      retransformNeeded = true;
      i++;
    }
  }
  return retransformNeeded;
}

bool Probes::isProbeApplicable(const XStringImpl<char>& name, const XStringImpl<char>& classPattern) {
  if (!wildcardMatch(classPattern.text, name.text)) return false;
  if (!isLambdaFixDisabled() && name.indexOf("$$Lambda$") >= 0) return false;
  bool included = false;
  for (int i = 0; i < ourIncludedPrefixes.length && !included; i++) {
    included = hasPrefix(name, ourIncludedPrefixes.items[i]);
  }
  if (!included) {
    for (int i = 0; i < ourIgnoredPrefixes.length; i++) {
      const XStringImpl<char>& prefix = ourIgnoredPrefixes.items[i];
      if (hasPrefix(name, prefix) && !hasPrefix(classPattern, prefix)) return false;
    }
  }
  // A probe class is instrumented only through patterns spelling out its name.
  for (int i = 0; i < ourProbeDescriptors.length; i++) {
    const XStringImpl<char>& probeClass = ourProbeDescriptors.items[i]->className;
    if (name.length == probeClass.length && equalAsClassNames(name.text, probeClass.text, name.length) &&
        !hasClassNamePrefix(classPattern, probeClass)) {
      return false;
    }
  }
  return true;
}

void Probes::readIgnoredPrefixesAndBCIFilter() {
  XStringImpl<char> prefixes = readConfigFromFile(XStringImpl<char>(), "probe_ignored_prefixes.txt",
                                                  ourDefaultIgnoredPrefixes);
  XVectorSafe<XStringImpl<char> > lines;
  splitConfigFile(&lines, prefixes);
  for (int i = 0; i < lines.length; i++) {
    const XStringImpl<char>& line = lines.items[i];
    if (line.length > 0 && line.text[0] == '+') {
      if (line.length > 1) ourIncludedPrefixes.push(line.substring(1, line.length));
    } else {
      ourIgnoredPrefixes.push(line);
    }
  }
  XStringImpl<char> filter = readConfigFromFile(XStringImpl<char>(), "bci_filter.txt", "");
  if (filter.length != 0) Logger::message(XStringImpl<char>("bci_filter.txt specified:\n") + filter + "\n");
  ourBCIFilter = new ClassNameFilter(filter);
}
