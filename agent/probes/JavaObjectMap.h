// Object maps for probe callbacks: per Java object (by its persistent id,
// a JVMTI tag in ourJVMTI_PersistentObjectIDs) the event id of a probe
// event-table row. An entry goes when its object is freed, and reads as
// absent once its event was deleted from the database. Handles are the
// maps' addresses; only handles of live maps are acted on.
#pragma once

#include <jni.h>

class JavaObjectMap {
 public:
  // A new empty map's handle; 0 when memory ran out.
  static jlong createMap();
  // Frees the map and drops its values from the valid event ids; unknown
  // handles and 0 do nothing.
  static void deleteMap(jlong handle);
  // The event id mapped to the object; 0 when none, stale or unknown map.
  static jint get(jlong handle, jobject object);
  // Stores value (0 removes) unless check is set and the valid previous
  // value differs from expected; returns the previous value. When nothing
  // can be stored (no id for the object, no such map) it returns 0, and
  // with check set something other than expected: -1 for expected 0.
  static jint put(jlong handle, jobject object, jint value, bool check, jint expected);

  // ObjectFree of the persistent-id environment.
  static void onObjectFree(jlong tag);
  // The database deleted the event; the caller may hold ourLock.
  static void removeEvent(int eventId);
  // Every map empties and no event id stays valid, for a new database
  // whose event ids start again; the handles the probes hold stay live.
  static void forgetEvents();
};

// The object's persistent id, assigned on first request (never reused);
// 0 when JVMTI fails.
jlong getPersistentObjectID(jobject object);
