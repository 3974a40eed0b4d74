// Runtime callback class redefinition; see CallbackRedefinition.h.
#include "classfile/CallbackRedefinition.h"

#include <jvmti.h>

#include "classfile/Check.h"
#include "classfile/ClassFile.h"
#include "classfile/ClassFileLoadHook.h"
#include "cpu/CountingSupport.h"
#include "cpu/Tracing.h"
#include "foundation/DataInput.h"
#include "foundation/DataOutput.h"
#include "foundation/FileUtils.h"
#include "foundation/JniUtils.h"
#include "foundation/LockHolder.h"
#include "foundation/Logger.h"
#include "foundation/XLock.h"
#include "startup/AgentFlags.h"
#include "startup/AgentGlobals.h"
#include "startup/JvmtiUtils.h"
#include "startup/Options.h"
#include "startup/RuntimeArchiveData.h"
#include "startup/SamplingSettings.h"

namespace {

typedef XStringImpl<char> XS;

const char* const SOURCE = "CallbackRedefinition";
const char* const ENTRY = "(IJ)J";
const char* const EXIT_OR_LINE = "(IJ)V";
const char* const INIT = "(Ljava/lang/Object;IISJ)I";

// Frees the JVMTI copy and the class reference on every path.
class RedefinitionResources {
 public:
  explicit RedefinitionResources(JNIEnv* jni) : myJni(jni) {}
  ~RedefinitionResources() {
    if (klass != nullptr) myJni->DeleteLocalRef(klass);
    if (bytes == nullptr) return;
    try {
      deallocate(bytes);
    } catch (const KPXRuntimeException&) {
      // Reported by deallocate; nothing may leave a destructor.
    }
  }
  RedefinitionResources(const RedefinitionResources&) = delete;
  RedefinitionResources& operator=(const RedefinitionResources&) = delete;

  jclass klass = nullptr;
  unsigned char* bytes = nullptr;

 private:
  JNIEnv* myJni;
};

void push(XVectorSafe<CallbackBodyCopy>* out, const char* target, const XS& source, const char* descriptor) {
  CallbackBodyCopy copy;
  copy.target = target;
  copy.source = source;
  copy.descriptor = descriptor;
  out->push(copy);
}

}  // namespace

void chooseCallbackBodies(const CallbackModes& modes, XVectorSafe<CallbackBodyCopy>* out) {
  long cpu = modes.status & 0x100c;
  if (cpu == 0xc) {
    const char* suffix = modes.adaptiveTracing ? "_A" : "_NA";
    push(out, "kpxMethodEntry", XS("methodEntry") + suffix, ENTRY);
    push(out, "kpxMethodExit", XS("methodExit") + suffix, EXIT_OR_LINE);
    if (modes.lineNumbers) push(out, "kpxMethodLine", "methodLine", EXIT_OR_LINE);
  } else if (cpu == 0x1004) {
    push(out, "kpxMethodEntry", XS("methodEntry_CF") + XS(modes.counterFactor), ENTRY);
  }
  long allocation = modes.status & 0x6002;
  if (modes.besideHeapSampling) {
    if (allocation == 0x2) push(out, "kpxInit", "init_A", INIT);
  } else if (allocation == 0x4002) {
    push(out, "kpxInit", XS("init_CF") + XS(modes.counterFactor), INIT);
  } else if ((modes.status & 0x2) != 0) {
    push(out, "kpxInit", "init_A", INIT);
  }
}

CallbackModes currentCallbackModes() {
  CallbackModes modes;
  modes.status = ourStatus;
  modes.adaptiveTracing = ourTracingSettings.adaptive;
  // Without the Java side's Unsafe the line hook could not write its slot.
  modes.lineNumbers = tracingLineNumbersEnabled();
  modes.counterFactor = CountingSupportBase::getFactor();
  const long both = CAPABILITY_ALLOCATION | CAPABILITY_HEAP_SAMPLING;
  modes.besideHeapSampling = (ourCapabilities & both) == both;
  return modes;
}

void copyMethodBody(ClassFile* cf, const XStringImpl<char>& target, const XStringImpl<char>& source,
                    const XStringImpl<char>& descriptor) {
  CF_CHECK_NOT_NULL(cf, SOURCE);
  CF_CHECK(!cf->isBroken(), SOURCE);
  MethodInfo* targetMethod = cf->findMethod(target, descriptor);
  CF_CHECK_NOT_NULL(targetMethod, SOURCE);
  MethodInfo* sourceMethod = cf->findMethod(source, descriptor);
  CF_CHECK_NOT_NULL(sourceMethod, SOURCE);
  targetMethod->copyAttributesFrom(sourceMethod);
}

void readPristineCallbackBytes(XVector<unsigned char, 10>* out) {
  out->clear();
  XS directory = ourOptions.getInternalOption("_agent_cp");
  if (directory.length == 0) {
    for (int i = 0; i < ourCallbackBytecodeSize; i++) out->push(ourCallbackBytecode[i]);
    return;
  }
  readFile(directory + "/com/tessaro/runtime/Callback.class", out);
  CF_CHECK(out->length > 0, SOURCE);
}

void buildCallbackClass(const XVector<unsigned char, 10>& pristine, const CallbackModes& modes,
                        XVector<unsigned char, 10>* out) {
  DataInput in(pristine);
  ClassFile cf(in);
  XVectorSafe<CallbackBodyCopy> copies;
  chooseCallbackBodies(modes, &copies);
  for (int i = 0; i < copies.length; i++) {
    copyMethodBody(&cf, copies[i].target, copies[i].source, copies[i].descriptor);
  }
  CF_CHECK(!cf.isBroken(), SOURCE);
  DataOutput writer(*out);
  cf.writeClass(writer);
}

void redefineCallback(JNIEnv* jni) {
  LockHolder lock(&ourLock, "CallbackRedefinition:redefine");
  RedefinitionResources resources(jni);
  resources.klass = findClass(jni, "com/tessaro/runtime/Callback");
  CF_CHECK_NOT_NULL(resources.klass, SOURCE);
  XVector<unsigned char, 10> pristine(16384);
  readPristineCallbackBytes(&pristine);
  XVector<unsigned char, 10> built(4096);
  buildCallbackClass(pristine, currentCallbackModes(), &built);
  resources.bytes = copyToJvmtiMemory(built);
  jvmtiClassDefinition definition;
  definition.klass = resources.klass;
  definition.class_byte_count = built.length;
  definition.class_bytes = resources.bytes;
  check_JVMTI_error_impl(ourJVMTI->RedefineClasses(1, &definition), SOURCE, __LINE__);
}
