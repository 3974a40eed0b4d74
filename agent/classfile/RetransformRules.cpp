// Retransformation rules; see Retransformation.h and RetransformRules.h.
#include "classfile/RetransformRules.h"

#include <jvmti.h>

#include <cstring>

#include "classfile/ClassFile.h"
#include "foundation/JniUtils.h"
#include "foundation/LockHolder.h"
#include "foundation/Logger.h"
#include "foundation/XLock.h"
#include "foundation/XVector.h"
#include "startup/AgentGlobals.h"
#include "startup/JvmtiUtils.h"

namespace {

typedef XStringImpl<char> XS;

const char* const SOURCE = "RetransformRules";

bool isLargeMethodSetEmpty() {
  LockHolder lock(&ourLock, "RetransformRules:27");
  return ourClassesWithLargeMethods.size == 0;
}

}  // namespace

bool isClassRetransformFailure(jvmtiError error) {
  switch (error) {
    case JVMTI_ERROR_INVALID_CLASS:
    case JVMTI_ERROR_INVALID_CLASS_FORMAT:
    case JVMTI_ERROR_CIRCULAR_CLASS_DEFINITION:
    case JVMTI_ERROR_FAILS_VERIFICATION:
    case JVMTI_ERROR_UNSUPPORTED_VERSION:
    case JVMTI_ERROR_NAMES_DONT_MATCH:
    case JVMTI_ERROR_UNMODIFIABLE_CLASS:
    case JVMTI_ERROR_UNSUPPORTED_REDEFINITION_METHOD_ADDED:
    case JVMTI_ERROR_UNSUPPORTED_REDEFINITION_SCHEMA_CHANGED:
    case JVMTI_ERROR_UNSUPPORTED_REDEFINITION_HIERARCHY_CHANGED:
    case JVMTI_ERROR_UNSUPPORTED_REDEFINITION_METHOD_DELETED:
    case JVMTI_ERROR_UNSUPPORTED_REDEFINITION_CLASS_MODIFIERS_CHANGED:
    case JVMTI_ERROR_UNSUPPORTED_REDEFINITION_METHOD_MODIFIERS_CHANGED:
    case JVMTI_ERROR_UNSUPPORTED_REDEFINITION_CLASS_ATTRIBUTE_CHANGED:
      return true;
    default:
      return false;
  }
}

bool shouldNeverRetransform(const XStringImpl<char>& fullClassName, const XStringImpl<char>& selectingProbe) {
  // The load hook never instruments the agent's own runtime, and the JVM
  // retransforms a class from its bytes as first loaded: Callback would
  // lose the hooks its redefinition gave it for the running modes.
  if (fullClassName.startsWith("com.tessaro.runtime.")) return true;
  if (fullClassName.startsWith("java.lang.invoke.LambdaForm") || fullClassName.indexOf("$$Lambda$") >= 0) {
    XS line = XS("warning: special class will not be retransformed: ") + fullClassName;
    if (selectingProbe.length > 0) line = line + ", which probe " + selectingProbe + " applies to";
    Logger::message(line);
    return true;
  }
  return false;
}

bool interfaceHasCodeToInstrument(jclass interfaceClass) {
  jint count = 0;
  jmethodID* methods = nullptr;
  jvmtiError error = ourJVMTI->GetClassMethods(interfaceClass, &count, &methods);
  // Loaded but not linked yet: its methods cannot be listed, and the hook
  // will find out.
  if (error == JVMTI_ERROR_CLASS_NOT_PREPARED) return true;
  if (error != JVMTI_ERROR_NONE) return false;
  bool found = false;
  for (jint i = 0; i < count && !found; i++) {
    jint modifiers = 0;
    // ACC_ABSTRACT: no code.
    if (ourJVMTI->GetMethodModifiers(methods[i], &modifiers) != JVMTI_ERROR_NONE || (modifiers & 0x400) != 0) continue;
    char* name = nullptr;
    if (ourJVMTI->GetMethodName(methods[i], &name, nullptr, nullptr) != JVMTI_ERROR_NONE) continue;
    found = name != nullptr && std::strcmp(name, "<clinit>") != 0;
    deallocate(name);
  }
  deallocate(methods);
  return found;
}

void retransformLeavingOutFailures(JNIEnv* jni, jclass* classes, int from, int count, RetransformFailures* failures) {
  if (count <= 0) return;
  jvmtiError error = ourJVMTI->RetransformClasses(count, classes + from);
  if (error == JVMTI_ERROR_NONE) return;
  cleanupAfterRetransformClassesFailure(jni);
  if (count > 1 && isClassRetransformFailure(error)) {
    retransformLeavingOutFailures(jni, classes, from, count / 2, failures);
    retransformLeavingOutFailures(jni, classes, from + count / 2, count - count / 2, failures);
    return;
  }
  failures->leftOut(from, count, error);
}

void retransformClassesWithLargeMethods(JNIEnv* jni) {
  if (isLargeMethodSetEmpty()) return;

  jint count = 0;
  jclass* loaded = nullptr;
  LocalRefFrame frame(jni);
  check_JVMTI_error_impl(ourJVMTI->GetLoadedClasses(&count, &loaded), SOURCE, __LINE__);
  frame.hold(loaded, count);

  XVector<jclass, 10> classes;
  XVectorSafe<XS> names;
  {
    LockHolder lock(&ourLock, "RetransformRules:48");
    for (jint i = 0; i < count; i++) {
      XS name = getClassNameJvmti(loaded[i], "");
      if (name.length > 0 && ourClassesWithLargeMethods.contains(name)) {
        classes.push(loaded[i]);
        names.push(name);
      } else {
        // The hook runs on this thread during the retransformation: it
        // must not find thousands of references in its frames.
        frame.drop(i);
      }
    }
  }
  deallocate(loaded);
  if (classes.length == 0) return;

  Logger::message(withSortedLines(XS("Retransform LMC: ") + XS(classes.length), names));

  jvmtiError error = ourJVMTI->RetransformClasses(classes.length, classes.items);
  if (error != JVMTI_ERROR_NONE) {
    Logger::message(XS("warning: retransform LMC failed: ") + getJvmtiErrorName(ourJVMTI, error));
    cleanupAfterRetransformClassesFailure(jni);
  } else {
    Logger::message("Retransform LMC completed");
  }
}
