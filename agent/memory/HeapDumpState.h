// The state of one memory snapshot's heap dump, global because JVMTI heap
// callbacks get a single user-data pointer: dump object ids in tags, class
// layouts by class tag, threads' TRNs and top frames, locals by method,
// array lengths and field block positions by dump id. Empty between
// snapshots.
//
// The heap callbacks run on the JVM's VM thread while the capturing thread
// waits in JVMTI holding ourLock: they never throw, take no lock that
// thread holds and call no JNI. A failure inside one is kept (the first
// text wins) and ends the iteration; the capturing thread then fails the
// snapshot with that text.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <new>

#include "cpu/FrameStorage.h"
#include "foundation/KPXRuntimeException.h"
#include "foundation/XMap.h"
#include "foundation/XMapKeys.h"
#include "foundation/XString.h"
#include "foundation/XVector.h"

class _ClassInfo;
class ProgressHelper;

extern XMap<long, _ClassInfo*>* ourClassInfoByTag;
extern XMap<long, ThreadAndFrame>* ourThreadAndFrameByTag;
extern XMap<jmethodID, XVector<StackLocal*, 10>*>* ourStackLocalsByMethod;
// By dump id, N + 1 entries each.
extern int* ourArrayLengths;
extern long* ourInstanceFieldBlockPositions;
extern long ourTagCount;
extern long ourClassClassTag;
extern long ourReferenceCountEstimation;

extern int ourRootKind_JVMTI_HEAP_ROOT_JNI_GLOBAL;
extern int ourRootKind_JVMTI_HEAP_ROOT_SYSTEM_CLASS;
extern int ourRootKind_JVMTI_HEAP_ROOT_MONITOR;
extern int ourRootKind_JVMTI_HEAP_ROOT_THREAD;
extern int ourRootKind_JVMTI_HEAP_ROOT_OTHER;
extern int ourRootKind_JVMTI_HEAP_ROOT_JNI_LOCAL;
extern int ourRootKind_JVMTI_HEAP_ROOT_STACK_LOCAL;

// Gives the tag the next dump id (-counter, then the counter goes down).
// Fails the snapshot once dump ids would pass 2^31 - 1.
long updateTag(long tag, int* counter);
// The dump id of a tagged object; 0 for an untagged one.
int getObjectIndex(long tag);
// An id of this snapshot (1..N): objects tagged after the numbering have none.
inline bool isDumpId(long id) { return id > 0 && id <= ourTagCount; }
long get_tag_impl(jobject object, const char* file, int line);

// A failure the snapshot reports with its text.
struct HeapDumpFailure {
  XStringImpl<char> text;
};

// Keeps the text (the first one wins), logs it as an error and throws.
[[noreturn]] void heapFail(const XStringImpl<char>& text, const char* file, int line);
// The first failure kept since the last clear, or null.
const XStringImpl<char>* heapFailureText();
void clearHeapFailure();
// On the capturing thread after an iteration: throws HeapDumpFailure with
// the kept text.
void throwIfHeapFailed();

// The body of every heap callback: any exception is kept as the failure
// ("assertion failed" when nothing more precise was kept) and the callback
// answers `abort`. Once a failure is kept, every later call answers `abort`
// at once.
template <class R, class Body>
R guardHeapCallback(R abort, Body&& body) noexcept {
  if (heapFailureText() != nullptr) return abort;
  try {
    return body();
  } catch (const KPXRuntimeException&) {
  } catch (const std::bad_alloc&) {
  } catch (...) {
  }
  try {
    if (heapFailureText() == nullptr) heapFail("assertion failed", "HeapDumpState", __LINE__);
  } catch (...) {
  }
  return abort;
}

// Frees the arrays, deletes the layouts and locals and empties the maps.
void releaseHeapDumpState();
