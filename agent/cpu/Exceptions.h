// Exception telemetry: the JVMTI Exception and ExceptionCatch callbacks pair
// a throw with its catch and append one exception record to the throwing
// thread's buffer; playing it counts the (thread, throw frame, catch frame,
// class) row of the "exception" table. An exception object seen again in
// the same thread moves its count on, however many others came in between,
// so it ends at its final catch site; another thread counts it once again.
// A throw that native code or the JVM gets before any Java catcher counts
// with no catch site; the agent's own threads count nothing.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include "foundation/LockHolder.h"
#include "foundation/XMap.h"
#include "foundation/XMapKeys.h"
#include "foundation/XSet.h"

class ThreadInfo;

// Where an exception event took place in JVMTI terms; a null method for
// nowhere (an exception nothing in the thread catches).
struct CodeLocation {
  jmethodID method;
  jlocation location;
};

class Exceptions {
 public:
  // Key -> row of the "exception" table.
  static XMap<ExceptionKey, int>* ourExceptionKey2DBIndex;
  // Last exception id given (ids are tags of the exception objects).
  static int ourExceptionIdCounter;

  // The catches and rethrows of the exit by exception that tracing puts
  // behind each traced method are not the program's: the throw stays
  // pending until the program catches it or it leaves the thread.
  static void handleException(const NoLock& noLock, JNIEnv* jni, ThreadInfo* info, jobject exception,
                              CodeLocation thrown, CodeLocation catcher);
  static void handleExceptionCatch(const NoLock& noLock, JNIEnv* jni, ThreadInfo* info, jobject exception,
                                   CodeLocation caught);

  // At the thread's end: a throw still waiting for its catch met none in
  // Java code, and the thread lets go of its exception objects.
  static void settleAtThreadEnd(ThreadInfo* info);

  // Moves the rows of the threads in the set to "<Oldest finished threads>".
  static void mergeExceptionUsage(const LockHolder& lock, XSet<int>* trns);
  // Forgets every exception row, class tag and exception id tag.
  static void clearExceptions(const LockHolder& lock);

  // Back to the state at library load, for a new database (tests, the attach after a failed one).
  static void reset();
};

// The place's offset in an exit by exception of a traced method, -1 when it
// lies elsewhere. Those exits end the code of every traced method; a
// constructor has a second one, for its code before its super or this call,
// right before the other. A method without them may have code of its own
// there, so its catch is taken for the exit's only with its rethrow in the
// same method next.
int offsetInExitByException(ThreadInfo* info, JNIEnv* jni, CodeLocation place);

// The class name string id of the exception's class, cached as the class's
// tag; 0 for a null exception or a class without a name.
int getExceptionClassNameStrID(JNIEnv* jni, jobject exception);
// The exception object's id, given on first sight; 0 for null.
int getExceptionID(jobject exception);
