// The full collections the agent asks the JVM for: before a memory
// snapshot, to retire the threads' allocation buffers, and for the front
// end. A collection may wait as long as a thread holds a JNI critical
// region, and nothing can call it off: each request runs on the agent
// thread "KPXAgent-Collector", and the asker waits a bounded time
// (internal option "_collection_wait_ms", default 60 s). A request still in
// flight is joined, never stacked. From the start of the JVM's exit a wait
// that began before it lasts no more than EXIT_COLLECTION_WAIT_MS, and
// under a collector that stops at exit no request starts once the
// shutdown hooks run and none is waited for once they are done.
#pragma once

#include <jni.h>

const int EXIT_COLLECTION_WAIT_MS = 10000;

enum class Collection {
  DONE,
  NOT_WANTED,         // "_no_jvmti_gc"
  COLLECTOR_STOPPED,  // the collector's stop at exit is near
  TIMED_OUT,          // not ended within the bound
  EXIT_BEGUN,         // not ended within the exit's allowance
};

// A JVMTI error of the collection is fatal at the caller's place.
Collection forceGarbageCollection(JNIEnv* env, const char* file, int line);
// The same for a snapshot: none once the VM exits under a collector whose
// threads have stopped by then (a request would never end). The exit's own
// snapshot waits the whole bound.
Collection forceGarbageCollectionForSnapshot(JNIEnv* env, const char* file, int line);
// What a capture reports when it gives up its collection.
const char* collectionFailureText(Collection collection);
// From the shutdown hooks on (or the exit's first sign without them):
// waits that began before end within the exit's allowance.
void noteExitBegun();
// Told at the start when the collector is a concurrent one whose threads
// stop at exit.
void noteCollectorStopsAtExit();
// The JVM's exit is past its shutdown hooks: under a collector that stops
// then, a request in flight is never answered, and its waits end at once.
void noteExitPastHooks();
// After an attach failed: the collector thread ends, unless a collection
// holds it.
void stopCollectorThread();
// Before the JVM stops a concurrent collector's threads: no collection is
// asked for from now on; waits up to the exit's allowance for a request in
// flight, which the collector still ends.
void stopCollectionRequests();
