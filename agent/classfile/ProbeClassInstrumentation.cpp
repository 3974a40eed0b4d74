// Choosing the methods of a class that a probe applies to, the pool entries
// their calls need, and registering the rewritten methods; see
// ProbeInstrumentation.h.
#include <cstring>

#include "classfile/Check.h"
#include "classfile/ClassFile.h"
#include "classfile/InstrumentationSupport.h"
#include "classfile/MethodInfo.h"
#include "classfile/ProbeInstrumentation.h"
#include "classfile/SignatureUtil.h"
#include "db/DB.h"
#include "db/DBTable.h"
#include "db/XMethod.h"
#include "foundation/Logger.h"
#include "probes/ProbeCreationResult.h"
#include "probes/ProbeDescriptor.h"
#include "probes/Probes.h"
#include "startup/ClassNameFilter.h"

static const char* const SOURCE = "ProbeClassInstrumentation";

namespace {

bool sameText(const XStringImpl<char>& a, const XStringImpl<char>& b) {
  return a.length == b.length && (a.length == 0 || std::memcmp(a.text, b.text, a.length) == 0);
}

bool matchesPattern(const ProbeDescriptor* probe, int i, const MethodInfo* method, const XStringImpl<char>& parameters,
                    const XStringImpl<char>& returnTypeText) {
  return wildcardMatchXS(probe->methodPatterns[i], method->getName()) &&
         wildcardMatchXS(probe->parameterPatterns[i], parameters) &&
         wildcardMatchXS(probe->returnTypePatterns[i], returnTypeText) &&
         method->hasMatchingAnnotation(probe->methodAnnotationPatterns[i]);
}

bool matchesAny(const ProbeDescriptor* probe, const XVector<int, 10>* patterns, const MethodInfo* method,
                const XStringImpl<char>& parameters, const XStringImpl<char>& returnTypeText) {
  if (patterns == nullptr) return false;
  for (int k = 0; k < patterns->length; k++) {
    if (matchesPattern(probe, patterns->items[k], method, parameters, returnTypeText)) return true;
  }
  return false;
}

// Logs text once per class.
void logOnce(ClassFile* cls, const XStringImpl<char>& text) {
  if (cls->loggedTexts.contains(text)) return;
  cls->loggedTexts.add(text);
  Logger::message(text);
}

// Whether the class may be an instance of the probe's type: *runtimeTest
// tells whether only a test at run time can say.
bool passesInstanceOfPreTest(const ProbeDescriptor* probe, const ClassFile* cls, bool* runtimeTest) {
  *runtimeTest = false;
  const XStringImpl<char>& type = probe->instanceOfClass;
  if (type.length == 0) return true;
  const XStringImpl<char>* superName = cls->getSuperClassSignature();
  if (superName == nullptr) return false;
  if (sameText(type, cls->getSignature()) || sameText(type, *superName) || cls->hasDirectInterface(type)) return true;
  if (!(*superName == "java/lang/Object")) {
    *runtimeTest = true;
    return true;
  }
  if (isNotInterface(type)) return false;
  if (cls->hasInterfaces()) {
    *runtimeTest = true;
    return true;
  }
  return false;
}

void registerMethod(ClassFile* cls, MethodInfo* method, const XStringImpl<char>& parameters,
                    const XStringImpl<char>& returnTypeText) {
  if (ourDB == nullptr) Logger::error("db is NULL", SOURCE, __LINE__);
  int index = XMethod::getByName(SignatureUtil::convertClassSignatureToFullName(cls->getSignature().text),
                                 method->getName(), parameters, returnTypeText, cls->getSourceName(),
                                 method->isNative());
  CF_CHECK(index >= 0, SOURCE);
  MethodRecord* record = ourDB->methodTable->getRecord(index, true);
  record->flags |= METHOD_FLAG_PROBE_INSTRUMENTED;
  record->stamp = ourDB->currentStamp;
}

}  // namespace

bool isNotInterface(const XStringImpl<char>& internalName) { return internalName == "java/lang/Thread"; }

bool instrumentClassByProbeDescriptor(const ProbeDescriptor* probe, const XVector<int, 10>* includingPatterns,
                                      const XVector<int, 10>* excludingPatterns, ClassFile* cls) {
  CF_CHECK_NOT_NULL(probe, SOURCE);
  CF_CHECK_NOT_NULL(cls, SOURCE);
  bool runtimeTest;
  if (!passesInstanceOfPreTest(probe, cls, &runtimeTest)) return false;
  bool hasSuper = cls->getSuperClassSignature() != nullptr;
  XStringImpl<char> className = dottedClassName(cls->getSignature());

  int probeClassIndex = -1;
  int onEnterRef = -1;
  int returnRef = -1;
  int exceptionRef = -1;
  int uptimeRef = -1;
  int instanceOfClassIndex = -1;
  XStringImpl<char> onEnterReturnType("V");
  bool result = false;

  XVector<MethodInfo*, 10>& methods = cls->getMethods();
  for (int m = 0; m < methods.length; m++) {
    MethodInfo* method = methods.items[m];
    CF_CHECK_NOT_NULL(method, SOURCE);
    if (method->getCodeAttribute() == nullptr) continue;
    XStringImpl<char> returnType = method->getReturnType();
    if (probe->callbackReturnType.length != 0 && !sameText(probe->callbackReturnType, returnType)) continue;
    if (probe->instanceOfClass.length != 0 && method->isStatic()) continue;
    const XStringImpl<char>& name = method->getName();
    if (!hasSuper && (name == "<init>" || name == "<clinit>" || name == "finalize")) continue;
    if (probe->cpuTracingSupport && shouldSkipInstrumentationForTracingAndAllocation(method, nullptr)) continue;
    XStringImpl<char> parameters = SignatureUtil::convertMethodSignatureToParameters(method->getDescriptor());
    XStringImpl<char> returnTypeText = SignatureUtil::convertClassSignatureToFullName(returnType.text);
    if (matchesAny(probe, excludingPatterns, method, parameters, returnTypeText)) continue;
    if (Probes::ourBCIFilter != nullptr && Probes::ourBCIFilter->isFilteredMethod(className, name, parameters)) {
      XStringImpl<char> text("-skip (bci_filter): ");
      text.append(className);
      text.appendChar('.');
      text.append(name);
      text.append(parameters);
      logOnce(cls, text);
      continue;
    }
    if (!matchesAny(probe, includingPatterns, method, parameters, returnTypeText)) continue;
    if (probe->callbackExceptions.length != 0) {
      XVectorSafe<XStringImpl<char> > declared;
      method->fillExceptions(&declared);
      if (!probe->callbackExceptionsMayBeThrownBy(declared)) {
        XStringImpl<char> text("Warning: ");
        text.append(className);
        text.appendChar('.');
        text.append(name);
        text.append(parameters);
        text.append(" not instrumented by probe ");
        text.append(dottedClassName(probe->className));
        text.append(" because probe callbacks throw exceptions non-thrown in the method");
        Logger::message(text);
        continue;
      }
    }
    if (method->isSyntheticAndBridge()) {
      if (shouldDebugBCI()) {
        XStringImpl<char> text("-skip probe for synthetic: ");
        text.append(className);
        text.appendChar('.');
        text.append(name);
        text.append(parameters);
        text.appendChar(' ');
        text.append(returnTypeText);
        logOnce(cls, text);
      }
      continue;
    }

    if (probeClassIndex == -1) {
      probeClassIndex = cls->findOrCreateConstantClass(cls->findOrCreateUtf8(probe->className));
      if (probe->onEnterDescriptor.length != 0) {
        onEnterRef = cls->findOrCreateMethodRef(probeClassIndex, cls->findOrCreateUtf8(XStringImpl<char>("onEnter")),
                                                cls->findOrCreateUtf8(probe->onEnterDescriptor));
        const XStringImpl<char>& descriptor = probe->onEnterDescriptor;
        int close = -1;
        for (int i = 0; i < descriptor.length; i++) {
          if (descriptor.text[i] == ')') close = i;
        }
        onEnterReturnType = descriptor.substring(close + 1, descriptor.length);
      }
      if (probe->onReturnDescriptor.length != 0) {
        returnRef = cls->findOrCreateMethodRef(
            probeClassIndex, cls->findOrCreateUtf8(XStringImpl<char>(probe->hasOnExit ? "onExit" : "onReturn")),
            cls->findOrCreateUtf8(probe->onReturnDescriptor));
      }
      if (probe->onExceptionDescriptor.length != 0) {
        exceptionRef = cls->findOrCreateMethodRef(
            probeClassIndex,
            cls->findOrCreateUtf8(XStringImpl<char>(probe->hasOnExit ? "onExit" : "onUncaughtException")),
            cls->findOrCreateUtf8(probe->onExceptionDescriptor));
      }
      if (probe->methodTimeUsed) {
        uptimeRef = cls->findOrCreateMethodRef(XStringImpl<char>("com/tessaro/runtime/Callback"),
                                               XStringImpl<char>("getUptimeMs"), XStringImpl<char>("()J"));
      }
    }
    if (runtimeTest && instanceOfClassIndex == -1) {
      instanceOfClassIndex = cls->findOrCreateConstantClass(cls->findOrCreateUtf8(probe->instanceOfClass));
    }

    if (!instrumentMethodByProbeDescriptor(cls, method, probe, onEnterRef, returnRef, exceptionRef,
                                           instanceOfClassIndex, uptimeRef, onEnterReturnType)) {
      continue;
    }
    registerMethod(cls, method, parameters, returnTypeText);
    if (shouldDebugBCI() && !probe->cpuTracingSupport) {
      XStringImpl<char> text("instrumented by probe: ");
      text.append(ProbeCreationResult::getProbeClassSignatureForLog(probe->className));
      text.append(" -> ");
      text.append(className);
      text.appendChar('.');
      text.append(name);
      text.append(parameters);
      text.appendChar(' ');
      text.append(returnTypeText);
      Logger::message(text);
    }
    result = true;
  }
  return result;
}
