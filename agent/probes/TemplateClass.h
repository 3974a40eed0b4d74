// The method-listener trigger template: a copy of the template probe class
// with the trigger's macros replaced and the unused callback variants
// removed.
#pragma once

#include <jni.h>

// A new byte array with the patched class; null with a Java exception
// pending for a null array or a template that cannot be read.
jbyteArray patchTemplateClass(JNIEnv* env, jobjectArray macroValuePairs);
