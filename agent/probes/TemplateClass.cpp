// The trigger template; see TemplateClass.h.
#include "probes/TemplateClass.h"

#include "classfile/ClassFile.h"
#include "foundation/DataInput.h"
#include "foundation/DataOutput.h"
#include "foundation/FileUtils.h"
#include "foundation/JniUtils.h"
#include "foundation/Logger.h"
#include "startup/Options.h"
#include "startup/RuntimeArchiveData.h"

namespace {

const char* const SOURCE = "TemplateClass";

typedef XStringImpl<char> XS;

XS elementText(JNIEnv* env, jobjectArray array, jint index) {
  jstring element = static_cast<jstring>(env->GetObjectArrayElement(array, index));
  assertJniImpl(env, SOURCE, __LINE__);
  XS text = createXS(env, element);
  if (element != nullptr) env->DeleteLocalRef(element);
  return text;
}

}  // namespace

jbyteArray patchTemplateClass(JNIEnv* env, jobjectArray macroValuePairs) {
  if (macroValuePairs == nullptr) {
    throwException(env, "macroAndValuePairs is null");
    return nullptr;
  }
  XVectorSafe<XS> macros;
  XVectorSafe<XS> values;
  jint count = env->GetArrayLength(macroValuePairs);
  for (jint i = 0; i < count / 2; i++) {
    macros.push(elementText(env, macroValuePairs, 2 * i));
    values.push(elementText(env, macroValuePairs, 2 * i + 1));
  }

  XVector<unsigned char, 10> bytes;
  XS runtimeClasses = ourOptions.getInternalOption("_agent_cp");
  if (runtimeClasses.length > 0) {
    readFile(runtimeClasses + "/com/tessaro/probes/triggers/MethodListenerProbe.class", &bytes);
  } else {
    for (int i = 0; i < ourMethodListenerProbeBytecodeSize; i++) bytes.push(ourMethodListenerProbeBytecode[i]);
  }
  if (bytes.length == 0) Logger::error("assertion failed", "TemplateClass", 44);

  DataInput in(bytes);
  ClassFile templateClass(in);
  if (templateClass.isBroken()) {
    throwException(env, "method listener template is invalid");
    return nullptr;
  }
  templateClass.patchConstantPool(&macros, &values);
  templateClass.removeUnusedMacroMethods();
  XVector<unsigned char, 10> patched(4096);
  DataOutput out(patched);
  templateClass.writeClass(out);
  return newJByteArray(env, &patched);
}
