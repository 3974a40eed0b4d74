// Reachability over a storage's references into Java bit sets (plain and
// strong marking, what an excluded set alone keeps reachable) and the depth
// of every object from the GC roots. Walks are iterative. Indexes from Java
// are checked once per start, never inside the walk; a failure found while
// arrays are held is raised after they are released.
#include <exception>

#include "analysis/AnalysisNatives.h"
#include "foundation/Guard.h"
#include "foundation/JniCriticalArray.h"
#include "foundation/JniUtils.h"
#include "foundation/Logger.h"

void markAsVisited(ObjectStorage* storage, int start, int* bits) {
  if (start <= 0) failAt(506);
  RefTable& refs = storage->refs;
  XVector<int, 10> stack;
  stack.push(start);
  BigIntArrayIterator64 it;
  while (stack.length > 0) {
    int x = stack.items[--stack.length];
    if (isBitSet(bits, x)) continue;
    setBit(bits, x);
    refs.initReferenceIterator(&it, x);
    while (it.hasNext()) {
      int t = it.next();
      if (t != 0 && !isBitSet(bits, t)) stack.push(t);
    }
  }
}

namespace {

void markAsVisitedStrong(ObjectStorage* storage, int start, int* bits, const int* pairs, int pairsLength,
                         int skipObject, int skipSlot) {
  if (start <= 0) failAt(545);
  if (pairsLength % 2 != 0) failAt(546);
  RefTable& refs = storage->refs;
  XVector<int, 10> stack;
  stack.push(start);
  BigIntArrayIterator64 it;
  while (stack.length > 0) {
    int x = stack.items[--stack.length];
    if (isBitSet(bits, x)) continue;
    setBit(bits, x);
    int key = refs.getRefCount(x) > 0 ? refs.getRef(x, 0) : 0;
    refs.initReferenceIterator(&it, x);
    for (int k = 0; it.hasNext(); k++) {
      int t = it.next();
      if (t == 0 || isBitSet(bits, t)) continue;
      if (x == skipObject && k == skipSlot) continue;
      bool skipped = false;
      for (int p = 0; p < pairsLength && !skipped; p += 2) skipped = pairs[p] == key && pairs[p + 1] == k;
      if (!skipped) stack.push(t);
    }
  }
}

// Runs the marking from every start whose bit is clear; a start outside
// 1..n ends the loop with its failure line kept for after the release.
int markFromStarts(ObjectStorage* storage, const JniCriticalArray& starts, int* bits) {
  const int* s = starts.ints();
  for (jsize k = 0; k < starts.length; k++) {
    int start = s[k];
    if (start < 1 || start >= storage->objectCount) return 506;
    if (!isBitSet(bits, start)) markAsVisited(storage, start, bits);
  }
  return 0;
}

// Raises what the marking left: an exception caught while arrays were
// held, or a failed index check.
void raiseAfterRelease(const std::exception_ptr& failure, int failedLine) {
  if (failure) std::rethrow_exception(failure);
  if (failedLine != 0) failAt(failedLine);
}

void checkNotNull(jarray array, int line) {
  if (array == nullptr) Logger::error("assertion failed: value is NULL", STORAGE_NATIVES, line);
}

}  // namespace

int calculateDepthToGcRoot(ObjectStorage* storage, const int* roots, int rootCount) {
  int n = storage->objectCount;
  BigIntArray64Presized parents("parents", n);
  BigIntVector64 first("current"), second("next");
  BigIntVector64* current = &first;
  BigIntVector64* next = &second;
  ByteColumn& depths = storage->depths;
  for (int i = 0; i < rootCount; i++) {
    int r = roots[i];
    current->add(r);
    parents[r] = -1;
    depths.set(r, 0);
  }
  int level = 2;
  int largest = 0;
  RefTable& refs = storage->refs;
  BigIntArrayIterator64 it;
  for (;;) {
    next->clear();
    for (int i = current->size() - 1; i >= 0; i--) {
      int x = current->get(i);
      refs.initReferenceIterator(&it, x);
      while (it.hasNext()) {
        int t = it.next();
        if (t == 0 || parents[t] != 0) continue;
        next->add(t);
        parents[t] = x;
        depths.set(t, level - 1);
      }
    }
    level++;
    if (next->size() == 0) break;
    if (current->size() > largest) largest = current->size();
    if (next->size() > largest) largest = next->size();
    BigIntVector64* swap = current;
    current = next;
    next = swap;
  }
  return largest;
}

extern "C" {

JNIEXPORT void JNICALL Java_com_tessaro_Natives_f(JNIEnv* env, jclass, jlong handle, jintArray startsArray,
                                                  jintArray visitedArray) {
  guardNative(env, STORAGE_NATIVES, 622, [&] {
    ObjectStorage* storage = storageOf(handle);
    std::exception_ptr failure;
    int failedLine = 0;
    {
      JniCriticalArray starts(env, startsArray, false);
      JniCriticalArray visited(env, visitedArray, true);
      if (!starts.acquire() || !visited.acquire()) return;
      if (!coversObjects(storage, visited.length)) {
        failedLine = 600;
      } else {
        try {
          failedLine = markFromStarts(storage, starts, visited.ints());
        } catch (...) {
          failure = std::current_exception();
        }
      }
    }
    raiseAfterRelease(failure, failedLine);
  });
}

JNIEXPORT void JNICALL Java_com_tessaro_Natives_fStrong(JNIEnv* env, jclass, jlong handle, jintArray candidatesArray,
                                                        jintArray visitedArray, jintArray pairsArray, jint skipObject,
                                                        jint skipSlot) {
  guardNative(env, STORAGE_NATIVES, 660, [&] {
    ObjectStorage* storage = storageOf(handle);
    int n = storage->objectCount;
    std::exception_ptr failure;
    int failedLine = 0;
    {
      JniCriticalArray candidates(env, candidatesArray, false);
      JniCriticalArray pairs(env, pairsArray, false);
      JniCriticalArray visited(env, visitedArray, true);
      if (!candidates.acquire() || !pairs.acquire() || !visited.acquire()) return;
      if (!coversObjects(storage, candidates.length) || !coversObjects(storage, visited.length)) {
        failedLine = 640;
      } else {
        const int* c = candidates.ints();
        int* v = visited.ints();
        try {
          for (int i = 1; i < n; i++) {
            if (isBitSet(c, i) && !isBitSet(v, i)) {
              if (pairs.length % 2 != 0) {
                failedLine = 546;
                break;
              }
              markAsVisitedStrong(storage, i, v, pairs.ints(), pairs.length, skipObject, skipSlot);
            }
          }
        } catch (...) {
          failure = std::current_exception();
        }
      }
    }
    raiseAfterRelease(failure, failedLine);
  });
}

JNIEXPORT void JNICALL Java_com_tessaro_Natives_f0m(JNIEnv* env, jclass, jlong handle, jintArray excludedArray,
                                                    jintArray startsArray, jintArray resultArray) {
  guardNative(env, STORAGE_NATIVES, 699, [&] {
    checkNotNull(excludedArray, 672);
    checkNotNull(startsArray, 673);
    checkNotNull(resultArray, 674);
    ObjectStorage* storage = storageOf(handle);
    std::exception_ptr failure;
    int failedLine = 0;
    {
      JniCriticalArray excluded(env, excludedArray, false);
      JniCriticalArray result(env, resultArray, true);
      JniCriticalArray starts(env, startsArray, false);
      if (!excluded.acquire() || !result.acquire()) return;
      if (!coversObjects(storage, excluded.length) || !coversObjects(storage, result.length)) {
        failedLine = 680;
      } else {
        const int* x = excluded.ints();
        int* r = result.ints();
        // Words past the excluded set's end exclude nothing.
        jsize common = excluded.length < result.length ? excluded.length : result.length;
        for (jsize w = 0; w < common; w++) r[w] |= x[w];
        if (!starts.acquire()) return;
        try {
          failedLine = markFromStarts(storage, starts, r);
        } catch (...) {
          failure = std::current_exception();
        }
        starts.release();
        for (jsize w = 0; w < result.length; w++) r[w] = ~r[w] | (w < common ? x[w] : 0);
      }
    }
    raiseAfterRelease(failure, failedLine);
  });
}

JNIEXPORT void JNICALL Java_com_tessaro_Natives_f0o(JNIEnv* env, jclass, jlong handle, jintArray excludedArray,
                                                    jint from, jint to, jintArray startsArray, jintArray resultArray) {
  guardNative(env, STORAGE_NATIVES, 746, [&] {
    checkNotNull(excludedArray, 719);
    checkNotNull(startsArray, 720);
    checkNotNull(resultArray, 721);
    ObjectStorage* storage = storageOf(handle);
    if (from < to && (from < 0 || to > env->GetArrayLength(excludedArray))) failAt(723);
    std::exception_ptr failure;
    int failedLine = 0;
    {
      JniCriticalArray excluded(env, excludedArray, false);
      JniCriticalArray result(env, resultArray, true);
      JniCriticalArray starts(env, startsArray, false);
      if (!excluded.acquire() || !result.acquire()) return;
      const int* x = excluded.ints();
      int* r = result.ints();
      for (int k = from; k < to && failedLine == 0; k++) {
        if (x[k] < 0 || x[k] >= storage->objectCount) failedLine = 725;
      }
      if (!coversObjects(storage, result.length)) failedLine = 727;
      if (failedLine == 0) {
        for (int k = from; k < to; k++) setBit(r, x[k]);
        if (!starts.acquire()) return;
        try {
          failedLine = markFromStarts(storage, starts, r);
        } catch (...) {
          failure = std::current_exception();
        }
        starts.release();
        for (jsize w = 0; w < result.length; w++) r[w] = ~r[w];
        for (int k = from; k < to; k++) setBit(r, x[k]);
      }
    }
    raiseAfterRelease(failure, failedLine);
  });
}

JNIEXPORT void JNICALL Java_com_tessaro_Natives_calculateDepthToGcRoot(JNIEnv* env, jclass, jlong handle,
                                                                       jintArray rootsArray) {
  guardNative(env, STORAGE_NATIVES, 836, [&] {
    ObjectStorage* storage = storageOf(handle);
    XVector<int, 10> roots;
    fillVectorFromJArray(env, &roots, rootsArray);
    int n = storage->objectCount;
    for (int i = 0; i < roots.length; i++) {
      if (roots.items[i] < 1 || roots.items[i] >= n) failAt(800);
    }
    int largest = calculateDepthToGcRoot(storage, roots.items, roots.length);
    Logger::messageWithStats(textAndNumber("depth_to_gc_roots: maxFrontSize: ", largest));
  });
}

}  // extern "C"
