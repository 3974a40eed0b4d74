// Virtual threads (Java 21 and later, with the JVM's virtual-thread
// support granted to the agent). What a virtual thread records goes to the
// row of the platform thread that carries it, as its CPU samples do: a
// server's virtual threads, one per request, would each cost a row, its
// frames and its merge. The thread gets a ThreadInfo of its own on its
// first record, without row, for what must follow it from carrier to
// carrier: its buffer (small at first), its traced calls, its pending
// throw and the exception objects it threw, its block. It records with the
// node tree of its carrier of the moment (a tree costs hundreds of
// kilobytes), and its buffer names that carrier before the records that
// use its nodes (ThreadInfo::appendEvent). Java 17 never comes here:
// without the support no ThreadInfo is virtual.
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
  // A new ThreadInfo for the calling virtual thread, in its thread-local
  // storage and among the live ones; null when the VM is ending.
  static ThreadInfo* start(JNIEnv* jni);
  // At the virtual thread's end, in the thread. Its ThreadInfo is retired
  // later, with others, by a thread that holds ourLock anyway: until then
  // it stays among the live ones, and every reader plays its records.
  static void end(jthread thread, ThreadInfo* info);
  // Plays the records of the ended virtual threads into their carriers'
  // rows, and lets their ThreadInfos go.
  static void retireEnded(const LockHolder& lock);
};
