#include "memory/HeapDumpRecords.h"

#include "cpu/ThreadInfo.h"
#include "db/DB.h"
#include "foundation/Logger.h"
#include "foundation/SnapshotWriter.h"
#include "memory/ClassLayouts.h"
#include "memory/FieldPatching.h"
#include "memory/HeapDumpState.h"
#include "memory/ObjectEnumerator.h"
#include "memory/ProgressHelper.h"

namespace {

const char* const SOURCE = "HeapDumpRecords";
const int CLASS_DUMP = 0x20;
const int INSTANCE_DUMP = 0x21;
const int OBJECT_ARRAY_DUMP = 0x22;
const int PRIMITIVE_ARRAY_DUMP = 0x23;
const int GC_ROOT = 0xFF;
const long MAX_RECORD_LENGTH = 0xFFFFFFFEL;

SnapshotWriter& writerOf(void* userData) {
  if (userData == nullptr) heapFail("assertion failed: value is NULL", SOURCE, __LINE__);
  return *static_cast<SnapshotWriter*>(userData);
}

void tick() {
  if (ourProgressHelper != nullptr) ourProgressHelper->tick();
}

void writeZeros(SnapshotWriter& writer, long count) {
  for (; count >= 8; count -= 8) writer.writeLong(0);
  for (; count > 0; count--) writer.writeByte(0);
}

void writeRoot(SnapshotWriter& writer, int id, int kind, int thread, int threadObject, int frame, int name) {
  writer.writeByte(GC_ROOT);
  writer.writeOID(id);
  writer.writeInt(kind);
  writer.writeInt(thread);
  writer.writeOID(threadObject);
  writer.writeInt(frame);
  writer.writeInt(name);
}

// The field block of the instance just written, held back until the JVM
// has reported that instance's primitive fields (right after it, in the
// same iteration), so their values are written with it.
unsigned char* ourBlockBytes = nullptr;
long ourBlockCapacity = 0;
long ourBlockLength = -1;  // -1: nothing held back
int ourBlockId = 0;

void flushFieldBlock(SnapshotWriter& writer) {
  if (ourBlockLength < 0) return;
  long i = 0;
  for (; i + 8 <= ourBlockLength; i += 8) {
    unsigned long v = 0;
    for (int k = 0; k < 8; k++) v = (v << 8) | ourBlockBytes[i + k];
    writer.writeLong(static_cast<long>(v));
  }
  for (; i < ourBlockLength; i++) writer.writeByte(ourBlockBytes[i]);
  ourBlockLength = -1;
}

void holdFieldBlock(SnapshotWriter& writer, int id, long length) {
  if (ourBlockBytes == nullptr || length > ourBlockCapacity) {
    // Not prepared for (a pass without the primitive-field callback).
    ourPrimitiveFieldsMissed = true;
    writeZeros(writer, length);
    return;
  }
  for (long i = 0; i < length; i++) ourBlockBytes[i] = 0;
  ourBlockLength = length;
  ourBlockId = id;
}

int parentFrame(int frame) {
  FrameRecord* row = ourFrameTable == nullptr ? nullptr : ourFrameTable->getRecord(frame, false);
  return row == nullptr ? 0 : row->parent;
}

}  // namespace

bool segmentHasRoom(SnapshotWriter& writer, long bytes) {
  return writer.currentPosition() - writer.openRecordLengthOffset + bytes <= MAX_RECORD_LENGTH;
}

void segmentRollover(SnapshotWriter& writer, long estimate) {
  if (writer.currentPosition() - writer.openRecordLengthOffset + estimate <= MAX_RECORD_LENGTH) return;
  int tag = writer.openRecordTag;
  writer.endTag();
  writer.beginTag(tag);
}

void retrieveJavaObjectInfo(long tag, int* persistentObjectId, int* thread, int* frame, long* allocTimeMs) {
  *persistentObjectId = 0;
  *thread = 0;
  *frame = 0;
  *allocTimeMs = 0;
  int pure = static_cast<int>(tag);
  if (pure <= 0) return;
  JavaObjectInfo info = {};
  ourObjectEnumerator->getJavaObjectInfo(pure, &info);
  *persistentObjectId = info.persistentObjectId;
  if (info.allocator == 0) return;
  *thread = info.threadTrn;
  *allocTimeMs = info.allocTimeMs;
  if (info.allocator < 0) {
    *frame = -info.allocator;
    return;
  }
  ThreadInfo* owner = ThreadInfo::ourTRN2ThreadInfo.get(info.threadTrn, nullptr);
  if (owner == nullptr) heapFail("assertion failed: value is NULL", SOURCE, __LINE__);
  *frame = owner->getFrameFromNode(info.allocator);
}

void writeObjectInfoExt(SnapshotWriter& writer, long tag, long size) {
  int persistentObjectId, thread, frame;
  long allocTimeMs;
  retrieveJavaObjectInfo(tag, &persistentObjectId, &thread, &frame, &allocTimeMs);
  int flags = 0x04;
  bool longSize = size > 0x7FFFFFFFL;
  if (longSize) flags |= 0x08;
  if (thread != 0) flags |= 0x02;
  if (persistentObjectId != 0) flags |= 0x01;
  if (size < 0) {
    XStringImpl<char> text("warning: negative size ");
    text.appendLong(size);
    text.append(" (as unsigned int: ");
    text.appendLong(static_cast<unsigned int>(size));
    text.append(")");
    Logger::message(text);
  }
  writer.writeByte(flags);
  if (longSize) {
    writer.writeLong(size);
  } else {
    writer.writeInt(static_cast<int>(size));
  }
  writer.writeInt(static_cast<int>(tag >> 32));
  if (persistentObjectId != 0) writer.writeInt(persistentObjectId);
  if (thread != 0) {
    writer.writeInt(thread);
    writer.writeInt(frame);
    writer.writeLong(allocTimeMs);
  }
}

void writeClassDump(long classTag, _ClassInfo& classInfo, SnapshotWriter& writer) {
  int statics = classInfo.ownStaticFieldCount();
  int instances = classInfo.ownInstanceFieldCount();
  segmentRollover(writer, (3L * statics + 2L * instances) * 8 + 1000);
  writer.writeByte(CLASS_DUMP);
  writeObjectInfoExt(writer, classTag, classInfo.objectSize);
  writer.writeOID(getObjectIndex(classTag));
  writer.writeInt(0);
  writer.writeOID(classInfo.superclassTag == 0 ? 0 : getObjectIndex(classInfo.superclassTag));
  classInfo.dumpInfo.classLoaderPosition = writer.currentPosition();
  int loader = classInfo.loaderTag == 0 ? 0 : getObjectIndex(classInfo.loaderTag);
  // A loader made after the numbering has no id of this snapshot.
  writer.writeOID(isDumpId(loader) ? loader : 0);
  classInfo.dumpInfo.signersPosition = writer.currentPosition();
  writer.writeOID(0);
  classInfo.dumpInfo.protectionDomainPosition = writer.currentPosition();
  writer.writeOID(0);
  writer.writeOID(0);
  writer.writeOID(0);
  writer.writeInt(classInfo.instanceSize);
  writer.writeShort(0);
  writer.writeShort(statics);
  classInfo.dumpInfo.staticFieldsPosition = writer.currentPosition();
  for (int i = classInfo.fields.length - 1; i >= classInfo.firstOwnField; i--) {
    const _FieldInfo* field = classInfo.fields.items[i];
    if (!field->isStatic()) continue;
    writer.writeOID(field->name);
    writer.writeByte(toHprofType(field->type));
    writeZeros(writer, field->width());
  }
  writer.writeShort(instances);
  for (int i = classInfo.fields.length - 1; i >= classInfo.firstOwnField; i--) {
    const _FieldInfo* field = classInfo.fields.items[i];
    if (field->isStatic()) continue;
    writer.writeOID(field->name);
    writer.writeByte(toHprofType(field->type));
    writer.writeInt(field->modifiers);
  }
}

jint JNICALL dump_instance_and_object_array_placeholders(jlong classTag, jlong size, jlong* tagPtr, jint length,
                                                         void* userData) {
  return guardHeapCallback<jint>(JVMTI_VISIT_ABORT, [&]() -> jint {
    SnapshotWriter& writer = writerOf(userData);
    flushFieldBlock(writer);
    if (writer.failed()) return JVMTI_VISIT_ABORT;
    tick();
    if (tagPtr == nullptr || *tagPtr == 0 || classTag == 0) return JVMTI_VISIT_OBJECTS;
    int id = getObjectIndex(*tagPtr);
    if (!isDumpId(id) || ourInstanceFieldBlockPositions[id] != 0) return JVMTI_VISIT_OBJECTS;
    _ClassInfo* classInfo = getClassInfoByTag(classTag, __LINE__);
    if (classInfo == getUnknownClassInfo() || classInfo->classClass || classInfo->primitiveArrayClass) {
      return JVMTI_VISIT_OBJECTS;
    }
    if (classInfo->objectArrayClass) {
      segmentRollover(writer, static_cast<long>(length) * 8 + 1000);
      writer.writeByte(OBJECT_ARRAY_DUMP);
      writeObjectInfoExt(writer, *tagPtr, size);
      writer.writeOID(id);
      writer.writeInt(0);
      writer.writeInt(length);
      writer.writeOID(getObjectIndex(classTag));
      ourInstanceFieldBlockPositions[id] = writer.currentPosition();
      ourArrayLengths[id] = length;
      writeZeros(writer, 4L * length);
      ourReferenceCountEstimation += length;
    } else {
      segmentRollover(writer, static_cast<long>(classInfo->instanceSize) * 8 + 1000);
      writer.writeByte(INSTANCE_DUMP);
      writeObjectInfoExt(writer, *tagPtr, size);
      writer.writeOID(id);
      writer.writeInt(0);
      writer.writeOID(getObjectIndex(classTag));
      writer.writeInt(classInfo->instanceSize);
      ourInstanceFieldBlockPositions[id] = writer.currentPosition();
      holdFieldBlock(writer, id, classInfo->instanceSize);
      ourReferenceCountEstimation += classInfo->instanceReferenceFields + classInfo->instancePrimitiveFields;
    }
    return JVMTI_VISIT_OBJECTS;
  });
}

void beginFieldBlocks(long largestBlock) {
  releaseFieldBlocks();
  ourBlockBytes = new unsigned char[largestBlock > 0 ? largestBlock : 1];
  ourBlockCapacity = largestBlock;
  ourPrimitiveFieldTicks = 0;
  ourPrimitiveFieldsMissed = false;
}

void endFieldBlocks(SnapshotWriter& writer) {
  flushFieldBlock(writer);
  releaseFieldBlocks();
}

void releaseFieldBlocks() {
  delete[] ourBlockBytes;
  ourBlockBytes = nullptr;
  ourBlockCapacity = 0;
  ourBlockLength = -1;
}

jint JNICALL dump_primitive_fields(jvmtiHeapReferenceKind kind, const jvmtiHeapReferenceInfo* info,
                                   jlong objectClassTag, jlong* objectTagPtr, jvalue value,
                                   jvmtiPrimitiveType valueType, void*) {
  return guardHeapCallback<jint>(JVMTI_VISIT_ABORT, [&]() -> jint {
    if (objectClassTag == 0 || objectTagPtr == nullptr || *objectTagPtr == 0 || info == nullptr) {
      return JVMTI_VISIT_OBJECTS;
    }
    _ClassInfo* classInfo = getClassInfoByTag(objectClassTag, __LINE__);
    // Class objects' statics are left to the patch pass.
    if (classInfo == getUnknownClassInfo() || classInfo->classClass) return JVMTI_VISIT_OBJECTS;
    if (kind != JVMTI_HEAP_REFERENCE_FIELD || classInfo->primitiveArrayClass || classInfo->objectArrayClass) {
      return JVMTI_VISIT_OBJECTS;
    }
    int id = getObjectIndex(*objectTagPtr);
    if (id == 0) return JVMTI_VISIT_OBJECTS;
    int index = info->field.index;
    if (ourBlockLength < 0 || ourBlockId != id) {
      if (!isDumpId(id) || ourInstanceFieldBlockPositions[id] == 0) {
        warnNoFieldBlock(id, " primitive field index=", index, classInfo);
      } else {
        ourPrimitiveFieldsMissed = true;
      }
      return JVMTI_VISIT_OBJECTS;
    }
    ourPrimitiveFieldTicks++;
    long bits = jvalueAsLong(valueType, value);
    int offset = fieldValueOffset(classInfo, index, bits, true, false);
    if (offset < 0) return JVMTI_VISIT_OBJECTS;
    int width = classInfo->fields.items[index]->width();
    if (offset + width > ourBlockLength) heapFail("assertion failed", SOURCE, __LINE__);
    for (int k = width - 1; k >= 0; k--, bits >>= 8) ourBlockBytes[offset + k] = static_cast<unsigned char>(bits);
    return JVMTI_VISIT_OBJECTS;
  });
}

jint JNICALL dump_primitive_arrays_progress_updater(jlong, jlong, jlong*, jint, void*) {
  return guardHeapCallback<jint>(JVMTI_VISIT_ABORT, [&]() -> jint {
    tick();
    return JVMTI_VISIT_OBJECTS;
  });
}

namespace {

SnapshotWriter* ourAsideWriter = nullptr;

jint writePrimitiveArray(jlong size, jlong* tagPtr, jint elementCount, jvmtiPrimitiveType elementType,
                         const void* elements, void* userData, bool rollover) {
  return guardHeapCallback<jint>(JVMTI_VISIT_ABORT, [&]() -> jint {
    SnapshotWriter& writer = writerOf(userData);
    if (writer.failed()) return JVMTI_VISIT_ABORT;
    if (tagPtr == nullptr || (elements == nullptr && elementCount > 0)) {
      heapFail("assertion failed: value is NULL", SOURCE, __LINE__);
    }
    int id = getObjectIndex(*tagPtr);
    if (*tagPtr == 0 || id == 0) return JVMTI_VISIT_OBJECTS;
    int type = static_cast<int>(elementType);
    int width = getPrimitiveSize(type);
    if (width <= 0) {
      XStringImpl<char> text("warning: w_p_a: bad type: ");
      text.appendLong(type);
      text.append(" objectIndex: ");
      text.appendLong(id);
      Logger::message(text);
      return JVMTI_VISIT_OBJECTS;
    }
    if (rollover) segmentRollover(writer, static_cast<long>(elementCount) * 8 + 1000);
    writer.writeByte(PRIMITIVE_ARRAY_DUMP);
    writeObjectInfoExt(writer, *tagPtr, size);
    writer.writeOID(id);
    writer.writeInt(0);
    writer.writeInt(elementCount);
    writer.writeByte(toHprofType(type));
    if (elementCount > 0) writer.writePrimitives(elements, type, elementCount);
    return JVMTI_VISIT_OBJECTS;
  });
}

}  // namespace

jint JNICALL dump_primitive_arrays(jlong, jlong size, jlong* tagPtr, jint elementCount,
                                   jvmtiPrimitiveType elementType, const void* elements, void* userData) {
  return writePrimitiveArray(size, tagPtr, elementCount, elementType, elements, userData, true);
}

void setPrimitiveArraysAside(SnapshotWriter* aside) { ourAsideWriter = aside; }

jint JNICALL dump_objects_counting_both_phases(jlong classTag, jlong size, jlong* tagPtr, jint length,
                                               void* userData) {
  jint result = dump_instance_and_object_array_placeholders(classTag, size, tagPtr, length, userData);
  if (result != JVMTI_VISIT_ABORT) tick();
  return result;
}

jint JNICALL dump_primitive_arrays_aside(jlong, jlong size, jlong* tagPtr, jint elementCount,
                                         jvmtiPrimitiveType elementType, const void* elements, void*) {
  return writePrimitiveArray(size, tagPtr, elementCount, elementType, elements, ourAsideWriter, false);
}

jvmtiIterationControl JNICALL heap_root_callback_new(jvmtiHeapRootKind rootKind, jlong, jlong, jlong* tagPtr,
                                                     void* userData) {
  return guardHeapCallback<jvmtiIterationControl>(
      JVMTI_ITERATION_ABORT, [&]() -> jvmtiIterationControl {
        SnapshotWriter& writer = writerOf(userData);
        if (writer.failed()) return JVMTI_ITERATION_ABORT;
        if (tagPtr == nullptr || *tagPtr == 0) return JVMTI_ITERATION_CONTINUE;
        int id = getObjectIndex(*tagPtr);
        if (id == 0) return JVMTI_ITERATION_CONTINUE;
        int kind;
        int thread = 0;
        switch (rootKind) {
          case JVMTI_HEAP_ROOT_JNI_GLOBAL:
            kind = ourRootKind_JVMTI_HEAP_ROOT_JNI_GLOBAL;
            break;
          case JVMTI_HEAP_ROOT_SYSTEM_CLASS:
            kind = ourRootKind_JVMTI_HEAP_ROOT_SYSTEM_CLASS;
            break;
          case JVMTI_HEAP_ROOT_MONITOR:
            kind = ourRootKind_JVMTI_HEAP_ROOT_MONITOR;
            break;
          case JVMTI_HEAP_ROOT_OTHER:
            kind = ourRootKind_JVMTI_HEAP_ROOT_OTHER;
            break;
          case JVMTI_HEAP_ROOT_THREAD:
            kind = ourRootKind_JVMTI_HEAP_ROOT_THREAD;
            thread = ourThreadAndFrameByTag->get(*tagPtr, ThreadAndFrame(0, 0)).thread;
            break;
          case JVMTI_HEAP_ROOT_STACK_LOCAL:
          case JVMTI_HEAP_ROOT_JNI_LOCAL:
            return JVMTI_ITERATION_CONTINUE;
          default: {
            XStringImpl<char> text("warning: heap_root_callback_new: JVM passed improper root kind: ");
            text.appendLong(rootKind);
            Logger::message(text);
            return JVMTI_ITERATION_CONTINUE;
          }
        }
        if (kind == 0) return JVMTI_ITERATION_CONTINUE;
        writeRoot(writer, id, kind, thread, 0, 0, 0);
        return JVMTI_ITERATION_CONTINUE;
      });
}

jvmtiIterationControl JNICALL stack_reference_callback_new(jvmtiHeapRootKind rootKind, jlong, jlong, jlong* tagPtr,
                                                           jlong threadTag, jint depth, jmethodID method, jint slot,
                                                           void* userData) {
  return guardHeapCallback<jvmtiIterationControl>(
      JVMTI_ITERATION_ABORT, [&]() -> jvmtiIterationControl {
        SnapshotWriter& writer = writerOf(userData);
        if (writer.failed()) return JVMTI_ITERATION_ABORT;
        if (tagPtr == nullptr || *tagPtr == 0) return JVMTI_ITERATION_CONTINUE;
        if (rootKind != JVMTI_HEAP_ROOT_STACK_LOCAL && rootKind != JVMTI_HEAP_ROOT_JNI_LOCAL) {
          XStringImpl<char> text("warning: stack_reference_callback_new: JVM passed improper root kind: ");
          text.appendLong(rootKind);
          Logger::message(text);
          return JVMTI_ITERATION_CONTINUE;
        }
        ThreadAndFrame entry = ourThreadAndFrameByTag->get(threadTag, ThreadAndFrame(0, 0));
        int frame = 0;
        if (entry.thread != 0) {
          frame = entry.frame < 1 ? 0 : entry.frame;
          for (int i = 0; i < depth && frame > 0; i++) {
            frame = parentFrame(frame);
            if (frame < 1) frame = 0;
          }
        }
        int id = getObjectIndex(*tagPtr);
        if (id == 0) return JVMTI_ITERATION_CONTINUE;
        int threadObject = threadTag == 0 ? 0 : getObjectIndex(threadTag);
        int name = 0;
        XVector<StackLocal*, 10>* locals = ourStackLocalsByMethod->get(method, nullptr);
        if (locals != nullptr) {
          for (int i = 0; i < locals->length; i++) {
            if (locals->items[i]->slot == slot) {
              name = locals->items[i]->name;
              break;
            }
          }
        }
        int kind = rootKind == JVMTI_HEAP_ROOT_JNI_LOCAL ? ourRootKind_JVMTI_HEAP_ROOT_JNI_LOCAL
                                                          : ourRootKind_JVMTI_HEAP_ROOT_STACK_LOCAL;
        writeRoot(writer, id, kind, entry.thread, threadObject, frame, name);
        return JVMTI_ITERATION_CONTINUE;
      });
}
