// Virtual threads (Java 21 and later, with the JVM's virtual-thread
// support granted to the agent). A virtual thread gets a ThreadInfo of its
// own on its first record: its own buffer (small at first), thread row,
// exceptions, blocks and traced calls. It has no node tree of its own (one
// costs hundreds of kilobytes): it records with the tree of the platform
// thread that carries it at the moment, and its buffer names that carrier
// before the records that use its nodes (ThreadInfo::appendEvent).
// Java 17 never comes here: without the support no ThreadInfo is virtual.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include "foundation/LockHolder.h"

class ThreadInfo;

class VirtualThreads {
 public:
  // Whether the JVM gave the agent its virtual-thread support.
  static bool supported();
  // The JNI handles that the lookups below need, once the VM runs Java
  // code (VM init or attach); nothing without the support.
  static void init(JNIEnv* jni);

  // The ThreadInfo of the platform thread that runs the calling code: the
  // thread itself, or the carrier of the virtual thread that runs it. Null
  // when that thread has none.
  static ThreadInfo* platformThreadInfo(JNIEnv* jni);
  // Set by a platform thread's own start handling, cleared at its end.
  static void setPlatformThreadInfo(ThreadInfo* info);
  // Whether the calling thread is a virtual thread.
  static bool currentIsVirtual(JNIEnv* jni);
  // The Java thread id of a thread object.
  static long threadId(JNIEnv* jni, jobject thread);

  // The TRN of the live virtual thread with the Java thread id; 0 when it
  // has no ThreadInfo. Any thread, without ourLock; never allocates.
  static int trnOfId(long javaId);
  static void add(const LockHolder& lock, long javaId, int trn);
  static void remove(const LockHolder& lock, long javaId);
  // Every virtual thread goes, with the database.
  static void forgetAll(const LockHolder& lock);
};
