#include "memory/HeapDump.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cpu/FrameStorage.h"
#include "cpu/ThreadInfo.h"
#include "db/DB.h"
#include "db/StringPool.h"
#include "db/XMethod.h"
#include "foundation/FileUtils.h"
#include "foundation/JniUtils.h"
#include "foundation/Logger.h"
#include "foundation/SnapshotWriter.h"
#include "foundation/XSet.h"
#include "memory/ClassLayouts.h"
#include "memory/FieldPatching.h"
#include "memory/Generations.h"
#include "memory/HeapDumpRecords.h"
#include "memory/HeapDumpState.h"
#include "memory/HiddenHolders.h"
#include "memory/ObjectEnumerator.h"
#include "memory/ProgressHelper.h"
#include "memory/Reachability.h"
#include "memory/TableWriting.h"
#include "startup/AgentGlobals.h"
#include "startup/JvmtiUtils.h"
#include "startup/Options.h"

namespace {

const char* const SOURCE = "HeapDump";
const int UTF8_TAG = 0x01;
const int LOAD_CLASS_TAG = 0x02;
const int HEAP_DUMP_END_TAG = 0x2C;
const int TABLES_RECORD_TAG = 0x25;
const int CLASS_REFERENCES_TAG = 0x25;
const TableSet ALL_TABLES = (1 << 20) - 1;
const int MAX_STACK_DEPTH = 10000;

bool oldIbm() {
  static const bool set = ourOptions.isInternalOption("_old_ibm");
  return set;
}

void check(jvmtiError error, int line) { check_JVMTI_error_impl(error, SOURCE, line); }

void assertThat(bool condition, int line) {
  if (!condition) Logger::error("assertion failed", SOURCE, line);
}

// The iteration's counter: dump ids handed out so far are -counter - 1.
int ourCounter = -1;
// updateTag gives every tag below 2^32 the current generation, so the
// numbering of all objects also completes a generation's heap walk.
bool ourGenerationStampPending = false;
// Shallow sizes of the objects the numbering walk saw (class objects not
// included): their records can need no more than these plus a few dozen
// bytes each.
long ourNumberedBytes = 0;
long ourLargestNumbered = 0;

jvmtiIterationControl JNICALL updateObjectsPureTags(jlong classTag, jlong size, jlong* tag, void* userData) {
  return guardHeapCallback<jvmtiIterationControl>(
      JVMTI_ITERATION_ABORT, [&]() -> jvmtiIterationControl {
        if (classTag != ourClassClassTag) {
          *tag = updateTag(*tag, static_cast<int*>(userData));
          ourNumberedBytes += size;
          if (size > ourLargestNumbered) ourLargestNumbered = size;
        }
        return JVMTI_ITERATION_CONTINUE;
      });
}

jvmtiIterationControl JNICALL updateClassesPureTags(jlong classTag, jlong, jlong* tag, void* userData) {
  return guardHeapCallback<jvmtiIterationControl>(
      JVMTI_ITERATION_ABORT, [&]() -> jvmtiIterationControl {
        if (classTag == ourClassClassTag && *tag != ourClassClassTag) {
          *tag = updateTag(*tag, static_cast<int*>(userData));
        }
        return JVMTI_ITERATION_CONTINUE;
      });
}

jvmtiIterationControl JNICALL tagAllClassesWithSameTag(jlong classTag, jlong, jlong* tag, void*) {
  if (classTag == 1 && *tag != 1) *tag = 2;
  return JVMTI_ITERATION_CONTINUE;
}

void report(Progress* progress, int percent) { reportProgress(progress, percent); }

// After a failed write the dump goes no further: the walks still to come
// would only produce bytes to drop. The failure's text is the writer's.
void stopIfWriteFailed(const SnapshotWriter& writer) {
  if (writer.failed()) throw HeapDumpFailure{};
}

XStringImpl<char> countText(const char* label, long value) {
  XStringImpl<char> text(label);
  text.appendLong(value);
  return text;
}

const char* stringText(int id) {
  StringRecord* record = id > 0 ? ourDB->stringTable->store.getPtr(id, false) : nullptr;
  return record == nullptr || record->text == nullptr ? "" : record->text;
}

// Small records of a known length are framed directly: no seek back.
void writeUtf8Record(SnapshotWriter& writer, int stringId) {
  const char* text = stringText(stringId);
  long length = static_cast<long>(std::strlen(text));
  writer.writeByte(UTF8_TAG);
  writer.writeInt(0);
  writer.writeInt(static_cast<int>(4 + length));
  writer.writeOID(stringId);
  for (long i = 0; i < length; i++) writer.writeByte(static_cast<unsigned char>(text[i]));
}

void writeLoadClassRecord(SnapshotWriter& writer, int serial, long classTag, int name) {
  writer.writeByte(LOAD_CLASS_TAG);
  writer.writeInt(0);
  writer.writeInt(16);
  writer.writeInt(serial);
  writer.writeOID(getObjectIndex(classTag));
  writer.writeInt(0);
  writer.writeOID(name);
}

template <class Visit>
void forEachClass(Visit&& visit) {
  for (int i = 0; i < ourClassInfoByTag->capacity; i++) {
    if (ourClassInfoByTag->states[i] == xhash::FULL) visit(ourClassInfoByTag->keys[i], *ourClassInfoByTag->values[i]);
  }
}

// An unnamed file in the snapshot's directory, private to this user and
// gone when closed; -1 when the file system offers none.
int openAsideFile(const XStringImpl<char>& path) {
  int slash = -1;
  for (int i = 0; i < path.length; i++) {
    if (path.text[i] == '/') slash = i;
  }
  XStringImpl<char> directory = slash < 0 ? XStringImpl<char>(".") : slash == 0 ? XStringImpl<char>("/")
                                                                                 : path.substring(0, slash);
  int fd;
  do {
    fd = open(directory.text, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Appends the aside file's bytes through the writer's descriptor; a failure
// becomes the writer's error unless it has one.
void appendAsideFile(SnapshotWriter& writer, int aside, long length) {
  writer.flush();
  off_t from = 0;
  int error = 0;
  while (from < length) {
    ssize_t copied = copy_file_range(aside, &from, writer.fd, nullptr, static_cast<size_t>(length - from), 0);
    if (copied > 0) continue;
    if (copied < 0 && errno == EINTR) continue;
    error = copied < 0 ? errno : EIO;
    break;
  }
  // Not offered here (another file system, an append-only descriptor):
  // through a buffer instead.
  if (error == EXDEV || error == ENOSYS || error == EINVAL || error == EOPNOTSUPP || error == EBADF) {
    error = 0;
    unsigned char* chunk = new unsigned char[SnapshotWriter::BUFFER_SIZE];
    while (from < length && error == 0) {
      long want = length - from < SnapshotWriter::BUFFER_SIZE ? length - from : SnapshotWriter::BUFFER_SIZE;
      ssize_t got = pread(aside, chunk, static_cast<size_t>(want), from);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        error = got < 0 ? errno : EIO;
        break;
      }
      error = writeFully(writer.fd, chunk, got);
      from += got;
    }
    delete[] chunk;
  }
  if (error != 0 && writer.errorText.length == 0) recordWriteError(&writer.errorText, error);
  writer.seekToEnd();
}

// The placeholders and the primitive arrays in one heap walk, the arrays
// through an aside file whose bytes follow the placeholders, when no
// segment rollover can be due within them. False (nothing done) otherwise.
bool dumpObjectsInOnePass(const XStringImpl<char>& path, SnapshotWriter& writer, long count,
                          long* placeholderEnd) {
  const long recordOverhead = 64;
  long bound = ourNumberedBytes + recordOverhead * count + 8 * ourLargestNumbered + 1000;
  if (ourHeapDumpTestHooks.segmentSplitDue || !segmentHasRoom(writer, bound)) return false;
  FileDescriptor file(openAsideFile(path));
  int fd = file.fd;
  if (fd < 0) return false;
  long asideLength = 0;
  {
    SnapshotWriter aside(fd, AbstractWriter::BIG_ENDIAN_ORDER);
    setPrimitiveArraysAside(&aside);
    if (ourProgressHelper != nullptr) ourProgressHelper->start(25, 50, 2 * count);
    jvmtiHeapCallbacks callbacks = {};
    callbacks.heap_iteration_callback = dump_objects_counting_both_phases;
    callbacks.primitive_field_callback = dump_primitive_fields;
    callbacks.array_primitive_value_callback = dump_primitive_arrays_aside;
    jvmtiError error = ourJVMTI->IterateThroughHeap(JVMTI_HEAP_FILTER_UNTAGGED, nullptr, &callbacks, &writer);
    setPrimitiveArraysAside(nullptr);
    check(error, __LINE__);
    throwIfHeapFailed();
    if (aside.failed() && !writer.failed()) writer.errorText = aside.errorText;
    stopIfWriteFailed(writer);
    endFieldBlocks(writer);
    Logger::messageWithStats("WSN: O+OA done");
    *placeholderEnd = writer.currentPosition();
    aside.flush();
    asideLength = aside.currentPosition();
    if (aside.errorText.length > 0 && writer.errorText.length == 0) writer.errorText = aside.errorText;
  }
  appendAsideFile(writer, fd, asideLength);
  return true;
}

void numberObjects(JNIEnv* env, Progress* progress) {
  jclass classClass = nullptr;
  if (!oldIbm()) {
    classClass = findClass(env, "java/lang/Class");
    long tag = updateTag(get_tag_impl(classClass, SOURCE, __LINE__), &ourCounter);
    ourClassClassTag = tag;
    check(ourJVMTI->SetTag(classClass, tag), __LINE__);
  } else {
    ourClassClassTag = -1;
  }
  report(progress, 16);
  check(iterateOverHeapEither(ourJVMTI, updateObjectsPureTags, &ourCounter), __LINE__);
  throwIfHeapFailed();
  report(progress, 17);
  // Only class objects are renumbered here: the JVM skips every other
  // object before it looks up its tag, in the same heap order.
  if (classClass != nullptr) {
    check(ourJVMTI->IterateOverInstancesOfClass(classClass, JVMTI_HEAP_OBJECT_EITHER, updateClassesPureTags,
                                                &ourCounter),
          __LINE__);
    env->DeleteLocalRef(classClass);
  } else {
    check(iterateOverHeapEither(ourJVMTI, updateClassesPureTags, &ourCounter), __LINE__);
  }
  throwIfHeapFailed();
  ourGenerationStampPending = false;
  report(progress, 18);
}

void recordThreadStacks(JNIEnv* env, Progress* progress) {
  jvmtiStackInfo* stacks = nullptr;
  jint count = 0;
  LocalRefFrame frame(env);
  if (ourJVMTI->GetAllStackTraces(MAX_STACK_DEPTH, &stacks, &count) == JVMTI_ERROR_NONE && stacks != nullptr) {
    frame.hold(stacks, count);
    for (jint i = 0; i < count; i++) {
      ThreadInfo* thread = getThreadInfoJvmti(env, stacks[i].thread);
      if (thread != nullptr) {
        ThreadAndFrame entry;
        entry.thread = thread->trn;
        entry.frame = XFrameStorage::fillCurrentFrameJvmtiForRoots(env, stacks[i], ourStackLocalsByMethod);
        ourThreadAndFrameByTag->put(get_tag_impl(stacks[i].thread, SOURCE, __LINE__), entry);
      }
    }
    ourJVMTI->Deallocate(reinterpret_cast<unsigned char*>(stacks));
  }
  report(progress, 19);
}

// Gives the class a dump id when it has none yet (every class with _old_ibm).
void numberClass(jclass cls, bool always) {
  long tag = get_tag_impl(cls, SOURCE, __LINE__);
  if (static_cast<int>(tag) != 0 && !always) return;
  long renumbered = updateTag(tag, &ourCounter);
  assertThat(renumbered != 0, __LINE__);
  if (renumbered == tag) return;
  check(ourJVMTI->SetTag(cls, renumbered), __LINE__);
  assertThat(get_tag_impl(cls, SOURCE, __LINE__) == renumbered, __LINE__);
}

// int.class and its kin: no loaded class stands for them, yet they are
// the classes of the primitive types, and fields and arrays name them.
bool isPrimitiveTypeClass(jclass cls) {
  jint status = 0;
  return ourJVMTI->GetClassStatus(cls, &status) == JVMTI_ERROR_NONE &&
         (status & JVMTI_CLASS_STATUS_PRIMITIVE) != 0;
}

// Tags of the class objects the JVM holds as roots.
XSet<long>* ourRootClasses = nullptr;

jvmtiIterationControl JNICALL noteRootClass(jvmtiHeapRootKind, jlong classTag, jlong, jlong* tagPtr, void*) {
  return guardHeapCallback<jvmtiIterationControl>(
      JVMTI_ITERATION_ABORT, [&]() -> jvmtiIterationControl {
        if (classTag == ourClassClassTag && tagPtr != nullptr) ourRootClasses->add(*tagPtr);
        return JVMTI_ITERATION_CONTINUE;
      });
}

// The JVM calls primitive also a class object left without its class (a
// definition that failed, a class unloaded since the collection), which
// is dead: only its own nine, which it holds as roots, are the primitive
// types'. The roots alone are walked, once per snapshot.
bool isLivePrimitiveTypeClass(jclass cls, long tag) {
  if (!isPrimitiveTypeClass(cls)) return false;
  if (oldIbm()) return true;
  if (ourRootClasses == nullptr) {
    ourRootClasses = new XSet<long>(16);
    check(ourJVMTI->IterateOverReachableObjects(noteRootClass, nullptr, nullptr, nullptr), __LINE__);
    throwIfHeapFailed();
  }
  return ourRootClasses->contains(tag);
}

// A class object that GetLoadedClasses does not list is no loaded class's
// current one: the class-data sharing archive maps its own for the classes
// it holds, also those loaded from other bytes or not at all, and a
// retransformation leaves the old version's. Without a dump id it is left
// out, and every reference to it reads null.
void dropDumpId(jclass cls, long tag) {
  int pure = static_cast<int>(tag);
  if (pure > 0) {
    ourObjectEnumerator->setObjectIndex(pure, 0);
  } else if (pure != 0) {
    check(ourJVMTI->SetTag(cls, tag & ~0xFFFFFFFFL), __LINE__);
  }
}

void buildClassLayouts(JNIEnv* env) {
  struct RootClassesScope {
    ~RootClassesScope() {
      delete ourRootClasses;
      ourRootClasses = nullptr;
    }
  } rootClasses;
  Logger::messageWithStats("WSN: classes...");
  jint count = 0;
  jclass* classes = nullptr;
  LocalRefFrame loaded(env);
  check(ourJVMTI->GetLoadedClasses(&count, &classes), __LINE__);
  loaded.hold(classes, count);
  for (jint i = 0; i < count; i++) numberClass(classes[i], oldIbm());
  for (jint i = 0; i < count; i++) {
    long tag = get_tag_impl(classes[i], SOURCE, __LINE__);
    assertThat(tag != 0 && static_cast<int>(tag) != 0, __LINE__);
    if (!ourClassInfoByTag->containsKey(tag)) ourClassInfoByTag->put(tag, new _ClassInfo(env, classes[i]));
    loaded.drop(i);
  }
  ourJVMTI->Deallocate(reinterpret_cast<unsigned char*>(classes));
  loaded.pop();
  Logger::messageWithStats(countText("WSN: loaded classes: ", count));

  if (ourJVMTI_SnapshotTemp_Classes == nullptr) return;
  jclass classClass = findClass(env, "java/lang/Class");
  check(ourJVMTI_SnapshotTemp_Classes->SetTag(classClass, 1), __LINE__);
  check(ourJVMTI_SnapshotTemp_Classes->IterateOverInstancesOfClass(classClass, JVMTI_HEAP_OBJECT_EITHER,
                                                                   tagAllClassesWithSameTag, nullptr),
        __LINE__);
  env->DeleteLocalRef(classClass);
  jlong wanted = 2;
  jint found = 0;
  jobject* objects = nullptr;
  LocalRefFrame tagged(env);
  if (ourJVMTI_SnapshotTemp_Classes->GetObjectsWithTags(1, &wanted, &found, &objects, nullptr) !=
      JVMTI_ERROR_NONE) {
    found = 0;
    objects = nullptr;
  }
  tagged.hold(objects, found);
  Logger::messageWithStats(countText("WSN: tagged classes: ", found));
  int added = 0;
  int leftOut = 0;
  for (jint i = 0; i < found; i++) {
    jclass cls = static_cast<jclass>(objects[i]);
    long tag = get_tag_impl(cls, SOURCE, __LINE__);
    if (static_cast<int>(tag) == 0 || !ourClassInfoByTag->containsKey(tag)) {
      if (isLivePrimitiveTypeClass(cls, tag)) {
        numberClass(cls, false);
        tag = get_tag_impl(cls, SOURCE, __LINE__);
        assertThat(static_cast<int>(tag) != 0, __LINE__);
        ourClassInfoByTag->put(tag, new _ClassInfo(env, cls));
        added++;
      } else {
        dropDumpId(cls, tag);
        leftOut++;
      }
    }
    tagged.drop(i);
  }
  if (objects != nullptr) ourJVMTI->Deallocate(reinterpret_cast<unsigned char*>(objects));
  Logger::messageWithStats(countText("WSN: additional class infos: ", added));
  Logger::messageWithStats(countText("WSN: class objects left out: ", leftOut));
}

void appendClassReferences(const XStringImpl<char>& path, XStringImpl<char>* result) {
  Logger::messageWithStats("WSN: appending...");
  int fd = openFileForAppend(path);
  if (fd < 0) {
    *result = "Cannot open snapshot file (append)";
  } else {
    {
      SnapshotWriter writer(fd, AbstractWriter::BIG_ENDIAN_ORDER);
      writer.flush();
      writer.seekToEnd();
      writer.beginTag(CLASS_REFERENCES_TAG);
      forEachClass([&](long tag, _ClassInfo& info) {
        int id = getObjectIndex(tag);
        const _ClassInfo::DumpInfo& dump = info.dumpInfo;
        assertThat(dump.constantPoolObjects.length == dump.constantPoolIndexes.length, __LINE__);
        if (dump.constantPoolObjects.length > 0) {
          writer.writeByte(9);
          writer.writeOID(id);
          writer.writeInt(dump.constantPoolObjects.length);
          for (int i = 0; i < dump.constantPoolObjects.length; i++) {
            writer.writeInt(dump.constantPoolIndexes.items[i]);
            writer.writeOID(dump.constantPoolObjects.items[i]);
          }
        }
        if (info.interfaceTags.length > 0) {
          writer.writeByte(8);
          writer.writeOID(id);
          writer.writeInt(info.interfaceTags.length);
          for (int i = 0; i < info.interfaceTags.length; i++) writer.writeOID(getObjectIndex(info.interfaceTags.items[i]));
        }
      });
      writer.endTag();
      writer.flush();
      *result = writer.errorText;
    }
    close(fd);
  }
  Logger::messageWithStats("WSN: appending done");
}

}  // namespace

HeapDumpTestHooks ourHeapDumpTestHooks;

void writeObjectCount(SnapshotWriter& writer, long count) {
  assertThat(writer.objectCountOffset >= 0, __LINE__);
  XStringImpl<char> digits;
  digits.appendLong(count);
  XStringImpl<char> padded;
  for (int i = digits.length; i < 10; i++) padded.append(" ");
  padded.append(digits);
  writer.flush();
  writer.seekTo(writer.objectCountOffset);
  writer.writeString(padded);
  writer.flush();
  writer.seekToEnd();
}

void beginHeapDump() {
  clearHeapFailure();
  releaseHeapDumpState();
  ourRootKind_JVMTI_HEAP_ROOT_JNI_GLOBAL = StringPool::getStrIDImpl("JVMTI_HEAP_ROOT_JNI_GLOBAL", false);
  ourRootKind_JVMTI_HEAP_ROOT_SYSTEM_CLASS = StringPool::getStrIDImpl("JVMTI_HEAP_ROOT_SYSTEM_CLASS", false);
  ourRootKind_JVMTI_HEAP_ROOT_MONITOR = StringPool::getStrIDImpl("JVMTI_HEAP_ROOT_MONITOR", false);
  ourRootKind_JVMTI_HEAP_ROOT_THREAD = StringPool::getStrIDImpl("JVMTI_HEAP_ROOT_THREAD", false);
  ourRootKind_JVMTI_HEAP_ROOT_OTHER = StringPool::getStrIDImpl("JVMTI_HEAP_ROOT_OTHER", false);
  ourRootKind_JVMTI_HEAP_ROOT_JNI_LOCAL = StringPool::getStrIDImpl("JVMTI_HEAP_ROOT_JNI_LOCAL", false);
  ourRootKind_JVMTI_HEAP_ROOT_STACK_LOCAL = StringPool::getStrIDImpl("JVMTI_HEAP_ROOT_STACK_LOCAL", false);
}

void writeObjectRecords(const XStringImpl<char>& path, SnapshotWriter& writer, long count, long largestBlock,
                        long* placeholderEnd) {
  beginFieldBlocks(largestBlock);
  if (!dumpObjectsInOnePass(path, writer, count, placeholderEnd)) {
    if (ourProgressHelper != nullptr) ourProgressHelper->start(25, 37, count);
    jvmtiHeapCallbacks placeholders = {};
    placeholders.heap_iteration_callback = dump_instance_and_object_array_placeholders;
    placeholders.primitive_field_callback = dump_primitive_fields;
    check(ourJVMTI->IterateThroughHeap(JVMTI_HEAP_FILTER_UNTAGGED, nullptr, &placeholders, &writer), __LINE__);
    throwIfHeapFailed();
    stopIfWriteFailed(writer);
    endFieldBlocks(writer);
    Logger::messageWithStats("WSN: O+OA done");
    *placeholderEnd = writer.currentPosition();

    if (ourProgressHelper != nullptr) ourProgressHelper->start(37, 50, count);
    jvmtiHeapCallbacks arrays = {};
    arrays.heap_iteration_callback = dump_primitive_arrays_progress_updater;
    arrays.array_primitive_value_callback = dump_primitive_arrays;
    check(ourJVMTI->IterateThroughHeap(JVMTI_HEAP_FILTER_UNTAGGED, nullptr, &arrays, &writer), __LINE__);
    throwIfHeapFailed();
    stopIfWriteFailed(writer);
  }
}

void writeHeapDump(const LockHolder& lock, JNIEnv* env, DB* db, const XStringImpl<char>& path,
                   SnapshotWriter& writer, Progress* progress, int* stamps, long* segmentStart,
                   long* placeholderEnd) {
  Logger::messageWithStats("WSN: starting heap...");
  XFrameStorage::getPseudoFrame(&XFrameStorage::ourVMStartFrame, "<Objects allocated during JVM startup>");
  XFrameStorage::getPseudoFrame(&XFrameStorage::ourUnknownAllocatorFrame, "<Stack trace could not be retrieved>");

  ourCounter = -1;
  ourTagCount = 0;
  ourNumberedBytes = 0;
  ourLargestNumbered = 0;
  numberObjects(env, progress);
  recordThreadStacks(env, progress);
  buildClassLayouts(env);
  long count = -static_cast<long>(ourCounter) - 1;
  ourTagCount = count;

  if (ourArrayLengths != nullptr) {
    Logger::message("warning: orphan ourArrayLengths");
    delete[] ourArrayLengths;
  }
  ourArrayLengths = new int[count + 1]();
  writeObjectCount(writer, count);
  stopIfWriteFailed(writer);
  Logger::messageWithStats(countText("WSN: tagCount=", count));
  report(progress, 20);

  // The array lengths are kept by the placeholder pass: only object arrays
  // with an element block read them.
  report(progress, 22);
  Logger::messageWithStats("WSN: ITH 1 done");

  report(progress, 23);
  forEachClass([&](long, _ClassInfo& info) {
    for (int i = info.firstOwnField; i < info.fields.length; i++) writeUtf8Record(writer, info.fields.items[i]->name);
    writeUtf8Record(writer, info.name);
  });
  int serial = 0;
  forEachClass([&](long tag, _ClassInfo& info) { writeLoadClassRecord(writer, ++serial, tag, info.name); });

  writer.beginTag(HEAP_DUMP_SEGMENT_TAG);
  Logger::messageWithStats("WSN: heap segment...");
  *segmentStart = writer.currentPosition();
  forEachClass([&](long tag, _ClassInfo& info) { writeClassDump(tag, info, writer); });
  stopIfWriteFailed(writer);
  Logger::messageWithStats("WSN: classes dumped");

  if (ourInstanceFieldBlockPositions != nullptr) {
    Logger::message("warning: orphan ourInstanceFieldBlockPositions");
    delete[] ourInstanceFieldBlockPositions;
  }
  ourInstanceFieldBlockPositions = new long[count + 1]();
  long largestBlock = 0;
  forEachClass([&](long, _ClassInfo& info) {
    if (info.instanceSize > largestBlock) largestBlock = info.instanceSize;
  });
  writeObjectRecords(path, writer, count, largestBlock, placeholderEnd);
  Logger::messageWithStats("WSN: PA done");
  report(progress, 50);

  check(ourJVMTI->IterateOverReachableObjects(heap_root_callback_new, stack_reference_callback_new, nullptr,
                                              &writer),
        __LINE__);
  throwIfHeapFailed();
  stopIfWriteFailed(writer);
  writer.endTag();
  writer.beginTag(HEAP_DUMP_END_TAG);
  writer.endTag();

  writer.beginTag(TABLES_RECORD_TAG);
  writeTables(lock, env, nullptr, db, writer, ALL_TABLES, 51, 52, progress, stamps, true);
  writer.endTag();
  Logger::messageWithStats("WSN: modified tables written");
}

XStringImpl<char> patchHeapDump(JNIEnv* env, const XStringImpl<char>& path, long segmentStart,
                                long placeholderEnd) {
  if (placeholderEnd <= segmentStart) return XStringImpl<char>();
  // The walk from the roots goes on from these too: no reference field of
  // an object they hold stays null.
  HiddenHolders holders(env);
  Logger::messageWithStats(countText("WSN: hidden holders: ", holders.count()));
  jclass classClass = oldIbm() ? nullptr : findClass(env, "java/lang/Class");
  XStringImpl<char> result;
  beginReachability();
  try {
    result = patchFieldValues(path, segmentStart, placeholderEnd, classClass);
  } catch (...) {
    if (classClass != nullptr) env->DeleteLocalRef(classClass);
    throw;
  }
  if (classClass != nullptr) env->DeleteLocalRef(classClass);
  if (result.length == 0) result = leaveOutUnreachedRecords(path, segmentStart);
  releaseReachability();
  return result;
}

XStringImpl<char> appendHeapDumpClassReferences(const XStringImpl<char>& path) {
  XStringImpl<char> result;
  appendClassReferences(path, &result);
  return result;
}

void deferGenerationStamp() { ourGenerationStampPending = true; }

void endHeapDump() {
  releaseFieldBlocks();
  releaseReachability();
  if (ourGenerationStampPending) Generations::stampHeap();
  ourGenerationStampPending = false;
  releaseHeapDumpState();
  clearHeapFailure();
  ourTagCount = 0;
}
