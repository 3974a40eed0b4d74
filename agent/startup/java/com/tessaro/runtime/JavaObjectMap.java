package com.tessaro.runtime;

/**
 * A map from objects to event ids of probe event tables, held by the agent:
 * it keeps no object alive, an entry goes when its object is collected, and
 * an entry whose event was deleted reads as absent. Event ids are never 0;
 * 0 means "no entry".
 */
public final class JavaObjectMap {
  private final long myHandle;

  public JavaObjectMap() {
    myHandle = Callback.createObjectMap();
  }

  /** Maps the object to the event id (0 removes); returns the previous id. */
  public int put(Object object, int eventId) {
    return Callback.objectMapPut(myHandle, object, eventId, false, 0);
  }

  /** Maps the object to newId only when its current id is expected; true when it did. */
  public boolean putIfEqual(Object object, int expected, int newId) {
    return Callback.objectMapPut(myHandle, object, newId, true, expected) == expected;
  }

  /**
   * Maps the object only when it has no valid entry; returns the current id, 0 when stored (not 0,
   * -1, when the object could not be given an id).
   */
  public int putIfAbsent(Object object, int eventId) {
    return Callback.objectMapPut(myHandle, object, eventId, true, 0);
  }

  public int get(Object object) {
    return Callback.objectMapGet(myHandle, object);
  }

  public boolean contains(Object object) {
    return get(object) != 0;
  }

  /** Removes the entry; returns the previous id. */
  public int remove(Object object) {
    return Callback.objectMapPut(myHandle, object, 0, false, 0);
  }

  @Override
  protected void finalize() {
    Callback.deleteObjectMap(myHandle);
  }
}
