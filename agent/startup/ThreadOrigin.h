// Where a thread's OS thread came from, for its start event. The JVM makes
// most threads itself, and until their start event they did nothing but
// their own set-up. Two kinds began outside the JVM and may have run long
// before: the thread that created the JVM (the launcher's, which runs main)
// and every thread that attaches itself through JNI (a native thread, the
// launcher's thread again as "DestroyJavaVM" after main). The agent tells
// them apart by wrapping the JavaVM's attach functions, which mark the
// calling thread while the JVM attaches it and posts its start event. No
// stack is read. Where the JavaVM's function table cannot be replaced, no
// thread counts as made by the JVM.
#pragma once

#include <jni.h>

// Wraps the attach functions of the JavaVM's table, once; with
// creatingThread, the calling thread (the one that creates the JVM) counts
// as begun outside it for good. False, with nothing changed, when the
// table's place is not writable.
bool watchThreadOrigins(JavaVM* vm, bool creatingThread);

// In a thread's start event: whether the JVM made the OS thread for it, so
// that all the CPU time the OS thread used is the thread's own.
bool isThreadMadeByTheJvm();

// Tests: back to no table watched (the tables stay as they are).
void forgetThreadOrigins();
