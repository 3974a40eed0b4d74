// The exception objects a thread has thrown; see ExceptionMemo.h.
#include "cpu/ExceptionMemo.h"

namespace {

// A copy sized for what the map holds, without its removed slots.
template <class V>
void remake(XMap<int, V>*& map) {
  XMap<int, V>* fresh = new XMap<int, V>(2 * map->count + 64);
  for (int i = 0; i < map->capacity; i++) {
    if (map->states[i] == xhash::FULL) fresh->put(map->keys[i], map->values[i]);
  }
  delete map;
  map = fresh;
}

// Removals leave their slots taken until the map grows: a map that
// forgets as much as it learns is made afresh once it is mostly empty.
void compact(XMap<int, int>*& map) {
  if (map->capacity < 1024 || map->capacity < 8 * map->count) return;
  remake(map);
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
  if (object == nullptr) return;
  myHeld->put(id, object);
  myLastHeld = object;
}

void ExceptionMemo::compactHeld() { remake(myHeld); }

void ExceptionMemo::releaseHeld(JNIEnv* jni) {
  if (myHeld == nullptr) return;
  for (int i = 0; i < myHeld->capacity; i++) {
    if (myHeld->states[i] == xhash::FULL) jni->DeleteWeakGlobalRef(myHeld->values[i]);
  }
  delete myHeld;
  myHeld = nullptr;
  myLastHeld = nullptr;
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
