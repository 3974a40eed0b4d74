// The class-file load hook; see ClassFileLoadHook.h.
#include "classfile/ClassFileLoadHook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <cstring>
#include <unistd.h>

#include <memory>

#include "classfile/ClassFile.h"
#include "classfile/CodeAttribute.h"
#include "classfile/MethodInfo.h"
#include "classfile/NativeWrapping.h"
#include "classfile/ProbeInstrumentation.h"
#include "classfile/ProbeLoaderVisibility.h"
#include "classfile/SignatureUtil.h"
#include "classfile/TracingInstrumentation.h"
#include "db/DB.h"
#include "db/XMethod.h"
#include "foundation/Clocks.h"
#include "foundation/DataInput.h"
#include "foundation/DataOutput.h"
#include "foundation/FileUtils.h"
#include "foundation/Guard.h"
#include "foundation/LockHolder.h"
#include "foundation/Logger.h"
#include "foundation/XLock.h"
#include "foundation/XStringSet.h"
#include "probes/Probes.h"
#include "probes/TopProbe.h"
#include "startup/AgentFlags.h"
#include "startup/AgentGlobals.h"
#include "startup/JvmtiUtils.h"
#include "startup/Options.h"

namespace {

typedef XStringImpl<char> XS;

const char* const SOURCE = "ClassFileLoadHook";
const int MAX_CONSTANT_POOL = MAX_CONSTANT_POOL_LENGTH;

// Process-wide, touched only under ourLock.
long ourProcessedCount = 0;
long ourInstrumentedCount = 0;
long ourTotalNs = 0;
int ourDumpCounter = 0;

const XS& dumpDirectory() {
  static const XS value = ourOptions.getInternalOption("_dump_classes");
  return value;
}

bool debugBci() {
  static const bool value = ourOptions.isDebug("bci");
  return value;
}

bool debugBciTimes() {
  static const bool value = ourOptions.isDebug("bci_times");
  return value;
}

bool bciLogging() { return debugBci() || debugBciTimes(); }

bool forceSunMiscUnsafe() {
  static const bool value = ourOptions.isInternalOption("_force_sun_misc_Unsafe");
  return value;
}

// The callback's own once-read switch.
bool callbackDebugBci() {
  static const bool value = ourOptions.isDebug("bci");
  return value;
}

XS underscoredName(const XS& internalName) {
  XS result(internalName);
  for (int i = 0; i < result.length; i++) {
    if (result.text[i] == '/') result.text[i] = '_';
  }
  return result;
}

// Each missing directory of the path, absolute or relative to the working
// directory.
void makeDumpDirectory(const XS& path) {
  if (path.text[0] == '/') {
    x_mkdirs(path);
    return;
  }
  XS prefix;
  for (int i = 0; i < path.length; i++) {
    if (path.text[i] == '/' && prefix.length > 0) mkdir(prefix.text, 0755);
    prefix.appendChar(path.text[i]);
  }
  mkdir(prefix.text, 0755);
}

// Debug dumps never follow a symbolic link planted at their name.
void writeDump(const XS& path, const unsigned char* bytes, int length) {
  int fd = open(path.text, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  long written = 0;
  while (ok && written < length) {
    ssize_t n = write(fd, bytes + written, static_cast<size_t>(length - written));
    if (n <= 0) {
      ok = false;
      break;
    }
    written += n;
  }
  if (fd >= 0 && close(fd) != 0) ok = false;
  if (!ok) Logger::message(XS("warning: debug: cannot dump ") + path);
}

// The class, or null when the model cannot read it.
ClassFile* parseClass(int length, const unsigned char* bytes) {
  if (length <= 0 || bytes == nullptr) return nullptr;
  XVector<unsigned char, 10> data(bytes, length);
  DataInput in(data);
  ClassFile* cf = nullptr;
  try {
    cf = new ClassFile(in);
  } catch (const KPXRuntimeException&) {
    // Truncated data runs off the end of the vector: as unreadable as any
    // other broken class.
    return nullptr;
  }
  if (cf->isBroken()) {
    delete cf;
    return nullptr;
  }
  return cf;
}

class OwnedClass {
 public:
  explicit OwnedClass(ClassFile* cf) : myClass(cf) {}
  ~OwnedClass() { delete myClass; }
  OwnedClass(const OwnedClass&) = delete;
  OwnedClass& operator=(const OwnedClass&) = delete;
  ClassFile* get() const { return myClass; }

 private:
  ClassFile* myClass;
};

void writeResult(ClassFile* cf, int* newLength, unsigned char** newBytes, XVector<unsigned char, 10>& out) {
  DataOutput writer(out);
  cf->writeClass(writer);
  unsigned char* copy = copyToJvmtiMemory(out);
  *newLength = out.length;
  *newBytes = copy;
}

bool isProbeInactive(const ProbeDescriptor* descriptor) {
  if (descriptor->topProbe == nullptr) return false;
  PROBE_ACTIVITY_MODE mode = descriptor->topProbe->activityMode;
  return mode == PROBE_ACTIVITY_MODE_OFF || (mode == PROBE_ACTIVITY_MODE_AUTO && !isModeAutoProbesActive());
}

bool isOfInterestToProbes(const XS& internalName, const XS& dotted) {
  const XVector<ProbeDescriptor*, 10>& descriptors = Probes::ourProbeDescriptors;
  for (int d = 0; d < descriptors.length; d++) {
    const ProbeDescriptor* descriptor = descriptors.items[d];
    if (descriptor->className == internalName) continue;
    for (int p = 0; p < descriptor->classPatterns.length; p++) {
      if (descriptor->excludePatterns.get(p)) continue;
      if (Probes::isProbeApplicable(dotted, descriptor->classPatterns[p])) return true;
    }
  }
  return false;
}

// One line for each method that more than one probe rewrote; `applied`
// holds, per method, the probes that did, in the order they did.
void logMethodsOfSeveralProbes(ClassFile* cf, const XS& dotted, XVectorSafe<XS>* applied) {
  XVector<MethodInfo*, 10>& methods = cf->getMethods();
  for (int m = 0; m < methods.length; m++) {
    if (applied[m].length < 2) continue;
    MethodInfo* method = methods.items[m];
    Logger::message(XS("Probes ") + joinArray(&applied[m], ", ") + " all apply to " + dotted + "." +
                    method->getName() + SignatureUtil::convertMethodSignatureToParameters(method->getDescriptor()) +
                    ": the callbacks of each run around those of the ones before it");
  }
}

bool applyProbes(ClassFile* cf, const XS& internalName, const XS& dotted, const LoadingClassLoader* loading) {
  bool modified = false;
  const XVector<ProbeDescriptor*, 10>& descriptors = Probes::ourProbeDescriptors;
  XVector<MethodInfo*, 10>& methods = cf->getMethods();
  // Per method: the user probes that rewrote it, told apart by the growth of
  // its code.
  std::unique_ptr<XVectorSafe<XS>[]> applied;
  XVector<int, 10> lengths;
  for (int d = 0; d < descriptors.length; d++) {
    const ProbeDescriptor* descriptor = descriptors.items[d];
    if (descriptor->className == internalName) continue;
    XVector<int, 10> included;
    XVector<int, 10> excluded;
    for (int p = 0; p < descriptor->classPatterns.length; p++) {
      if (!descriptor->cpuTracingSupport) {
        if (!Probes::isProbeApplicable(dotted, descriptor->classPatterns[p])) continue;
        if (!cf->hasMatchingAnnotation(descriptor->classAnnotationPatterns[p])) continue;
      }
      if (descriptor->excludePatterns.get(p)) {
        excluded.push(p);
      } else {
        included.push(p);
      }
    }
    if (included.length == 0 || !isProbeVisibleToLoader(descriptor, loading, dotted)) continue;
    lengths.clear();
    for (int m = 0; m < methods.length; m++) {
      const CodeAttribute* code = methods.items[m]->getCodeAttribute();
      lengths.push(code == nullptr ? 0 : code->codeLength);
    }
    if (!instrumentClassByProbeDescriptor(descriptor, &included, &excluded, cf)) continue;
    modified = true;
    if (descriptor->cpuTracingSupport) continue;
    if (applied == nullptr) applied.reset(new XVectorSafe<XS>[methods.length]);
    for (int m = 0; m < methods.length; m++) {
      const CodeAttribute* code = methods.items[m]->getCodeAttribute();
      if (code != nullptr && code->codeLength != lengths.items[m]) {
        applied[m].push(dottedClassName(descriptor->className));
      }
    }
  }
  if (applied != nullptr) logMethodsOfSeveralProbes(cf, dotted, applied.get());
  return modified;
}

// Probe classes already told to have changed since their registration.
XStringSet ourChangedProbeClasses(10);

// The registered class file when the loader is about to define another one
// under the probe's name for the probe's own loader (its file changed after
// registration: the woven calls expect the registered callbacks); null to
// keep the bytes.
const XVector<unsigned char, 10>* registeredInstead(const ProbeDescriptor* probe, const LoadingClassLoader* loading,
                                                    int length, const unsigned char* bytes, const XS& dotted) {
  const XVector<unsigned char, 10>& registered = probe->classBytes;
  if (registered.length == 0) return nullptr;
  if (registered.length == length && std::memcmp(registered.items, bytes, static_cast<size_t>(length)) == 0) {
    return nullptr;
  }
  if (!isProbeHomeLoader(probe, loading)) return nullptr;
  if (ourChangedProbeClasses.add(dotted)) {
    Logger::message(XS("Probe class ") + dotted +
                    " has changed on disk since it was registered; the registered class is loaded in its place");
  }
  return &registered;
}

// The methods of a dropped class lose the marks of instrumentation.
void clearInstrumentedFlags(ClassFile* cf, const XS& internalName) {
  if (ourDB == nullptr) Logger::error("db is NULL", SOURCE, __LINE__);
  XS className = SignatureUtil::convertClassSignatureToFullName(internalName.text);
  XS source = cf->getSourceName();
  XVector<MethodInfo*, 10>& methods = cf->getMethods();
  for (int i = 0; i < methods.length; i++) {
    MethodInfo* m = methods.items[i];
    const XS& descriptor = m->getDescriptor();
    int index = XMethod::getByName(className, m->getName(), SignatureUtil::convertMethodSignatureToParameters(descriptor),
                                   SignatureUtil::convertClassSignatureToFullName(m->getReturnType().text), source,
                                   m->isNative());
    MethodRecord* record = ourDB->methodTable->getRecord(index, true);
    int flags = record->flags & ~(METHOD_FLAG_PROBE_INSTRUMENTED | METHOD_FLAG_INSTRUMENTED);
    if (flags != record->flags) {
      record->flags = flags;
      record->stamp = ourDB->currentStamp;
    }
  }
}

void countAndLog(const XS& dotted, long elapsed, bool modified) {
  ourProcessedCount++;
  ourTotalNs += elapsed;
  if (modified) ourInstrumentedCount++;
  if (bciLogging()) {
    XS line;
    appendPhasePrefix(line);
    line.append(dotted);
    if (elapsed > 999999) {
      line.appendChar(' ');
      line.appendNanosAsMs(elapsed);
    }
    if (!modified) line = line + " SAME";
    Logger::message(line);
  }
  if (debugBciTimes() || isStatisticsLineDue(ourProcessedCount)) {
    Logger::messageWithStats(XS("total classes: processed=") + XS(ourProcessedCount) + " instrumented=" +
                             XS(ourInstrumentedCount) + " " + XS(ourTotalNs / 1000000) + "ms");
  }
}

// Step 5 of the callback: a redefinition wraps natives again only when the
// live class carries wrapped ones.
bool liveClassHasWrappedNatives(jvmtiEnv* jvmti, jclass klass, const XS& name) {
  jint count = 0;
  jmethodID* methods = nullptr;
  jvmtiError error = jvmti->GetClassMethods(klass, &count, &methods);
  if (error != JVMTI_ERROR_NONE) {
    if (callbackDebugBci()) {
      Logger::message(XS("warning: h_w_m: redefining ") + name + ": failed to obtain methods: " +
                      XS(static_cast<int>(error)));
    }
    return false;
  }
  bool found = false;
  try {
    for (jint i = 0; i < count && !found; i++) {
      jint modifiers = 0;
      check_JVMTI_error_impl(jvmti->GetMethodModifiers(methods[i], &modifiers), SOURCE, __LINE__);
      if ((modifiers & 0x100) == 0) continue;
      char* methodName = nullptr;
      check_JVMTI_error_impl(jvmti->GetMethodName(methods[i], &methodName, nullptr, nullptr), SOURCE, __LINE__);
      found = methodName != nullptr && XS(methodName).indexOf(ourNativeMethodPrefix.text) >= 0;
      if (methodName != nullptr) deallocate(methodName);
    }
  } catch (const KPXRuntimeException&) {
    deallocate(methods);
    throw;
  }
  deallocate(methods);
  return found;
}

bool decideWrapNatives(jvmtiEnv* jvmti, jclass classBeingRedefined, const XS& name) {
  if (ourOptions.disableNatives) return false;
  if (classBeingRedefined == nullptr) return true;
  bool attached = (ourCapabilities & CAPABILITY_ATTACH_MODE) != 0;
  if (!attached && !ourIsJava9orNewer) return true;
  bool wrap = ourNamesOfClassesWithWrappedNatives.contains(name) &&
              liveClassHasWrappedNatives(jvmti, classBeingRedefined, name);
  if (callbackDebugBci()) {
    Logger::message(XS("h_w_m: redefining ") + name + ": shouldWrap=" + (wrap ? "1" : "0"));
  }
  return wrap;
}

void releaseOutput(jint* newLength, unsigned char** newBytes) {
  unsigned char* bytes = *newBytes;
  *newLength = 0;
  *newBytes = nullptr;
  if (bytes == nullptr) return;
  try {
    deallocate(bytes);
  } catch (const KPXRuntimeException&) {
    // deallocate reported it; the buffer is lost, the class loads unchanged.
  }
}

}  // namespace

ClassFileLoadHookStats getClassFileLoadHookStats() {
  LockHolder lock(&ourLock, "ClassFileLoadHook:stats");
  return ClassFileLoadHookStats{ourProcessedCount, ourInstrumentedCount, ourTotalNs};
}

bool isStatisticsLineDue(long processed) {
  if (processed < 50000) return processed % 1000 == 0;
  if (processed < 500000) return processed % 5000 == 0;
  return processed % 100000 == 0;
}

void appendPhasePrefix(XStringImpl<char>& line) {
  if (ourJVMTI == nullptr) {
    line.append("[-1] ");
    return;
  }
  jvmtiPhase phase = JVMTI_PHASE_LIVE;
  ourJVMTI->GetPhase(&phase);
  if (phase == JVMTI_PHASE_LIVE) return;
  line.appendChar('[');
  line.appendLong(static_cast<long>(phase));
  line.append("] ");
}

void logClass(const XStringImpl<char>& name, const char* text) {
  XS line;
  appendPhasePrefix(line);
  line.append(text);
  line.append(": ");
  line.append(name);
  Logger::message(line);
}

unsigned char* copyToJvmtiMemory(const XVector<unsigned char, 10>& bytes) {
  unsigned char* copy = allocate(bytes.length);
  if (bytes.length > 0) std::memcpy(copy, bytes.items, static_cast<size_t>(bytes.length));
  return copy;
}

void classFileLoadHookHandlerImpl(const XStringImpl<char>& className, int length, const unsigned char* bytes,
                                  int* newLength, unsigned char** newBytes, bool wrapNatives,
                                  bool skipTracingAndAllocation, const LoadingClassLoader* loading) {
  if (length <= 0 || bytes == nullptr || ourVmDeathCalled) return;
  long start = getTimeNs();
  XS dotted = dottedClassName(className);
  if (length < 4 || bytes[0] != 0xCA || bytes[1] != 0xFE || bytes[2] != 0xBA || bytes[3] != 0xBE) {
    logClass(dotted, "skipping non-CAFEBABE");
    return;
  }

  XS dumpBase;
  const XS& dumpDir = dumpDirectory();
  if (dumpDir.length > 0) {
    makeDumpDirectory(dumpDir);
    ourDumpCounter++;
    dumpBase = dumpDir + "/" + underscoredName(className) + "_" + XS(ourDumpCounter);
    writeDump(dumpBase + "_before.class", bytes, length);
  }

  if ((dotted.startsWith("sun.misc.Unsafe") || dotted.startsWith("jdk.internal.misc.Unsafe")) &&
      !ourOptions.isInternalOption("_no_FIX_20160425_1")) {
    if (bciLogging()) logClass(dotted, "skipping (FIX_20160425_1)");
    return;
  }
  if (ourIsJava12orNewer &&
      (dotted.startsWith("java.lang.Module$ReflectionData") || dotted.startsWith("java.lang.WeakPairMap")) &&
      !ourOptions.isInternalOption("_no_FIX_20190122")) {
    if (bciLogging()) logClass(dotted, "skipping (FIX_20190122)");
    return;
  }

  const ProbeDescriptor* ownProbe = nullptr;
  for (int d = 0; d < Probes::ourProbeDescriptors.length; d++) {
    if (Probes::ourProbeDescriptors.items[d]->className == className) {
      ownProbe = Probes::ourProbeDescriptors.items[d];
      break;
    }
  }
  bool substituted = false;
  if (ownProbe != nullptr) {
    noteProbeClassOfAnotherLoader(ownProbe, loading);
    const XVector<unsigned char, 10>* registered = registeredInstead(ownProbe, loading, length, bytes, dotted);
    if (registered != nullptr) {
      bytes = registered->items;
      length = registered->length;
      substituted = true;
    }
  }
  bool inactiveProbeClass = ownProbe != nullptr && isProbeInactive(ownProbe);
  bool tracing = (ourCapabilities & CAPABILITY_TRACING) != 0;
  bool allocation = (ourCapabilities & CAPABILITY_ALLOCATION) != 0;
  if (ownProbe == nullptr && !tracing && !allocation && !wrapNatives && !isOfInterestToProbes(className, dotted)) {
    return;
  }

  if (ourIsJava9orNewer && !forceSunMiscUnsafe() && dotted == "com.tessaro.runtime.Callback") {
    OwnedClass cf(parseClass(length, bytes));
    if (cf.get() == nullptr) {
      logClass(dotted, "invalid class");
      return;
    }
    XVectorSafe<XS> from;
    XVectorSafe<XS> to;
    from.push("sun/misc/Unsafe");
    from.push("compareAndSwapLong");
    to.push("jdk/internal/misc/Unsafe");
    to.push("compareAndSetLong");
    cf.get()->patchConstantPool(&from, &to);
    XVector<unsigned char, 10> out(4096);
    writeResult(cf.get(), newLength, newBytes, out);
    return;
  }

  if (dotted.startsWith("com.tessaro.runtime.")) return;
  if (dotted.startsWith("com.tessaro.probes.") && !inactiveProbeClass) return;
  if (dotted.startsWith("com.tessaro.Natives")) return;
  if (dotted.startsWith("com.tessaro.Constants")) return;

  if ((ourCapabilities & CAPABILITY_ATTACH_MODE) != 0 && !ourVmInitCalled) {
    logClass(dotted, "no init yet");
    return;
  }

  OwnedClass owned(parseClass(length, bytes));
  ClassFile* cf = owned.get();
  if (cf == nullptr) {
    logClass(dotted, "invalid class");
    return;
  }
  if (cf->getMajorVersion() <= 51 && (cf->getAccessFlags() & 0x200) != 0) return;

  bool modified = false;
  bool tooLong = false;
  if (wrapNatives) {
    modified = wrapNativeMethods(cf);
    if (modified && ((ourCapabilities & CAPABILITY_ATTACH_MODE) != 0 || ourIsJava9orNewer)) {
      if (bciLogging()) Logger::message(XS("h_w_m: remember wrapped: ") + className);
      ourNamesOfClassesWithWrappedNatives.add(className);
    }
  }

  if (substituted) modified = true;
  bool retryable = false;
  if (inactiveProbeClass) {
    makeProbeCallbackMethodsEmpty(ownProbe, cf);
    modified = true;
  } else {
    if (ownProbe != nullptr && guardProbeCallbacks(ownProbe, cf)) modified = true;
    bool probesModified = false;
    if (Probes::ourProbeDescriptors.length > 0 && applyProbes(cf, className, dotted, loading)) {
      probesModified = true;
      modified = true;
    }
    if (!skipTracingAndAllocation && (tracing || allocation)) {
      retryable = probesModified && cf->getConstantPool().length <= MAX_CONSTANT_POOL;
      TracingAllocationRequest request;
      // The frames that mount and unmount a virtual thread begin in its
      // carrier's view and end in its own, or the other way round: traced,
      // they would break both threads' traced stacks.
      request.tracing = tracing && !className.startsWith("java/lang/VirtualThread") &&
                        !className.startsWith("jdk/internal/vm/Continuation");
      request.allocation = allocation;
      if (instrumentForTracingAndAllocation(cf, &tooLong, request)) modified = true;
    }
    if (tooLong) logClass(dotted, "warning: bytecode too long after T&A");
  }
  // Frames may name classes the pool gets only now: the count must include
  // them before it is checked.
  if (!tooLong && modified) cf->resolveDeferredFrameClasses();
  if (!tooLong && modified && cf->getConstantPool().length > MAX_CONSTANT_POOL) {
    logClass(dotted, "warning: resulting constant pool is too big");
    tooLong = true;
  }
  if (tooLong) {
    clearInstrumentedFlags(cf, className);
    if (retryable) {
      logClass(dotted, "warning: trying to proceed with skipping BCI for tracing and allocations");
      classFileLoadHookHandlerImpl(className, length, bytes, newLength, newBytes, wrapNatives, true, loading);
    }
    return;
  }

  countAndLog(dotted, getTimeNs() - start, modified);
  if (!modified) return;
  // Room for the class and what instrumentation usually adds, so the writer
  // rarely grows and copies its buffer.
  XVector<unsigned char, 10> out(length < 4096 ? 4096 : length + length / 2);
  writeResult(cf, newLength, newBytes, out);
  if (dumpBase.length > 0) writeDump(dumpBase + ".class", out.items, out.length);
}

void JNICALL class_file_load_hook_handler(jvmtiEnv* jvmti, JNIEnv* jni, jclass classBeingRedefined, jobject loader,
                                          const char* name, jobject, jint classDataLength,
                                          const unsigned char* classData, jint* newClassDataLength,
                                          unsigned char** newClassData) {
  if (newClassDataLength == nullptr || newClassData == nullptr) return;
  *newClassDataLength = 0;
  *newClassData = nullptr;
  bool completed = guardCallback(SOURCE, __LINE__, [&] {
    LockHolder lock(&ourLock, "ClassFileLoadHook:callback");
    jvmtiPhase phase = JVMTI_PHASE_LIVE;
    jvmti->GetPhase(&phase);
    if (ourIsJava9orNewer && phase == JVMTI_PHASE_PRIMORDIAL) {
      if (callbackDebugBci()) {
        Logger::message(XS("ClassFileLoadHook: [2] ") + (name != nullptr ? name : "") + " - skipped early class");
      }
      return;
    }
    if (callbackDebugBci()) {
      Logger::message(XS("ClassFileLoadHook: [") + XS(static_cast<int>(phase)) + "] " + (name != nullptr ? name : ""));
    }
    XS className;
    try {
      if (name == nullptr) {
        if (classBeingRedefined != nullptr) {
          Logger::error("NULL class name is unexpected for a class being redefined", SOURCE, __LINE__);
        }
        OwnedClass cf(parseClass(classDataLength, classData));
        if (cf.get() == nullptr) {
          logClass("NULL", "invalid class");
          return;
        }
        className = cf.get()->getSignature();
      } else {
        className = name;
      }
      bool wrap = decideWrapNatives(jvmti, classBeingRedefined, className);
      int length = 0;
      LoadingClassLoader loading{jni, loader};
      classFileLoadHookHandlerImpl(className, classDataLength, classData, &length, newClassData, wrap, false,
                                   &loading);
      *newClassDataLength = length;
    } catch (const KPXRuntimeException&) {
      Logger::exceptionCaught(SOURCE, __LINE__);
      Logger::message(XS("warning: the previous exception happened while processing ") + className);
      releaseOutput(newClassDataLength, newClassData);
    }
  });
  if (!completed) releaseOutput(newClassDataLength, newClassData);
}
