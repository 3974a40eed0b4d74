// What the front end's snapshot analysis natives share: the storage and
// database handles (a registry of live ones, so that a second delete is
// refused instead of freeing twice), the index checks made once per row or
// start, and bit sets over objects.
#pragma once

#include <jni.h>

#include "analysis/ObjectStorage.h"
#include "foundation/XString.h"

// Source name of the storage natives' log places.
extern const char* const STORAGE_NATIVES;

enum class HandleKind { Storage, Database };

void registerHandle(HandleKind kind, jlong handle);
// False when the handle is not live (never made, or deleted already).
bool unregisterHandle(HandleKind kind, jlong handle);

inline ObjectStorage* storageOf(jlong handle) { return reinterpret_cast<ObjectStorage*>(handle); }

// "assertion failed" at the storage natives' place `line`.
[[noreturn]] void failAt(int line);

inline void checkObject(const ObjectStorage* storage, int obj, int line) {
  if (obj < 0 || obj >= storage->objectCount) failAt(line);
}

inline bool isBitSet(const int* bits, int i) { return (bits[i >> 5] >> (i & 31)) & 1; }
inline void setBit(int* bits, int i) { bits[i >> 5] |= 1 << (i & 31); }

// A bit set of `words` ints covers every object of the storage.
inline bool coversObjects(const ObjectStorage* storage, long words) { return words * 32 >= storage->objectCount; }

XStringImpl<char> textAndNumber(const char* text, long value);

// Marks start (1..n) and everything reachable from it through unmarked
// objects; iterative.
void markAsVisited(ObjectStorage* storage, int start, int* bits);
// Breadth first from the roots (each 1..n) into the depth column; returns
// the largest front.
int calculateDepthToGcRoot(ObjectStorage* storage, const int* roots, int rootCount);
