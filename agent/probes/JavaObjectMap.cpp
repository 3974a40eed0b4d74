// Object maps; see JavaObjectMap.h.
#include "probes/JavaObjectMap.h"

#include <jvmti.h>

#include <new>

#include "foundation/LockHolder.h"
#include "foundation/Logger.h"
#include "foundation/XLock.h"
#include "foundation/XMap.h"
#include "foundation/XSet.h"
#include "foundation/XVector.h"
#include "memory/ObjectEnumerator.h"
#include "probes/RegistryLock.h"
#include "startup/AgentGlobals.h"

namespace {

// Keys are whole persistent ids: two objects never share an entry.
typedef XMap<long, int> ObjectMap;

XLock ourJavaObjectMapLock("JavaObjectMapLock");
XLock ourJavaObjectMapLock2("JavaObjectMapLock2");
XVector<ObjectMap*, 10> ourObjectMaps;
// The live handles, so that a forged or deleted handle is never used.
XSet<long> ourObjectMapHandles(10);
XSet<int> ourAllMappedEventIDs(1024);
long ourLastPersistentObjectID = 0;

// The caller holds ourJavaObjectMapLock.
ObjectMap* liveMap(jlong handle) {
  if (handle == 0 || !ourObjectMapHandles.contains(static_cast<long>(handle))) return nullptr;
  return reinterpret_cast<ObjectMap*>(handle);
}

// The tag without assigning one; 0 when there is none or JVMTI fails.
jlong readTag(jobject object) {
  jlong tag = 0;
  if (ourJVMTI_PersistentObjectIDs == nullptr || object == nullptr) return 0;
  if (ourJVMTI_PersistentObjectIDs->GetTag(object, &tag) != JVMTI_ERROR_NONE) return 0;
  return tag;
}

// The answer of a put that stored nothing. A conditional put succeeded
// exactly when it returns `expected`, so it gets something else.
jint notStored(bool check, jint expected) { return check && expected == 0 ? -1 : 0; }

}  // namespace

jlong getPersistentObjectID(jobject object) {
  if (ourJVMTI_PersistentObjectIDs == nullptr || object == nullptr) return 0;
  jlong id = 0;
  {
    LockHolder lock(&ourJavaObjectMapLock2, PROBES_LOCK_PLACE("JavaObjectMap"));
    jlong tag = 0;
    if (ourJVMTI_PersistentObjectIDs->GetTag(object, &tag) != JVMTI_ERROR_NONE) return 0;
    if (tag != 0) return tag;
    id = ++ourLastPersistentObjectID;
    if (ourJVMTI_PersistentObjectIDs->SetTag(object, id) != JVMTI_ERROR_NONE) return 0;
  }
  if (ourObjectEnumerator != nullptr) ourObjectEnumerator->setObjectID(object, static_cast<int>(id));
  return id;
}

jlong JavaObjectMap::createMap() {
  try {
    LockHolder lock(&ourJavaObjectMapLock, PROBES_LOCK_PLACE("JavaObjectMap"));
    ObjectMap* map = new ObjectMap(10);
    long handle = reinterpret_cast<long>(map);
    try {
      ourObjectMapHandles.add(handle);
      ourObjectMaps.push(map);
    } catch (const std::bad_alloc&) {
      ourObjectMapHandles.remove(handle);
      delete map;
      throw;
    }
    return handle;
  } catch (const std::bad_alloc&) {
    Logger::exceptionCaught("JavaObjectMap", 48);
    return 0;
  }
}

void JavaObjectMap::deleteMap(jlong handle) {
  if (handle == 0) return;
  LockHolder lock(&ourJavaObjectMapLock, PROBES_LOCK_PLACE("JavaObjectMap"));
  ObjectMap* map = liveMap(handle);
  if (map == nullptr) return;
  for (int i = 0; i < ourObjectMaps.length; i++) {
    if (ourObjectMaps.items[i] == map) {
      ourObjectMaps.removeRange(i, i + 1);
      break;
    }
  }
  ourObjectMapHandles.remove(static_cast<long>(handle));
  for (int i = 0; i < map->capacity; i++) {
    if (map->states[i] == xhash::FULL) ourAllMappedEventIDs.remove(map->values[i]);
  }
  delete map;
}

jint JavaObjectMap::get(jlong handle, jobject object) {
  if (handle == 0) return 0;
  jlong tag = readTag(object);
  if (tag == 0) return 0;
  LockHolder lock(&ourJavaObjectMapLock, PROBES_LOCK_PLACE("JavaObjectMap"));
  ObjectMap* map = liveMap(handle);
  if (map == nullptr) return 0;
  int value = map->get(static_cast<long>(tag), 0);
  if (value <= 0) return value;
  if (ourAllMappedEventIDs.contains(value)) return value;
  map->remove(static_cast<long>(tag));
  return 0;
}

jint JavaObjectMap::put(jlong handle, jobject object, jint value, bool check, jint expected) {
  if (handle == 0) return notStored(check, expected);
  jlong id = getPersistentObjectID(object);
  // Without an id the object cannot be told from others: nothing stored.
  if (id == 0) return notStored(check, expected);
  long key = static_cast<long>(id);
  LockHolder lock(&ourJavaObjectMapLock, PROBES_LOCK_PLACE("JavaObjectMap"));
  ObjectMap* map = liveMap(handle);
  if (map == nullptr) return notStored(check, expected);
  int previous = map->get(key, 0);
  if (check) {
    if (previous > 0 && !ourAllMappedEventIDs.contains(previous)) {
      map->remove(key);
      previous = 0;
    }
    if (previous != expected) return previous;
  }
  try {
    if (value != 0) {
      map->put(key, value);
      ourAllMappedEventIDs.add(value);
    } else {
      map->remove(key);
    }
  } catch (const std::bad_alloc&) {
    Logger::exceptionCaught("JavaObjectMap", 206);
  }
  if (previous != 0 && previous != value) ourAllMappedEventIDs.remove(previous);
  return previous;
}

void JavaObjectMap::onObjectFree(jlong tag) {
  if (tag == 0) return;
  LockHolder lock(&ourJavaObjectMapLock, PROBES_LOCK_PLACE("JavaObjectMap"));
  for (int i = 0; i < ourObjectMaps.length; i++) ourObjectMaps.items[i]->remove(static_cast<long>(tag));
}

void JavaObjectMap::forgetEvents() {
  LockHolder lock(&ourJavaObjectMapLock, PROBES_LOCK_PLACE("JavaObjectMap"));
  for (int i = 0; i < ourObjectMaps.length; i++) ourObjectMaps.items[i]->clearMap();
  for (int i = 0; i < ourAllMappedEventIDs.capacity; i++) {
    if (ourAllMappedEventIDs.states[i] == xhash::FULL) ourAllMappedEventIDs.remove(ourAllMappedEventIDs.values[i]);
  }
}

void JavaObjectMap::removeEvent(int eventId) {
  if (eventId == 0) return;
  LockHolder lock(&ourJavaObjectMapLock, PROBES_LOCK_PLACE("JavaObjectMap"));
  ourAllMappedEventIDs.remove(eventId);
}
