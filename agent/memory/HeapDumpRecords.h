// The sub-records of a memory snapshot's heap dump segment and the heap
// callbacks that write them: a class dump per class layout, an instance or
// object-array dump per object with zero-filled placeholders for its values
// (their file offsets kept for the patch pass), a primitive-array dump per
// primitive array and a GC root per root. Every object record starts with
// an object-info block: size, generation, persistent id, allocation site.
// A walk ends at the first record after its writer failed to write.
#pragma once

#include <jni.h>
#include <jvmti.h>

class SnapshotWriter;
class _ClassInfo;

const int HEAP_DUMP_SEGMENT_TAG = 0x1C;

// Before a sub-record of about `estimate` bytes: ends the open segment and
// begins another when its length would pass 0xFFFFFFFE.
void segmentRollover(SnapshotWriter& writer, long estimate);
// Whether the open segment can grow by that many bytes.
bool segmentHasRoom(SnapshotWriter& writer, long bytes);

void retrieveJavaObjectInfo(long tag, int* persistentObjectId, int* thread, int* frame, long* allocTimeMs);
void writeObjectInfoExt(SnapshotWriter& writer, long tag, long size);
void writeClassDump(long classTag, _ClassInfo& classInfo, SnapshotWriter& writer);

jint JNICALL dump_instance_and_object_array_placeholders(jlong classTag, jlong size, jlong* tagPtr, jint length,
                                                         void* userData);
// Around the placeholder pass: room for the largest instance field block,
// which is held back until its primitive fields are in; the end writes the
// last one.
void beginFieldBlocks(long largestBlock);
void endFieldBlocks(SnapshotWriter& writer);
void releaseFieldBlocks();
// The primitive-field callback of the placeholder pass: instance values go
// into the held-back block of their object.
jint JNICALL dump_primitive_fields(jvmtiHeapReferenceKind kind, const jvmtiHeapReferenceInfo* info,
                                   jlong objectClassTag, jlong* objectTagPtr, jvalue value,
                                   jvmtiPrimitiveType valueType, void* userData);
jint JNICALL dump_primitive_arrays_progress_updater(jlong classTag, jlong size, jlong* tagPtr, jint length,
                                                    void* userData);
jint JNICALL dump_primitive_arrays(jlong classTag, jlong size, jlong* tagPtr, jint elementCount,
                                   jvmtiPrimitiveType elementType, const void* elements, void* userData);
// One pass for both object phases: the placeholders go to the pass's
// writer, ticking the progress for both phases, and the primitive arrays,
// without segment rollover, to the aside writer, whose bytes follow the
// placeholders once the pass is over (the caller has made sure that no
// rollover would have been due).
void setPrimitiveArraysAside(SnapshotWriter* aside);
jint JNICALL dump_objects_counting_both_phases(jlong classTag, jlong size, jlong* tagPtr, jint length,
                                               void* userData);
jint JNICALL dump_primitive_arrays_aside(jlong classTag, jlong size, jlong* tagPtr, jint elementCount,
                                         jvmtiPrimitiveType elementType, const void* elements, void* userData);
jvmtiIterationControl JNICALL heap_root_callback_new(jvmtiHeapRootKind rootKind, jlong classTag, jlong size,
                                                     jlong* tagPtr, void* userData);
jvmtiIterationControl JNICALL stack_reference_callback_new(jvmtiHeapRootKind rootKind, jlong classTag, jlong size,
                                                           jlong* tagPtr, jlong threadTag, jint depth,
                                                           jmethodID method, jint slot, void* userData);
