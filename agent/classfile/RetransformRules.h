// Retransformation of classes with long methods: such methods get line
// calls only while CPU tracing runs, so every start and stop of tracing
// sends those classes through the load hook again.
#pragma once

#include <jni.h>

#include "classfile/Retransformation.h"

// Retransforms, in one call, every loaded class named in
// ourClassesWithLargeMethods. Called without ourLock; throws
// KPXRuntimeException when the loaded classes cannot be listed.
void retransformClassesWithLargeMethods(JNIEnv* jni);
