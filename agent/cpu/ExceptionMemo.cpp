// The exception objects a thread has thrown; see ExceptionMemo.h.
#include "cpu/ExceptionMemo.h"

namespace {

// Removals leave their slots taken until the map grows: a map that
// forgets as much as it learns is made afresh once it is mostly empty.
void compact(XMap<int, int>*& map) {
  if (map->capacity < 1024 || map->capacity < 8 * map->count) return;
  XMap<int, int>* fresh = new XMap<int, int>(2 * map->count + 64);
  for (int i = 0; i < map->capacity; i++) {
    if (map->states[i] == xhash::FULL) fresh->put(map->keys[i], map->values[i]);
  }
  delete map;
  map = fresh;
}

}  // namespace

ExceptionMemo::~ExceptionMemo() {
  delete myHeld;
  delete myRows;
}

void ExceptionMemo::hold(JNIEnv* jni, int id, jobject exception) {
  if (myHeld == nullptr) myHeld = new XMap<int, jweak>(myInitialCapacity);
  if (myHeld->containsKey(id)) return;
  jweak object = jni->NewWeakGlobalRef(exception);
  // Without a reference the object is not held: thrown again, it counts again.
  if (object != nullptr) myHeld->put(id, object);
}

void ExceptionMemo::releaseHeld(JNIEnv* jni) {
  if (myHeld == nullptr) return;
  for (int i = 0; i < myHeld->capacity; i++) {
    if (myHeld->states[i] == xhash::FULL) jni->DeleteWeakGlobalRef(myHeld->values[i]);
  }
  delete myHeld;
  myHeld = nullptr;
  myPassAt = FIRST_PASS;
}

int ExceptionMemo::take(int id) {
  if (myRows == nullptr || !myRows->containsKey(id)) return -1;
  return myRows->remove(id);
}

void ExceptionMemo::remember(int id, int row) {
  if (myRows == nullptr) myRows = new XMap<int, int>(myInitialCapacity);
  myRows->put(id, row);
}

void ExceptionMemo::forget(int id) {
  if (myRows == nullptr) return;
  myRows->remove(id);
  compact(myRows);
}

void ExceptionMemo::forgetRows() {
  delete myRows;
  myRows = nullptr;
}
