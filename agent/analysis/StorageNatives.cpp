// The front end's natives over one opened snapshot's ObjectStorage: create
// and delete, single values, batches read in place from critical arrays,
// the statistics text, a file of 64-bit values, and the database handle.
// Nothing that logs or calls JNI runs while a Java array is held: bad rows
// and failures are kept and reported after the release.
#include <fcntl.h>
#include <unistd.h>

#include <exception>
#include <memory>

#include "analysis/AnalysisNatives.h"
#include "foundation/FileUtils.h"
#include "foundation/Guard.h"
#include "foundation/JniCriticalArray.h"
#include "foundation/JniUtils.h"
#include "foundation/LockHolder.h"
#include "foundation/Logger.h"
#include "foundation/XSet.h"

const char* const STORAGE_NATIVES = "ObjectStorageNatives";

namespace {

XLock& handleLock() {
  static XLock* lock = new XLock("AnalysisHandlesLock");  // outlives exit: natives may still run
  return *lock;
}

XSet<long>* ourHandles[2] = {nullptr, nullptr};

}  // namespace

void registerHandle(HandleKind kind, jlong handle) {
  LockHolder holder(&handleLock(), "StorageNatives:35");
  XSet<long>*& set = ourHandles[static_cast<int>(kind)];
  if (set == nullptr) set = new XSet<long>(16);
  set->add(handle);
}

bool unregisterHandle(HandleKind kind, jlong handle) {
  LockHolder holder(&handleLock(), "StorageNatives:42");
  XSet<long>* set = ourHandles[static_cast<int>(kind)];
  if (handle == 0 || set == nullptr || !set->contains(handle)) return false;
  set->remove(handle);
  return true;
}

void failAt(int line) { Logger::error("assertion failed", STORAGE_NATIVES, line); }

XStringImpl<char> textAndNumber(const char* text, long value) {
  XStringImpl<char> line(text);
  line.appendLong(value);
  return line;
}

namespace {

// A batch: parallel arrays, each checked against the row count and taken in
// place; rows run until one fails; the arrays go back (unchanged) before
// the failure and the collected warnings are reported.
template <int K, class Row>
void runBatch(JNIEnv* env, jarray (&arrays)[K], const int (&countLines)[K], jint count, Row row) {
  for (int a = 0; a < K; a++) {
    if (arrays[a] == nullptr) Logger::error("assertion failed: value is NULL", "JniUtils", 77);
    if (count > env->GetArrayLength(arrays[a])) failAt(countLines[a]);
  }
  std::unique_ptr<JniCriticalArray> held[K];
  XVectorSafe<XStringImpl<char> > warnings;
  int failedLine = 0;
  std::exception_ptr failure;
  for (int a = 0; a < K; a++) held[a].reset(new JniCriticalArray(env, arrays[a], false));
  for (int a = 0; a < K; a++) {
    if (!held[a]->acquire()) {
      for (int b = a; b >= 0; b--) held[b].reset();
      return;
    }
  }
  void* elements[K];
  for (int a = 0; a < K; a++) elements[a] = held[a]->elements;
  try {
    for (int k = 0; k < count && failedLine == 0; k++) failedLine = row(elements, k, &warnings);
  } catch (...) {
    failure = std::current_exception();
  }
  for (int a = K - 1; a >= 0; a--) held[a].reset();
  for (int w = 0; w < warnings.length; w++) Logger::message(warnings[w]);
  if (failure) std::rethrow_exception(failure);
  if (failedLine != 0) failAt(failedLine);
}

// The row's object must be one of the storage's, else the batch stops there.
constexpr int BAD_OBJECT_LINE = 190;

inline int ints(void* const* elements, int a, int k) { return static_cast<const int*>(elements[a])[k]; }
inline jlong longs(void* const* elements, int a, int k) { return static_cast<const jlong*>(elements[a])[k]; }

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_com_tessaro_Natives_createDatabaseImpl(JNIEnv* env, jclass, jstring) {
  return guardNative(env, "DatabaseNatives", 18, jlong(0), [&] {
    std::unique_ptr<XStringImpl<char> > database(new XStringImpl<char>());
    jlong handle = reinterpret_cast<jlong>(database.get());
    registerHandle(HandleKind::Database, handle);
    database.release();
    return handle;
  });
}

JNIEXPORT void JNICALL Java_com_tessaro_Natives_deleteDatabaseImpl(JNIEnv* env, jclass, jlong handle) {
  guardNative(env, "DatabaseNatives", 23, [&] {
    if (handle == 0) Logger::error("assertion failed", "DatabaseNatives", 23);
    if (!unregisterHandle(HandleKind::Database, handle)) {
      Logger::message(textAndNumber("deleteDatabaseImpl: not a live handle: ", handle));
      Logger::error("assertion failed", "DatabaseNatives", 24);
    }
    delete reinterpret_cast<XStringImpl<char>*>(handle);
  });
}

JNIEXPORT jlong JNICALL Java_com_tessaro_Natives_createStorage(JNIEnv* env, jclass, jstring, jint objectCount) {
  return guardNative(env, STORAGE_NATIVES, 40, jlong(0), [&]() -> jlong {
    Logger::messageWithStats(textAndNumber("createStorage: objectCount=", objectCount));
    if (2L * objectCount + 2 > 2147483646L) {
      XStringImpl<char> text = textAndNumber("tmo::", objectCount);
      Logger::message(text);
      throwException(env, text);
      return 0;
    }
    std::unique_ptr<ObjectStorage> storage(new ObjectStorage(objectCount));
    jlong handle = reinterpret_cast<jlong>(storage.get());
    registerHandle(HandleKind::Storage, handle);
    storage.release();
    Logger::messageWithStats(textAndNumber("createStorage: result=", handle));
    return handle;
  });
}

JNIEXPORT void JNICALL Java_com_tessaro_Natives_deleteStorage(JNIEnv* env, jclass, jlong handle) {
  guardNative(env, STORAGE_NATIVES, 52, [&] {
    Logger::messageWithStats(textAndNumber("deleteStorage: ", handle));
    if (handle != 0) {
      if (!unregisterHandle(HandleKind::Storage, handle)) {
        Logger::message(textAndNumber("deleteStorage: not a live handle: ", handle));
        failAt(55);
      }
      delete storageOf(handle);
    }
    Logger::messageWithStats("deleteStorage: exit");
  });
}

JNIEXPORT jstring JNICALL Java_com_tessaro_Natives_getStorageStatisticsImpl(JNIEnv* env, jclass, jlong storage) {
  return guardNative(env, STORAGE_NATIVES, 919, jstring(),
                     [&] { return newJavaString(env, storageOf(storage)->getStatistics()); });
}

// Single values: the object index is checked, a bad one raises the
// assertion exception.
#define KPX_GETTER(type, name, expression)                                                              \
  JNIEXPORT type JNICALL Java_com_tessaro_Natives_##name(JNIEnv* env, jclass, jlong handle, jint obj) { \
    return guardNative(env, STORAGE_NATIVES, __LINE__, type(0), [&]() -> type {                         \
      ObjectStorage* s = storageOf(handle);                                                             \
      checkObject(s, obj, __LINE__);                                                                    \
      return (expression);                                                                              \
    });                                                                                                 \
  }

KPX_GETTER(jint, getGenerationImpl, s->getGeneration(obj))
KPX_GETTER(jint, getRefCountImpl, s->refs.getRefCount(obj))
KPX_GETTER(jlong, getPrimitiveDataPositionImpl, s->primitiveDataPositions.getLong(obj))
KPX_GETTER(jlong, getOIDImpl,
           static_cast<jlong>(static_cast<unsigned long>(static_cast<unsigned>(s->oidHigh.get(obj))) << 32 |
                              static_cast<unsigned>(s->oidLow.get(obj))))
KPX_GETTER(jint, getCRC32, s->crc32s.get(obj))
KPX_GETTER(jint, getAllocatorFrameImpl, s->allocatorFrames.get(obj))
KPX_GETTER(jint, getAllocatorTrnImpl, s->allocatorTrns.get(obj))
KPX_GETTER(jlong, getAllocatorTimestampMs, s->allocatorTimestamps.getLong(obj))
KPX_GETTER(jint, getDominatorImpl, s->dominators.items[obj])
KPX_GETTER(jint, getArrayLengthImpl, s->arrayLengths.get(obj))
KPX_GETTER(jint, getDepthToGcRootImpl, s->depths.get(obj))

#undef KPX_GETTER

JNIEXPORT jint JNICALL Java_com_tessaro_Natives_getRefImpl(JNIEnv* env, jclass, jlong handle, jint obj, jint index) {
  return guardNative(env, STORAGE_NATIVES, 104, jint(0), [&] {
    ObjectStorage* s = storageOf(handle);
    checkObject(s, obj, 106);
    // Past the count the slot belongs to another object, or lies outside
    // the object's block.
    if (index < 0 || index >= s->refs.getRefCount(obj)) failAt(109);
    return s->refs.getRef(obj, index);
  });
}

JNIEXPORT void JNICALL Java_com_tessaro_Natives_setNewRefCount(JNIEnv* env, jclass, jlong handle, jint obj,
                                                               jint count) {
  guardNative(env, STORAGE_NATIVES, 115, [&] {
    ObjectStorage* s = storageOf(handle);
    checkObject(s, obj, 117);
    if (count < 0) failAt(118);
    s->refs.setNewRefCount(obj, count);
  });
}

JNIEXPORT void JNICALL Java_com_tessaro_Natives_setRefImpl(JNIEnv* env, jclass, jlong handle, jint obj, jint target,
                                                           jint index) {
  guardNative(env, STORAGE_NATIVES, 128, [&] {
    ObjectStorage* s = storageOf(handle);
    checkObject(s, obj, 122);
    checkObject(s, target, 123);
    if (index >= s->refs.getRefCount(obj)) failAt(124);
    if (index < 0) failAt(125);
    s->refs.setRef(obj, target, index);
  });
}

JNIEXPORT void JNICALL Java_com_tessaro_Natives_setAllocatorImpl(JNIEnv* env, jclass, jlong handle, jint obj,
                                                                 jint frame, jint trn, jlong timestampMs) {
  guardNative(env, STORAGE_NATIVES, 70, [&] {
    ObjectStorage* s = storageOf(handle);
    checkObject(s, obj, 66);
    s->allocatorTrns.set(obj, trn);
    s->allocatorFrames.set(obj, frame);
    s->allocatorTimestamps.setLong(obj, timestampMs);
  });
}

JNIEXPORT void JNICALL Java_com_tessaro_Natives_setRefs(JNIEnv* env, jclass, jlong handle, jintArray a, jintArray b,
                                                        jintArray c, jint count) {
  guardNative(env, STORAGE_NATIVES, 173, [&] {
    ObjectStorage* s = storageOf(handle);
    jarray arrays[3] = {a, b, c};
    const int lines[3] = {139, 140, 141};
    runBatch(env, arrays, lines, count, [s](void* const* e, int k, XVectorSafe<XStringImpl<char> >* warnings) {
      int source = ints(e, 0, k), target = ints(e, 1, k), slot = ints(e, 2, k);
      int n = s->objectCount;
      if (source == 0) {
        // Announce row: object `target` has `slot` references.
        if (target < 0 || target >= n || slot < 0) {
          XStringImpl<char> text = textAndNumber("warning: bad ref count: obj=", target);
          text.append(" refCount=");
          text.appendLong(slot);
          warnings->push(text);
          return 0;
        }
        s->refs.createRefs(target, slot);
        return 0;
      }
      if (source < 0 || source >= n || target < 0 || target >= n) {
        XStringImpl<char> text = textAndNumber("warning: bad ref: src=", source);
        text.append(" target=");
        text.appendLong(target);
        text.append(" refIndex=");
        text.appendLong(slot);
        warnings->push(text);
        return 0;
      }
      int refCount = s->refs.getRefCount(source);
      if (slot < 0 || slot >= refCount) {
        XStringImpl<char> text = textAndNumber("warning: bad ref index: src=", source);
        text.append(" refIndex=");
        text.appendLong(slot);
        text.append(" refCount=");
        text.appendLong(refCount);
        warnings->push(text);
        return 0;
      }
      s->refs.setRef(source, target, slot);
      return 0;
    });
  });
}

// The batches of one column: obj[] and one value array.
#define KPX_BATCH(name, valueType, firstLine, secondLine, place, store)                                        \
  JNIEXPORT void JNICALL Java_com_tessaro_Natives_##name(JNIEnv* env, jclass, jlong handle, jintArray objects, \
                                                         valueType##Array values, jint count) {                \
    guardNative(env, STORAGE_NATIVES, place, [&] {                                                             \
      ObjectStorage* s = storageOf(handle);                                                                    \
      jarray arrays[2] = {objects, values};                                                                    \
      const int lines[2] = {firstLine, secondLine};                                                            \
      runBatch(env, arrays, lines, count, [s](void* const* e, int k, XVectorSafe<XStringImpl<char> >*) {       \
        int obj = ints(e, 0, k);                                                                               \
        if (obj < 0 || obj >= s->objectCount) return BAD_OBJECT_LINE;                                          \
        store;                                                                                                 \
        return 0;                                                                                              \
      });                                                                                                      \
    });                                                                                                        \
  }

KPX_BATCH(setPrimitiveDataPositions, jlong, 202, 203, 215, s->primitiveDataPositions.setLong(obj, longs(e, 1, k)))
KPX_BATCH(setOIDs, jlong, 236, 237, 255, {
  jlong id = longs(e, 1, k);
  s->oidLow.set(obj, static_cast<int>(id));
  int high = static_cast<int>(id >> 32);
  if (high != 0) s->oidHigh.set(obj, high);
})
KPX_BATCH(setArrayLengths, jint, 265, 266, 278, s->arrayLengths.set(obj, ints(e, 1, k)))
KPX_BATCH(setGenerations, jint, 288, 289, 301, s->setGeneration(obj, ints(e, 1, k)))
KPX_BATCH(setCRC32, jint, 320, 321, 333, s->crc32s.set(obj, ints(e, 1, k)))

#undef KPX_BATCH

JNIEXPORT void JNICALL Java_com_tessaro_Natives_readLongArrayFromFile(JNIEnv* env, jclass, jstring pathString,
                                                                      jlongArray values) {
  guardNative(env, STORAGE_NATIVES, 360, [&] {
    XStringImpl<char> path = createXS(env, pathString);
    int fd = openFileForRead(path);
    if (fd == -1) {
      throwException(env, XStringImpl<char>("Failed to open file: ") + path);
      return;
    }
    FileDescriptor closer(fd);
    constexpr int BUFFER_SIZE = 1048576;
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[BUFFER_SIZE]);
    FileReader reader;
    reader.bufferSize = BUFFER_SIZE;
    reader.buffer = buffer.get();
    reader.filled = 0;
    reader.position = 0;
    reader.descriptor = fd;
    {
      JniCriticalArray array(env, values, true);
      if (!array.acquire()) return;
      jlong* out = array.longs();
      for (jsize k = 0; k < array.length; k++) {
        unsigned long value = 0;
        for (int b = 0; b < 8; b++) value |= static_cast<unsigned long>(reader.readByte()) << (8 * b);
        out[k] = static_cast<jlong>(value);
      }
    }
    if (reader.filled == -1) throwException(env, XStringImpl<char>("Read error: ") + path);
  });
}

}  // extern "C"
