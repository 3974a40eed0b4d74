// The natives that give the Java side the profiling database: string ids,
// properties, probe event tables and their rows, messages, the periodic
// telemetry sample, the created-object counters and snapshot bookkeeping.
// The table transfer is TransferNatives.cpp. In a process without the
// agent's database (the front end's) the natives that need it refuse with
// "must run with the profiler agent".
#include <new>

#include "cpu/JavaSampling.h"
#include "db/Clearing.h"
#include "db/DB.h"
#include "db/EventTable.h"
#include "db/PlayerEventAdding.h"
#include "db/StringPool.h"
#include "foundation/Guard.h"
#include "foundation/JniUtils.h"
#include "foundation/KPXRuntimeException.h"
#include "foundation/LockHolder.h"
#include "foundation/Logger.h"
#include "foundation/UptimeProvider.h"
#include "probes/ClassLoadingProbe.h"
#include "probes/Probes.h"
#include "startup/AgentFlags.h"
#include "startup/CallbackNatives.h"
#include "startup/CoreNatives.h"
#include "startup/CpuProfilingNatives.h"
#include "startup/FaultInjection.h"

namespace {

const char* const SOURCE = "CoreNatives";
const int TELEMETRY_VALUES = 12;

// False (with the Java exception pending) in a process without the database.
bool requireDatabase(JNIEnv* env) {
  if (ourDB != nullptr) return true;
  throwException(env, "must run with the profiler agent");
  return false;
}

// The check again under the lock.
DB* lockedDatabase() {
  if (ourDB == nullptr) Logger::error("db is NULL", SOURCE, __LINE__);
  return ourDB;
}

// An unchanged value keeps the record's stamp, so the next transfer skips it.
void storePropertyValue(DB* db, int index, int valueId) {
  PropertyRecord* record = db->propertiesTable->getRecord(index, true);
  if (record->value == valueId) return;
  record->value = valueId;
  record->stamp = db->currentStamp;
}

EventTable* eventTableOf(DB* db, int tableId) {
  if (tableId < DB::FIRST_EVENT_TABLE_ID || tableId >= DB::EVENT_TABLE_SLOTS) return nullptr;
  return findEventTable(db, tableId);
}

void logTableRefused(const XStringImpl<char>& probe, const XStringImpl<char>& fault) {
  XStringImpl<char> line("Error: ");
  if (probe.length > 0) line = line + "probe class " + probe + ": ";
  Logger::message(line + fault);
}

template <class Total>
jlong createdObjectTotal(const char* location, long deadThreads, Total ofThread) {
  LockHolder lock(&ourLock, location);
  long total = deadThreads;
  forEachLiveThreadInfo([&](ThreadInfo* info) { total += ofThread(info); });
  return total;
}

// A null array reads as empty.
void copyInts(JNIEnv* env, jintArray array, XVector<int, 10>* out) {
  if (array != nullptr) fillVectorFromJArray(env, out, array);
}

void storeTelemetryRecordImpl(JNIEnv* env, jintArray propertiesArray, jintArray valuesArray, jintArray keysArray,
                              jintArray pairValuesArray) {
  XVector<int, 10> properties, values, keys, pairValues;
  copyInts(env, propertiesArray, &properties);
  copyInts(env, valuesArray, &values);
  copyInts(env, keysArray, &keys);
  copyInts(env, pairValuesArray, &pairValues);
  LockHolder lock(&ourLock, "CoreNatives:666");
  DB* db = lockedDatabase();
  // Checked before anything changes: a refused sample must not leave a
  // blank record in the charts.
  if (values.length != TELEMETRY_VALUES) Logger::error("assertion failed", SOURCE, 692);
  if (keys.length != pairValues.length) Logger::error("assertion failed", SOURCE, 709);
  ClassLoadingProbe::flushUnloadedClassesToDB(lock);
  for (int i = 1; i < properties.length; i++) storePropertyValue(db, i, properties.items[i]);
  TelemetryRecord& record = db->teleTable->appendSample(db->currentStamp);
  for (int i = 0; i < TELEMETRY_VALUES; i++) record.values.items[i] = values.items[i];
  record.hasThreadStates = (ourStatus & STATUS_STACK_TELEMETRY) != 0;
  if (record.hasThreadStates) sampleThreadStatesJVMTI(lock, env, &record);
  if (keys.length > 0 && keys.items[0] != 0) {
    for (int i = 0; i < keys.length; i++) {
      record.values.push(keys.items[i]);
      record.values.push(pairValues.items[i]);
    }
  }
  record.values.items[TELEMETRY_VALUES - 1] = static_cast<int>(ourUptimeProvider.getUptimeMs() / 100);
}

}  // namespace

// ---- strings and properties

extern "C" JNIEXPORT jint JNICALL Java_com_tessaro_runtime_Callback_getStrID(JNIEnv* env, jclass, jstring text) {
  return guardNative(env, SOURCE, __LINE__, jint(0), [&]() -> jint {
    if (text == nullptr) return 0;
    XStringImpl<char> value = createXS(env, text);
    LockHolder lock(&ourLock, "CoreNatives:1128");
    return StringPool::getStrIDImpl(value.text, false);
  });
}

extern "C" JNIEXPORT jint JNICALL Java_com_tessaro_runtime_Callback_setProperty(JNIEnv* env, jclass, jstring name,
                                                                              jstring value) {
  return guardNative(env, SOURCE, __LINE__, jint(0), [&]() -> jint {
    if (!requireDatabase(env)) return 0;
    XStringImpl<char> nameText = createXS(env, name);
    XStringImpl<char> valueText = createXS(env, value);
    LockHolder lock(&ourLock, "CoreNatives:1135");
    DB* db = lockedDatabase();
    int valueId = value == nullptr ? 0 : StringPool::getStrIDImpl(valueText.text, false);
    return db->setProperty(nameText.text, valueId);
  });
}

extern "C" JNIEXPORT jint JNICALL Java_com_tessaro_runtime_Callback_findPropertyRecordIndex(JNIEnv* env, jclass,
                                                                                          jint nameId) {
  return guardNative(env, SOURCE, __LINE__, jint(0), [&]() -> jint {
    if (!requireDatabase(env)) return 0;
    LockHolder lock(&ourLock, "CoreNatives:1156");
    return lockedDatabase()->findPropertyRecordIndex(nameId);
  });
}

extern "C" JNIEXPORT void JNICALL Java_com_tessaro_runtime_Callback_setPropertyByRecordIndex(JNIEnv* env, jclass,
                                                                                           jint index,
                                                                                           jint valueId) {
  guardNative(env, SOURCE, __LINE__, [&] {
    if (!requireDatabase(env)) return;
    LockHolder lock(&ourLock, "CoreNatives:1171");
    storePropertyValue(lockedDatabase(), index, valueId);
  });
}

// ---- event tables

extern "C" JNIEXPORT jint JNICALL Java_com_tessaro_runtime_Callback_createEventTable(JNIEnv* env, jclass,
                                                                                   jstring probeName,
                                                                                   jstring description) {
  return guardNative(env, SOURCE, __LINE__, jint(0), [&]() -> jint {
    if (!requireDatabase(env)) return 0;
    XStringImpl<char> probe = createXS(env, probeName);
    XStringImpl<char> text = createXS(env, description);
    int refused = 0;
    XStringImpl<char> fault = eventTableDescriptionFault(text, &refused);
    if (fault.length > 0) {
      // Without a word the probe would record nothing; a broken schema rule
      // throws, as the database would, but says which.
      logTableRefused(probe, fault);
      if (refused == 0) throwException(env, fault);
      return refused;
    }
    LockHolder lock(&ourLock, "CoreNatives:1193");
    int id = lockedDatabase()->createEventTableByDescription(text);
    if (id >= DB::FIRST_EVENT_TABLE_ID && id < DB::EVENT_TABLE_SLOTS) {
      Probes::findOrCreateTopProbe(probe)->eventTableIndexes.push(id);
    } else if (id == -1) {
      logTableRefused(probe, eventTableFaultText(text, "no room, all 96 event tables exist already"));
    }
    return id;
  });
}

extern "C" JNIEXPORT jstring JNICALL Java_com_tessaro_runtime_Callback_getEventTableDescription(JNIEnv* env, jclass,
                                                                                              jint tableId) {
  return guardNative(env, SOURCE, 1226, jstring(), [&]() -> jstring {
    if (!requireDatabase(env)) return nullptr;
    try {
      LockHolder lock(&ourLock, "CoreNatives:1214");
      EventTable* table = eventTableOf(lockedDatabase(), tableId);
      return table == nullptr ? nullptr : newJavaString(env, table->description);
    } catch (const std::bad_alloc&) {
      // Only this answer is lost; the caller treats null as no table.
      Logger::exceptionCaught(SOURCE, 1226);
      return nullptr;
    }
  });
}

extern "C" JNIEXPORT void JNICALL Java_com_tessaro_runtime_Callback_setMinimumRecordedLastingEventTime(JNIEnv* env,
                                                                                                     jclass,
                                                                                                     jint tableId,
                                                                                                     jint ms) {
  guardNative(env, SOURCE, __LINE__, [&] {
    if (!requireDatabase(env)) return;
    LockHolder lock(&ourLock, "CoreNatives:1252");
    EventTable* table = eventTableOf(lockedDatabase(), tableId);
    if (table != nullptr) table->minimumLastingTimeMs = ms;
  });
}

extern "C" JNIEXPORT jstring JNICALL Java_com_tessaro_runtime_Callback_getTopEventTableNames(JNIEnv* env, jclass) {
  return guardNative(env, SOURCE, __LINE__, jstring(),
                     [&] { return newJavaString(env, getTopEventTableNamesForLimit(-1)); });
}

extern "C" JNIEXPORT void JNICALL Java_com_tessaro_runtime_Callback_clearEventTables(JNIEnv* env, jclass,
                                                                                   jstring names) {
  guardNative(env, SOURCE, __LINE__, [&] {
    XStringImpl<char> requested = createXS(env, names);
    XStringImpl<char> cleared = clearEventTablesByName(requested);
    writeLogMessage(env, XStringImpl<char>("Tables cleared"), requested + "\n\nActually cleared:\n" + cleared);
  });
}

extern "C" JNIEXPORT jint JNICALL Java_com_tessaro_runtime_Callback_createEventTableRow(JNIEnv* env, jclass,
                                                                                      jint tableId) {
  return guardNative(env, SOURCE, __LINE__, jint(0), [&] { return PlayerEventAdding::createTableRow(env, tableId); });
}

extern "C" JNIEXPORT void JNICALL Java_com_tessaro_runtime_Callback_closeEventTableRow(JNIEnv* env, jclass,
                                                                                     jint tableId, jint row,
                                                                                     jboolean withoutEndTime,
                                                                                     jstring text) {
  guardNative(env, SOURCE, __LINE__, [&] {
    PlayerEventAdding::closeTableRow(env, tableId, row, withoutEndTime == 1, createXSPtr(env, text));
  });
}

extern "C" JNIEXPORT void JNICALL Java_com_tessaro_runtime_Callback_deleteEventTableRow(JNIEnv* env, jclass,
                                                                                      jint tableId, jint row) {
  guardNative(env, SOURCE, __LINE__, [&] { PlayerEventAdding::deleteTableRow(env, tableId, row); });
}

extern "C" JNIEXPORT void JNICALL Java_com_tessaro_runtime_Callback_setEventTableInt32Column(JNIEnv* env, jclass,
                                                                                           jint tableId, jint row,
                                                                                           jint column,
                                                                                           jint value) {
  guardNative(env, SOURCE, __LINE__,
              [&] { PlayerEventAdding::setInt32Column(env, tableId, row, column, value); });
}

extern "C" JNIEXPORT void JNICALL Java_com_tessaro_runtime_Callback_setEventTableLongColumn(JNIEnv* env, jclass,
                                                                                          jint tableId, jint row,
                                                                                          jint column,
                                                                                          jlong value) {
  guardNative(env, SOURCE, __LINE__,
              [&] { PlayerEventAdding::setLongColumn(env, tableId, row, column, value); });
}

extern "C" JNIEXPORT void JNICALL Java_com_tessaro_runtime_Callback_setEventTableStringColumn(JNIEnv* env, jclass,
                                                                                            jint tableId, jint row,
                                                                                            jint column,
                                                                                            jstring value) {
  guardNative(env, SOURCE, __LINE__, [&] {
    PlayerEventAdding::setStringColumn(env, tableId, row, column, createXSPtr(env, value));
  });
}

// ---- messages

extern "C" JNIEXPORT void JNICALL Java_com_tessaro_runtime_Callback_message(JNIEnv* env, jclass, jstring message,
                                                                          jstring detail) {
  guardNative(env, SOURCE, __LINE__, [&] { writeLogMessage(env, createXS(env, message), createXS(env, detail)); });
}

extern "C" JNIEXPORT void JNICALL Java_com_tessaro_runtime_Callback_messageToTable(JNIEnv* env, jclass,
                                                                                 jstring category, jstring message,
                                                                                 jstring detail) {
  guardNative(env, SOURCE, __LINE__, [&] {
    if (category == nullptr) Logger::error("assertion failed: value is NULL", SOURCE, 1280);
    if (message == nullptr) Logger::error("assertion failed: value is NULL", SOURCE, 1281);
    if (detail == nullptr) Logger::error("assertion failed: value is NULL", SOURCE, 1282);
    PlayerEventAdding::addMessage(env, createXS(env, category), createXS(env, message), createXS(env, detail));
  });
}

// ---- telemetry and statistics

extern "C" JNIEXPORT void JNICALL Java_com_tessaro_runtime_Callback_storeTelemetryRecord(JNIEnv* env, jclass,
                                                                                       jintArray properties,
                                                                                       jintArray values,
                                                                                       jintArray keys,
                                                                                       jintArray pairValues) {
  guardNative(env, SOURCE, __LINE__, [&] {
    if (!requireDatabase(env)) return;
    storeTelemetryRecordImpl(env, properties, values, keys, pairValues);
  });
}

extern "C" JNIEXPORT jstring JNICALL Java_com_tessaro_runtime_Callback_getDatabaseStatistics(JNIEnv* env, jclass) {
  return guardNative(env, SOURCE, __LINE__, jstring(), [&]() -> jstring {
    if (!requireDatabase(env)) return nullptr;
    XStringImpl<char> statistics;
    {
      LockHolder lock(&ourLock, "CoreNatives:1051");
      statistics = lockedDatabase()->getStatistics();
    }
    return newJavaString(env, statistics);
  });
}

extern "C" JNIEXPORT jlong JNICALL Java_com_tessaro_runtime_Callback_getNativeAllocationCounterResult(JNIEnv* env,
                                                                                                    jclass) {
  return guardNative(env, SOURCE, __LINE__, jlong(0), [] {
    return createdObjectTotal("CoreNatives:1059", ThreadInfo::ourCreatedObjectCountInDeadThreads,
                              [](ThreadInfo* info) { return info->createdObjectCount; });
  });
}

extern "C" JNIEXPORT jlong JNICALL Java_com_tessaro_runtime_Callback_getTotalCreatedObjectSize(JNIEnv* env, jclass) {
  return guardNative(env, SOURCE, __LINE__, jlong(0), [] {
    return createdObjectTotal("CoreNatives:1071", ThreadInfo::ourCreatedObjectSizeInDeadThreads,
                              [](ThreadInfo* info) { return info->createdObjectSize; });
  });
}

// ---- snapshots

extern "C" JNIEXPORT void JNICALL Java_com_tessaro_runtime_Callback_addSnapshotInfo(JNIEnv* env, jclass, jstring path,
                                                                                  jlong time) {
  guardNative(env, SOURCE, __LINE__, [&] {
    if (isFaultInjected("snapshot info fails")) Logger::error("injected fault", SOURCE, __LINE__);
    addSnapshotInfo(createXS(env, path), time);
  });
}

