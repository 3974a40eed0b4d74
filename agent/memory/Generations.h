// Object generations: each advance adds a "generation" row and stamps every
// heap object that has no generation yet with the new id in the high half
// of its tag in ourJVMTI, so that heap snapshots tell in which period an
// object came into existence.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include "foundation/LockHolder.h"
#include "foundation/XString.h"

class Generations {
 public:
  // 0 until the first advance; the index of the newest "generation" row.
  static int ourCurrentGenerationID;

  static int getCurrentGenerationID() { return ourCurrentGenerationID; }
  // Under ourLock. Walks the whole heap.
  static void advanceGeneration(const LockHolder& lock, JNIEnv* env, const XStringImpl<char>& description);
  // The advance without the heap walk, for a caller that gives every tag
  // below 2^32 the new generation itself (a memory snapshot's numbering)
  // or calls stampHeap later.
  static void addGeneration(const LockHolder& lock, JNIEnv* env, const XStringImpl<char>& description);
  // The advance's heap walk.
  static void stampHeap();
};

// The heap walk's callback: tags below 2^32 get the current generation.
jvmtiIterationControl JNICALL advance_generation_callback(jlong classTag, jlong size, jlong* tag, void* userData);
