// Retransformation of the classes loaded before the agent attached: done
// once, in batches, the first time a mode needs instrumented classes or
// the Java side asks for it. The VM's exit stops it between batches.
#pragma once

#include <jni.h>

#include "foundation/XString.h"

// Does nothing once the before-attach tags are consumed (or never made).
void retransformClassesLoadedBeforeAgentAttached(JNIEnv* jni);

// Classes per batch: the size option when positive, else n divided by the
// count option (10 when below 1), rounded up.
int attachRetransformBatchSize(int classCount, int sizeOption, int countOption);

// The scope of one attach request: the VM's exit waits for it to return,
// so that the requester gets its answer and no step runs into a dead VM.
class AttachInProgress {
 public:
  AttachInProgress();
  ~AttachInProgress();
  AttachInProgress(const AttachInProgress&) = delete;
  AttachInProgress& operator=(const AttachInProgress&) = delete;
};

// At VM death: no batch starts from now on; waits up to waitMs for the
// batch in flight and the attach in progress. Returns the number of classes
// loaded before the attach that are left uninstrumented, 0 when none.
long stopAttachRetransformationAtExit(int waitMs);

// What the exit's messages add when classes were left: empty when none.
XStringImpl<char> attachRetransformationExitNote();
