#include "memory/FieldPatching.h"

#include "foundation/AbstractWriter.h"
#include "foundation/FileMemoryMapper.h"
#include "foundation/LimitedLogger.h"
#include "foundation/Logger.h"
#include "memory/ClassLayouts.h"
#include "memory/HeapDumpState.h"
#include "memory/ProgressHelper.h"
#include "memory/Reachability.h"
#include "startup/AgentGlobals.h"
#include "startup/JvmtiUtils.h"

const char* const MAPPING_FAILED_TEXT =
    "cannot map the snapshot file to memory.\n"
    "The snapshot directory possibly belongs to a file system which does not support file mapping.\n"
    "See the Help on how to customize the snapshot directory.";

namespace {

const char* const SOURCE = "FieldPatching";

LimitedLogger& invalidIndexLogger() {
  static LimitedLogger* logger = new LimitedLogger();
  return *logger;
}
LimitedLogger& staticMismatchLogger() {
  static LimitedLogger* logger = new LimitedLogger();
  return *logger;
}
LimitedLogger& primitiveMismatchLogger() {
  static LimitedLogger* logger = new LimitedLogger();
  return *logger;
}

void tick() {
  if (ourProgressHelper != nullptr) ourProgressHelper->tick();
}

FileMemoryMapper* mapperOf(void* userData) {
  if (userData == nullptr) heapFail("assertion failed: value is NULL", SOURCE, __LINE__);
  return static_cast<FileMemoryMapper*>(userData);
}

// The mapper's own check, kept as the snapshot's failure text.
void put(FileMemoryMapper* mapper, long offset, long value, int size) {
  if (offset < mapper->start || offset + size > mapper->end) {
    XStringImpl<char> text("FileMemoryMapper: bad offset ");
    text.appendLong(offset);
    text.append(" dataSize=");
    text.appendLong(size);
    heapFail(text, SOURCE, __LINE__);
  }
  mapper->put(offset, value, size);
}

XStringImpl<char> flagsText(const char* label, int index, const _ClassInfo* classInfo) {
  XStringImpl<char> text(label);
  text.appendLong(index);
  text.append(" ");
  text.append(getClassNameText(*classInfo));
  return text;
}

void appendFlags(XStringImpl<char>& text, bool primitive, bool isStatic) {
  text.append(" pe=");
  text.appendLong(primitive ? 1 : 0);
  text.append(" se=");
  text.appendLong(isStatic ? 1 : 0);
}

XStringImpl<char> fieldNameText(const _FieldInfo* field) {
  _ClassInfo named;
  named.name = field->name;
  return getClassNameText(named);
}

jint visitResult(FileMemoryMapper* mapper) { return mapper->failed ? JVMTI_VISIT_ABORT : JVMTI_VISIT_OBJECTS; }

long blockOf(int id) { return isDumpId(id) ? ourInstanceFieldBlockPositions[id] : 0; }

long staticBlockOf(const _ClassInfo* classInfo) {
  long block = classInfo->dumpInfo.staticFieldsPosition;
  if (block < 1) heapFail("assertion failed", SOURCE, __LINE__);
  return block;
}

void warnNoBlock(int id, const char* what, int index, const _ClassInfo* classInfo) {
  warnNoFieldBlock(id, what, index, classInfo);
}

}  // namespace

long ourPrimitiveFieldTicks = 0;
bool ourPrimitiveFieldsMissed = false;

void warnNoFieldBlock(int id, const char* what, int index, const _ClassInfo* classInfo) {
  XStringImpl<char> text("warning: no field block position: objectIndex=");
  text.appendLong(id);
  text.append(what);
  text.appendLong(index);
  text.append(" class=");
  text.append(getClassNameText(*classInfo));
  Logger::message(text);
}

void putFieldValue(FileMemoryMapper* mapper, const _ClassInfo* classInfo, long blockPosition, int fieldIndex,
                   long value, bool primitive, bool isStatic) {
  if (mapper == nullptr || classInfo == nullptr) heapFail("assertion failed: value is NULL", SOURCE, __LINE__);
  int offset = fieldValueOffset(classInfo, fieldIndex, value, primitive, isStatic);
  if (offset >= 0) put(mapper, blockPosition + offset, value, classInfo->fields.items[fieldIndex]->width());
}

int fieldValueOffset(const _ClassInfo* classInfo, int fieldIndex, long value, bool primitive, bool isStatic) {
  if (value == 0) return -1;
  int count = classInfo->fields.length;
  if (fieldIndex < 0 || fieldIndex >= count) {
    XStringImpl<char> text = flagsText("warning: invalid field index: ", fieldIndex, classInfo);
    text.append(" fieldCount=");
    text.appendLong(count);
    appendFlags(text, primitive, isStatic);
    invalidIndexLogger().message(text);
    return -1;
  }
  const _FieldInfo* field = classInfo->fields.items[fieldIndex];
  if (field->isStatic() != isStatic) {
    XStringImpl<char> text = flagsText("warning: field static/non-static mismatch: ", fieldIndex, classInfo);
    text.append(" fn=");
    text.append(fieldNameText(field));
    appendFlags(text, primitive, isStatic);
    staticMismatchLogger().message(text);
    return -1;
  }
  if (field->isPrimitive() != primitive) {
    XStringImpl<char> text = flagsText("warning: field primitive/reference mismatch: ", fieldIndex, classInfo);
    text.append(" fn=");
    text.append(fieldNameText(field));
    appendFlags(text, primitive, isStatic);
    primitiveMismatchLogger().message(text);
    return -1;
  }
  int offset = classInfo->offsets.items[fieldIndex];
  if (offset >= 0) return offset;
  if (isStatic) return -1;
  XStringImpl<char> text("invalid field offset: offset=");
  text.appendLong(offset);
  text.append(" fieldIndex=");
  text.appendLong(fieldIndex);
  text.append(" ");
  text.append(getClassNameText(*classInfo));
  appendFlags(text, primitive, isStatic);
  heapFail(text, SOURCE, __LINE__);
}

jint JNICALL fill_primitive_fields(jvmtiHeapReferenceKind kind, const jvmtiHeapReferenceInfo* info,
                                   jlong objectClassTag, jlong* objectTagPtr, jvalue value,
                                   jvmtiPrimitiveType valueType, void* userData) {
  return guardHeapCallback<jint>(JVMTI_VISIT_ABORT, [&]() -> jint {
    FileMemoryMapper* mapper = mapperOf(userData);
    if (objectClassTag == 0 || objectTagPtr == nullptr || *objectTagPtr == 0 || info == nullptr) {
      return JVMTI_VISIT_OBJECTS;
    }
    _ClassInfo* classInfo = getClassInfoByTag(objectClassTag, __LINE__);
    if (classInfo == getUnknownClassInfo()) return JVMTI_VISIT_OBJECTS;
    int index = info->field.index;
    long block;
    bool isStatic;
    if (classInfo->classClass) {
      // A class object left out of the snapshot has no dump id.
      if (kind != JVMTI_HEAP_REFERENCE_STATIC_FIELD || getObjectIndex(*objectTagPtr) == 0) {
        return JVMTI_VISIT_OBJECTS;
      }
      classInfo = getClassInfoByTag(*objectTagPtr, __LINE__);
      if (classInfo == getUnknownClassInfo()) return JVMTI_VISIT_OBJECTS;
      block = staticBlockOf(classInfo);
      isStatic = true;
    } else {
      if (kind != JVMTI_HEAP_REFERENCE_FIELD || classInfo->primitiveArrayClass || classInfo->objectArrayClass) {
        return JVMTI_VISIT_OBJECTS;
      }
      int id = getObjectIndex(*objectTagPtr);
      if (id == 0) return JVMTI_VISIT_OBJECTS;
      block = blockOf(id);
      if (block == 0) {
        warnNoBlock(id, " primitive field index=", index, classInfo);
        return JVMTI_VISIT_OBJECTS;
      }
      tick();
      isStatic = false;
    }
    putFieldValue(mapper, classInfo, block, index, jvalueAsLong(valueType, value), true, isStatic);
    return visitResult(mapper);
  });
}

jint JNICALL fill_references(jvmtiHeapReferenceKind kind, const jvmtiHeapReferenceInfo* info, jlong, 
                             jlong referrerClassTag, jlong, jlong* tagPtr, jlong* referrerTagPtr, jint,
                             void* userData) {
  return guardHeapCallback<jint>(JVMTI_VISIT_ABORT, [&]() -> jint {
    FileMemoryMapper* mapper = mapperOf(userData);
    if (tagPtr == nullptr || *tagPtr == 0) return JVMTI_VISIT_OBJECTS;
    int referee = getObjectIndex(*tagPtr);
    // Roots too: every object the walk meets is one the file keeps.
    noteReached(referee);
    if (referrerClassTag == 0 || referrerTagPtr == nullptr || *referrerTagPtr == 0) return JVMTI_VISIT_OBJECTS;
    int referrer = getObjectIndex(*referrerTagPtr);
    if (referrer == 0) return JVMTI_VISIT_OBJECTS;
    _ClassInfo* classInfo = getClassInfoByTag(referrerClassTag, __LINE__);
    if (classInfo == getUnknownClassInfo()) return JVMTI_VISIT_OBJECTS;
    // An object made after the numbering has no id of this snapshot: null.
    if (!isDumpId(referee)) referee = 0;

    if (classInfo->objectArrayClass) {
      if (kind != JVMTI_HEAP_REFERENCE_ARRAY_ELEMENT || info == nullptr) return JVMTI_VISIT_OBJECTS;
      int index = info->array.index;
      long block = blockOf(referrer);
      if (block == 0) {
        warnNoBlock(referrer, " array element index=", index, classInfo);
        return JVMTI_VISIT_OBJECTS;
      }
      tick();
      if (index < 0 || index >= ourArrayLengths[referrer]) return JVMTI_VISIT_OBJECTS;
      if (referee != 0) put(mapper, block + 4L * index, referee, 4);
      return visitResult(mapper);
    }
    if (classInfo->primitiveArrayClass) return JVMTI_VISIT_OBJECTS;
    if (classInfo->classClass) {
      _ClassInfo* own = getClassInfoByTag(*referrerTagPtr, __LINE__);
      if (own == getUnknownClassInfo()) return JVMTI_VISIT_OBJECTS;
      long position = 0;
      switch (kind) {
        case JVMTI_HEAP_REFERENCE_CLASS_LOADER:
          position = own->dumpInfo.classLoaderPosition;
          break;
        case JVMTI_HEAP_REFERENCE_SIGNERS:
          position = own->dumpInfo.signersPosition;
          break;
        case JVMTI_HEAP_REFERENCE_PROTECTION_DOMAIN:
          position = own->dumpInfo.protectionDomainPosition;
          break;
        case JVMTI_HEAP_REFERENCE_STATIC_FIELD:
          if (info != nullptr) {
            putFieldValue(mapper, own, staticBlockOf(own), info->field.index, referee, false, true);
          }
          return visitResult(mapper);
        case JVMTI_HEAP_REFERENCE_CONSTANT_POOL:
          if (info != nullptr && referee != 0) {
            own->dumpInfo.constantPoolIndexes.push(info->constant_pool.index);
            own->dumpInfo.constantPoolObjects.push(referee);
          }
          return JVMTI_VISIT_OBJECTS;
        default:
          return JVMTI_VISIT_OBJECTS;
      }
      if (position <= 0) heapFail("assertion failed", SOURCE, __LINE__);
      if (referee != 0) put(mapper, position, referee, 4);
      return visitResult(mapper);
    }
    if (kind != JVMTI_HEAP_REFERENCE_FIELD || info == nullptr) return JVMTI_VISIT_OBJECTS;
    int index = info->field.index;
    long block = blockOf(referrer);
    if (block == 0) {
      warnNoBlock(referrer, " reference field index=", index, classInfo);
      return JVMTI_VISIT_OBJECTS;
    }
    tick();
    putFieldValue(mapper, classInfo, block, index, referee, false, false);
    return visitResult(mapper);
  });
}

XStringImpl<char> patchFieldValues(const XStringImpl<char>& path, long start, long end, jclass classClass) {
  FileMemoryMapper mapper(path, start, end);
  if (!mapper.isOpened()) return XStringImpl<char>("Cannot map file: ") + path;
  Logger::messageWithStats("WSN: map 1...");
  if (ourProgressHelper != nullptr) ourProgressHelper->start(52, 95, ourReferenceCountEstimation);

  // Instance fields went into their blocks when those were written, each
  // counted for this phase's progress; the class objects' statics remain.
  // Without that limit every field is reported (and counted) here again.
  jclass only = ourPrimitiveFieldsMissed ? nullptr : classClass;
  if (only != nullptr && ourProgressHelper != nullptr) {
    for (long i = 0; i < ourPrimitiveFieldTicks; i++) ourProgressHelper->tick();
  }
  jvmtiHeapCallbacks primitives = {};
  primitives.primitive_field_callback = fill_primitive_fields;
  check_JVMTI_error_impl(ourJVMTI->IterateThroughHeap(JVMTI_HEAP_FILTER_UNTAGGED, only, &primitives, &mapper),
                         SOURCE, __LINE__);
  throwIfHeapFailed();

  Logger::messageWithStats("WSN: map 2...");
  jvmtiHeapCallbacks references = {};
  references.heap_reference_callback = fill_references;
  check_JVMTI_error_impl(
      ourJVMTI->FollowReferences(JVMTI_HEAP_FILTER_UNTAGGED, nullptr, nullptr, &references, &mapper), SOURCE,
      __LINE__);
  throwIfHeapFailed();
  if (ourProgressHelper != nullptr) reportProgress(ourProgressHelper->progress, 98);
  if (mapper.failed) return XStringImpl<char>(MAPPING_FAILED_TEXT);
  return XStringImpl<char>();
}
