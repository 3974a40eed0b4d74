// Probe descriptors; see ProbeDescriptor.h.
#include "probes/ProbeDescriptor.h"

#include <cstring>

#include "foundation/Logger.h"
#include "probes/RegistryLock.h"
#include "probes/TopProbe.h"

static const char CPU_TRACING_SUPPORT[] = "com/tessaro/probes/builtin/CpuTracingSupport";

ProbeDescriptor::ProbeDescriptor(const XStringImpl<char>& className, const XStringImpl<char>& onEnterDescriptor,
                                 const XStringImpl<char>& onReturnDescriptor,
                                 const XStringImpl<char>& onExceptionDescriptor,
                                 XVectorSafe<CallbackParameter>* onEnterParameters,
                                 XVectorSafe<CallbackParameter>* onReturnParameters,
                                 XVectorSafe<CallbackParameter>* onExceptionParameters, bool onEnterResultUsed,
                                 bool methodTimeUsed, bool discardThrownException,
                                 const XStringImpl<char>& callbackReturnType, const XStringImpl<char>& instanceOfClass,
                                 const XVectorSafe<XStringImpl<char> >* callbackExceptions, TopProbe* topProbe,
                                 bool hasOnExit)
    : cpuTracingSupport(false),
      className(className),
      instanceOfClass(instanceOfClass),
      callbackReturnType(callbackReturnType),
      onEnterParameters(onEnterParameters),
      onEnterDescriptor(onEnterDescriptor),
      onReturnParameters(onReturnParameters),
      onReturnDescriptor(onReturnDescriptor),
      onExceptionParameters(onExceptionParameters),
      onExceptionDescriptor(onExceptionDescriptor),
      status(PROBE_STATUS_ADDED),
      topProbe(topProbe),
      discardThrownException(discardThrownException),
      hasOnExit(hasOnExit),
      onEnterResultUsed(onEnterResultUsed),
      methodTimeUsed(methodTimeUsed),
      classHome(PROBE_CLASS_HOME_UNKNOWN) {
  if (topProbe == nullptr) Logger::error("assertion failed: value is NULL", "ProbeDescriptor", __LINE__);
  if (callbackExceptions != nullptr) {
    for (int i = 0; i < callbackExceptions->length; i++) {
      const XStringImpl<char>& name = callbackExceptions->items[i];
      bool known = false;
      for (int k = 0; k < this->callbackExceptions.length && !known; k++) {
        const XStringImpl<char>& kept = this->callbackExceptions.items[k];
        known = kept.length == name.length && std::memcmp(kept.text, name.text, name.length) == 0;
      }
      if (!known) this->callbackExceptions.push(name);
    }
  }
  int prefixLength = static_cast<int>(sizeof(CPU_TRACING_SUPPORT) - 1);
  cpuTracingSupport =
      className.length >= prefixLength && std::memcmp(className.text, CPU_TRACING_SUPPORT, prefixLength) == 0;
  // The load hook reads the top probe's list on other threads.
  LockHolder lock(&ourLock, PROBES_LOCK_PLACE("ProbeDescriptor"));
  topProbe->descriptors.push(this);
}

ProbeDescriptor::~ProbeDescriptor() {
  delete onEnterParameters;
  delete onReturnParameters;
  delete onExceptionParameters;
  LockHolder lock(&ourLock, PROBES_LOCK_PLACE("ProbeDescriptor"));
  XVector<ProbeDescriptor*, 10>& list = topProbe->descriptors;
  for (int i = 0; i < list.length; i++) {
    if (list.items[i] == this) {
      list.removeRange(i, i + 1);
      break;
    }
  }
}

void ProbeDescriptor::addMethodPattern(const XStringImpl<char>& classPattern, const XStringImpl<char>& methodPattern,
                                       const XStringImpl<char>& parameterPattern,
                                       const XStringImpl<char>& returnTypePattern,
                                       const XStringImpl<char>& classAnnotation,
                                       const XStringImpl<char>& methodAnnotation, bool exclude) {
  // Converted first: a failure must not leave the lists of unequal length.
  XStringImpl<char> classSignature = className2signature(classAnnotation);
  XStringImpl<char> methodSignature = className2signature(methodAnnotation);
  classPatterns.push(classPattern);
  methodPatterns.push(methodPattern);
  parameterPatterns.push(parameterPattern);
  returnTypePatterns.push(returnTypePattern);
  classAnnotationPatterns.push(classSignature);
  methodAnnotationPatterns.push(methodSignature);
  excludePatterns.push(exclude);
}

XStringImpl<char> className2signature(const XStringImpl<char>& name) {
  XStringImpl<char> result;
  if (name.length == 0) return result;
  result.appendChar('L');
  for (int i = 0; i < name.length; i++) result.appendChar(name.text[i] == '.' ? '/' : name.text[i]);
  result.appendChar(';');
  return result;
}

namespace {

// Whether the blank-ended list holds the name.
bool listHolds(const XStringImpl<char>& list, const XStringImpl<char>& name) {
  for (int at = 0; at < list.length;) {
    int end = at;
    while (end < list.length && list.text[end] != ' ') end++;
    if (end - at == name.length && std::memcmp(list.text + at, name.text, name.length) == 0) return true;
    at = end + 1;
  }
  return false;
}

bool isUnchecked(const XStringImpl<char>& name) {
  return name == "java/lang/RuntimeException" || name == "java/lang/Error";
}

}  // namespace

bool ProbeDescriptor::callbackExceptionsMayBeThrownBy(const XVectorSafe<XStringImpl<char> >& declared) const {
  for (int i = 0; i < callbackExceptions.length; i++) {
    const XStringImpl<char>& exception = callbackExceptions.items[i];
    XStringImpl<char> supertypes;
    if (i < callbackExceptionSupertypes.length) supertypes = callbackExceptionSupertypes.items[i];
    bool thrown = isUnchecked(exception) || listHolds(supertypes, "java/lang/RuntimeException") ||
                  listHolds(supertypes, "java/lang/Error");
    for (int k = 0; k < declared.length && !thrown; k++) {
      thrown = declared.items[k] == exception || listHolds(supertypes, declared.items[k]);
    }
    if (!thrown) return false;
  }
  return true;
}
