// The built-in class-loading probe, which has no Java class: the agent
// records every class the JVM loads as a "loaded" row and every unloaded one
// as an "unloaded" row of the event table "Class Loading". Rows are made at
// the load, not at the preparation: many loaded classes are never prepared
// (a class literal, an instanceof target). A recorded class carries a heap
// copy of its name as its tag in the class-unload JVMTI environment; the
// freed class hands the name back through that tag.
#pragma once

#include <jni.h>

#include "db/DBRecords.h"
#include "foundation/LockHolder.h"
#include "foundation/SynchronizedQueue.h"
#include "foundation/XString.h"

class TopProbe;

class ClassLoadingProbe {
 public:
  static constexpr const char* TABLE_DESCRIPTION =
      "Class Loading\n5\nuptime_ns\n1\nthread\n0\nframe\n0\nClass\n4\nLoaded or Unloaded\n2\n";

  // -1 until the table exists; written at registration.
  static int ourTableIndex;
  static TopProbe* ourTopProbe;
  // Names of unloaded classes waiting for their row; owned by the queue.
  static SynchronizedQueue<XStringImpl<char>*> ourUnloadedClassNames;

  // Creates the table and the top probe, once per process; the database
  // must exist.
  static void createTopProbeByName(const XStringImpl<char>& name);
  // Once per recording, as it begins (VM init, an attach, or a later
  // registration): the classes loaded so far get no row, also when another
  // loader asks for one of them later.
  static void markClassesLoadedBefore(JNIEnv* jni);
  // On the loading thread, without the global lock: a row for a class the
  // JVM has just defined; a class it reports again, for another loader
  // that asks for it, has its tag already.
  static void onClassLoad(const NoLock& noLock, JNIEnv* env, jclass klass);
  // On whatever thread frees the class; takes only the queue's lock.
  static void onClassUnload(jlong tag);
  // Writes the pending "unloaded" rows after playing every thread's events;
  // the caller holds ourLock.
  static void flushUnloadedClassesToDB(const LockHolder& lock);
  // Forgets the table, its probe and its queued names along with the
  // database they belong to, so that the next registration makes the
  // table in the new one.
  static void forgetDatabase(const LockHolder& lock);
};

// A new heap string with the dotted name of a class signature of the form
// "L<name>;", equal to what classSignatureToJavaName gives; null for any
// other form.
XStringImpl<char>* newDottedClassName(const char* signature);
// True when the probe must record nothing now.
bool isProbeOff();
// Sets the "Class" and "Loaded or Unloaded" cells of a row (may be null).
void fillRow(const LockHolder& lock, EventRecord* record, int classNameId, int kindId);
