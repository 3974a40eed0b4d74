// Probe creation results; see ProbeCreationResult.h.
#include "probes/ProbeCreationResult.h"

#include <cstring>

#include "foundation/Logger.h"
#include "probes/ProbeDescriptor.h"
#include "probes/RegistryLock.h"
#include "probes/TopProbe.h"
#include "startup/Options.h"

static const char BUILTIN_PREFIX[] = "com/tessaro/probes/builtin/";

ProbeCreationResult::~ProbeCreationResult() {
  for (int i = handedOver; i < descriptors.length; i++) delete descriptors.items[i];
  descriptors.clear();
}

void ProbeCreationResult::addError(const XStringImpl<char>& text) { errors.push(XStringImpl<char>("Error: ") + text); }

void ProbeCreationResult::addError(const XStringImpl<char>& probeClass, const XStringImpl<char>& text) {
  XStringImpl<char> error("Error: probe class ");
  error.append(probeClass);
  error.append(": ");
  error.append(text);
  errors.push(error);
}

void ProbeCreationResult::addError(const XStringImpl<char>& probeClass, const XStringImpl<char>& method,
                                   const XStringImpl<char>& text) {
  XStringImpl<char> error("Error: probe class ");
  error.append(probeClass);
  error.append(", method ");
  error.append(method);
  error.append(": ");
  error.append(text);
  errors.push(error);
}

void ProbeCreationResult::addError(const XStringImpl<char>& probeClass, const XStringImpl<char>& method,
                                   int parameterIndex, const XStringImpl<char>& text) {
  XStringImpl<char> error("Error: probe class ");
  error.append(probeClass);
  error.append(", method ");
  error.append(method);
  error.append(", parameter #");
  error.appendLong(static_cast<long>(parameterIndex) + 1);
  error.append(": ");
  error.append(text);
  errors.push(error);
}

XStringImpl<char> joinArray(const XVectorSafe<XStringImpl<char> >* list, const char* separator) {
  if (list == nullptr) Logger::error("assertion failed: value is NULL", "ProbeCreationResult", 27);
  XStringImpl<char> joined;
  for (int i = 0; i < list->length; i++) {
    if (i > 0) joined.append(separator);
    joined.append(list->items[i]);
  }
  return joined;
}

XStringImpl<char> ProbeCreationResult::getAllErrors() const { return joinArray(&errors); }

XStringImpl<char> ProbeCreationResult::getScannedClasses() const { return joinArray(&scannedClasses, ", "); }

static bool sameBytes(const XStringImpl<char>& a, const XStringImpl<char>& b) {
  return a.length == b.length && std::memcmp(a.text, b.text, a.length) == 0;
}

void ProbeCreationResult::logMissingInnerClassesWarning() const {
  for (int i = 0; i < innerClassNames.length; i++) {
    bool scanned = false;
    for (int k = 0; k < scannedClasses.length && !scanned; k++) {
      scanned = sameBytes(innerClassNames.items[i], scannedClasses.items[k]);
    }
    if (!scanned) Logger::message(XStringImpl<char>("warning: missing inner class: ") + innerClassNames.items[i]);
  }
}

// Asked once per process: switching the category on later adds nothing.
static bool isBciDebug() {
  static const bool bci = ourOptions.isDebug("bci");
  return bci;
}

void ProbeCreationResult::logRegisteredProbeClasses() const {
  bool bci = isBciDebug();
  XVector<TopProbe*, 10> topProbes;
  XStringImpl<char> body;
  {
    // Top-probe lists change under this lock on other threads.
    LockHolder lock(&ourLock, PROBES_LOCK_PLACE("ProbeCreationResult"));
    // Handed-over descriptors may be gone: their top probes were noted.
    for (int i = 0; i < registeredTopProbes.length; i++) topProbes.push(registeredTopProbes.items[i]);
    for (int i = handedOver; i < descriptors.length; i++) {
      TopProbe* top = descriptors.items[i]->topProbe;
      bool seen = false;
      for (int k = 0; k < topProbes.length && !seen; k++) seen = topProbes.items[k] == top;
      if (!seen) topProbes.push(top);
    }
    for (int i = 0; i < topProbes.length; i++) {
      TopProbe* top = topProbes.items[i];
      if (top == nullptr) Logger::error("assertion failed: value is NULL", "ProbeCreationResult", 63);
      XStringImpl<char> name(top->name);
      for (int c = 0; c < name.length; c++) {
        if (name.text[c] == '.') name.text[c] = '/';
      }
      body.append("\n  Registered: ");
      body.append(getProbeClassSignatureForLog(name));
      if (!bci) continue;
      for (int d = 0; d < top->descriptors.length; d++) {
        body.append("\n    class: ");
        body.append(getProbeClassSignatureForLog(top->descriptors.items[d]->className));
      }
    }
  }
  XStringImpl<char> message("Successfully registered probes: ");
  message.appendLong(topProbes.length);
  message.append(body);
  for (int c = 0; c < message.length; c++) {
    if (message.text[c] == '/') message.text[c] = '.';
  }
  Logger::message(message);
}

XStringImpl<char> ProbeCreationResult::getProbeClassSignatureForLog(const XStringImpl<char>& className) {
  const int prefixLength = static_cast<int>(sizeof(BUILTIN_PREFIX) - 1);
  XStringImpl<char> result;
  for (int i = 0; i < className.length;) {
    if (i + prefixLength <= className.length && std::memcmp(className.text + i, BUILTIN_PREFIX, prefixLength) == 0) {
      result.appendChar('.');
      i += prefixLength;
    } else {
      result.appendChar(className.text[i]);
      i++;
    }
  }
  return result;
}
