// Tracing and allocation instrumentation of a class: the runtime-class
// references, the choice of methods, the fallback without line calls and
// the method records; see TracingInstrumentation.h.
#include "classfile/TracingInstrumentation.h"

#include "classfile/ClassFile.h"
#include "classfile/CodeAttribute.h"
#include "classfile/InstrumentationSupport.h"
#include "classfile/SignatureUtil.h"
#include "cpu/Tracing.h"
#include "db/DB.h"
#include "db/XMethod.h"
#include "foundation/Logger.h"
#include "probes/Probes.h"
#include "startup/ClassNameFilter.h"
#include "startup/Options.h"

static const char* const SOURCE = "TracingInstrumentationClass";

typedef XStringImpl<char> XS;

static bool jspWithLines() {
  static const bool value = ourOptions.isInternalOption("_jsp_with_lines");
  return value;
}

static bool isJspClass(ClassFile* cf) {
  const XS* super = cf->getSuperClassSignature();
  return !jspWithLines() && super != nullptr && *super == "org/apache/jasper/runtime/HttpJspBase";
}

// The runtime's counting hooks stripe by the thread's id: a hook in getId
// would call itself (on Java 19 and later getId is no plain getter).
static bool isCalledByHooks(const XS& classSig, const XS& name, const XS& descriptor) {
  return classSig == "java/lang/Thread" && descriptor == "()J" && (name == "getId" || name == "threadId");
}

bool instrumentForTracingAndAllocation(ClassFile* cf, bool* tooLong, TracingAllocationRequest request) {
  if (!request.allocation && !request.tracing) return false;
  if (cf == nullptr) Logger::error("assertion failed: value is NULL", SOURCE, __LINE__);
  if (tooLong == nullptr) Logger::error("assertion failed: value is NULL", SOURCE, __LINE__);
  const XS classSig = cf->getSignature();
  const XS className = SignatureUtil::convertClassSignatureToFullName(classSig.text);
  bool jsp = isJspClass(cf);
  if (jsp && shouldDebugBCI()) verboseMessage(XS("-lines (jsp_class): ") + className);

  static const XS runtimeClass("com/tessaro/runtime/Callback");
  cf->findOrCreateConstantClass(cf->findOrCreateUtf8(runtimeClass));
  int entryRef = cf->findOrCreateMethodRef(runtimeClass, "kpxMethodEntry", "(IJ)J");
  int exitRef = cf->findOrCreateMethodRef(runtimeClass, "kpxMethodExit", "(IJ)V");
  int lineRef = jsp ? -1 : cf->findOrCreateMethodRef(runtimeClass, "kpxMethodLine", "(IJ)V");
  int allocRef = cf->findOrCreateMethodRef(runtimeClass, "kpxInit", "(Ljava/lang/Object;IISJ)I");

  bool isObject = classSig == "java/lang/Object";
  bool result = false;
  XVector<MethodInfo*, 10>& methods = cf->getMethods();
  for (int i = 0; i < methods.length; i++) {
    MethodInfo* m = methods.items[i];
    if (m->getCodeAttribute() == nullptr) continue;
    const XS& name = m->getName();
    const XS& descriptor = m->getDescriptor();
    if (isObject && (name == "<clinit>" || name == "finalize")) continue;
    if (isCalledByHooks(classSig, name, descriptor)) {
      if (shouldDebugBCI()) verboseMessage(XS("-skip (runtime_hook): ") + className + " " + name + " " + descriptor);
      continue;
    }
    int reason = 0;
    if (shouldSkipInstrumentationForTracingAndAllocation(m, &reason)) {
      if (shouldDebugBCI()) verboseMessage(XS("-skip (should_skip): ") + className + " " + name + " " + descriptor);
      continue;
    }
    if (shouldDebugBCI()) {
      verboseMessage(XS("bci_TA (") + XS(reason) + "): " + className + " " + name + " " + descriptor);
    }
    XS params = SignatureUtil::convertMethodSignatureToParameters(descriptor);
    if (Probes::ourBCIFilter != nullptr && Probes::ourBCIFilter->isFilteredMethod(className, name, params)) {
      XS text = XS("-skip (bci_filter): ") + className + "." + name + params;
      if (cf->loggedTexts.add(text)) Logger::message(text);
      continue;
    }
    int methodIndex =
        XMethod::getByName(className, name, params, SignatureUtil::convertClassSignatureToFullName(m->getReturnType().text),
                           cf->getSourceName(), m->isNative());
    bool ok = instrumentForTracingAndAllocationImpl(methodIndex, cf, m, entryRef, exitRef, lineRef, allocRef,
                                                    request.allocation, request.tracing);
    result = ok;
    if (!ok && lineRef != -1) {
      Logger::message(XS("warning: resulting bytecode is too long, trying a fallback: ") + classSig + " " + name + " " +
                      descriptor);
      ok = instrumentForTracingAndAllocationImpl(methodIndex, cf, m, entryRef, exitRef, -1, allocRef,
                                                 request.allocation, request.tracing);
      result = ok;
    }
    if (!ok) {
      Logger::message(XS("warning: cannot instrument method because resulting bytecode is too long: ") + classSig +
                      " " + name + " " + descriptor);
      *tooLong = true;
      return false;
    }
    if (ourDB == nullptr) Logger::error("db is NULL", SOURCE, __LINE__);
    MethodRecord* record = ourDB->methodTable->getRecord(methodIndex, true);
    record->flags |= METHOD_FLAG_INSTRUMENTED;
    record->stamp = ourDB->currentStamp;
    // Traced constructors' frames are known by their name's id.
    if (name == "<init>" && request.tracing) {
      __atomic_store_n(&ourConstructorNameId, record->methodName, __ATOMIC_RELAXED);
    }
  }
  return result;
}
