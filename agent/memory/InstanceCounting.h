// Instance counting: one heap walk counts the live objects and their
// shallow sizes per loaded class into the "instance_count" table. A class
// is known by its tag in ourJVMTI_ClassInstanceStats, which is also its row
// index, so a class keeps its row for the life of the process.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include "foundation/LockHolder.h"
#include "foundation/XMap.h"

class InstanceCounting {
 public:
  static constexpr int INSTANCE_COUNT_TABLE_BIT = 1 << 6;

  // Row index -> counts; null when nothing was gathered.
  XMap<int, SizeAndCount>* counts;
  // Row index -> name (owned) of the classes given a row by this gathering.
  XMap<int, char*>* newNames;

  // tables: a table set; with the instance_count bit the heap is walked at
  // once. markHolders: the walk also marks the threads and method handles
  // among the hidden holders of a memory snapshot (HiddenHolders.h). Runs
  // without ourLock.
  InstanceCounting(JNIEnv* env, int tables, bool markHolders = false);
  ~InstanceCounting();

  InstanceCounting(const InstanceCounting&) = delete;
  InstanceCounting& operator=(const InstanceCounting&) = delete;

  void gatherClassInstanceStatistics(JNIEnv* env, bool markHolders = false);
  // Under ourLock: changed rows get the current stamp, others keep theirs.
  void updateDatabase(const LockHolder& lock);

 private:
  JNIEnv* myEnv;
  // This gathering marked the hidden holders.
  bool myMarking;
};

// user data: the gathering's state; counts one object of a tagged class.
jvmtiIterationControl JNICALL class_instance_statistics_callback(jlong classTag, jlong size, jlong* tag,
                                                                 void* userData);
