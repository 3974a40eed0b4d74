// Retransformation of the classes loaded before the agent attached: done
// once, in batches, the first time a mode needs instrumented classes or
// the Java side asks for it.
#pragma once

#include <jni.h>

// Does nothing once the before-attach tags are consumed (or never made).
void retransformClassesLoadedBeforeAgentAttached(JNIEnv* jni);

// Classes per batch: the size option when positive, else n divided by the
// count option (10 when below 1), rounded up.
int attachRetransformBatchSize(int classCount, int sizeOption, int countOption);
