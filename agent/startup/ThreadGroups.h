// The name of a thread's group, read as the thread starts: the JDK clears a
// thread's group as the thread ends, before the JVM's end event, and
// destroys a daemon group once its last thread has ended. Cheap enough for
// every start: the group object comes from the Thread's own field, and each
// group's name is read once and kept with a tag of ourJVMTI_ThreadGroupNames.
#pragma once

#include <jvmti.h>

#include "foundation/LockHolder.h"
#include "foundation/XString.h"

// The name of the thread's group now; empty when it has none (it has
// ended) or cannot be read. Under ourLock, which guards the kept names.
XStringImpl<char> threadGroupName(const LockHolder& lock, JNIEnv* jni, jthread thread);
