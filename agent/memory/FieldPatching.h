// The patch pass of a memory snapshot: after the file is closed, the window
// holding the heap dump's placeholders is mapped and the JVM reports every
// primitive field value (a heap iteration) and every reference (a walk from
// the GC roots); each value goes big-endian into its placeholder. The walk
// also collects each class's constant-pool references for the appended
// record.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include "foundation/XString.h"

class FileMemoryMapper;
class _ClassInfo;

extern const char* const MAPPING_FAILED_TEXT;

// Writes one value into its placeholder; 0 writes nothing. Bad indexes and
// mismatches are logged (a few times each) and write nothing.
void putFieldValue(FileMemoryMapper* mapper, const _ClassInfo* classInfo, long blockPosition, int fieldIndex,
                   long value, bool primitive, bool isStatic);

// The checks of putFieldValue (with its warnings): the value's offset in
// its block, or -1 when nothing is written.
int fieldValueOffset(const _ClassInfo* classInfo, int fieldIndex, long value, bool primitive, bool isStatic);
void warnNoFieldBlock(int id, const char* what, int index, const _ClassInfo* classInfo);

// Set by the placeholder pass, which writes instance primitive fields with
// their blocks: how many the patch pass would have counted, and whether one
// could not be written there (the patch pass then reports them all again).
extern long ourPrimitiveFieldTicks;
extern bool ourPrimitiveFieldsMissed;

jint JNICALL fill_primitive_fields(jvmtiHeapReferenceKind kind, const jvmtiHeapReferenceInfo* info,
                                   jlong objectClassTag, jlong* objectTagPtr, jvalue value,
                                   jvmtiPrimitiveType valueType, void* userData);
jint JNICALL fill_references(jvmtiHeapReferenceKind kind, const jvmtiHeapReferenceInfo* info, jlong classTag,
                             jlong referrerClassTag, jlong size, jlong* tagPtr, jlong* referrerTagPtr, jint length,
                             void* userData);

// The pass over [start, end) of the file; empty on success, else the
// snapshot's error text. classClass (java.lang.Class; may be null, then
// every object is visited) limits the primitive-field pass to class objects.
XStringImpl<char> patchFieldValues(const XStringImpl<char>& path, long start, long end, jclass classClass);
