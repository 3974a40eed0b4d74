// The allocation-recording object registry as the start-up code and the
// ObjectFree handler reach it. A stand-in until allocation recording is
// built: it keeps its lock's name and notes the calls.
#pragma once

#include <jni.h>

#include "foundation/XString.h"

class ObjectEnumerator {
 public:
  explicit ObjectEnumerator(const XStringImpl<char>& lockName);

  ObjectEnumerator(const ObjectEnumerator&) = delete;
  ObjectEnumerator& operator=(const ObjectEnumerator&) = delete;

  // index: the low 32 bits of a freed object's tag.
  void onObjectFree(int index);
  // Discards every recorded allocator entry.
  void clearAllocators();
  // The object got the persistent id `id` (its low 32 bits).
  void setObjectID(jobject object, int id);

  XStringImpl<char> lockName;
};

// Made by the load sequence; never destroyed.
extern ObjectEnumerator* ourObjectEnumerator;
