// The class-loading probe; see ClassLoadingProbe.h.
#include "probes/ClassLoadingProbe.h"

#include <jvmti.h>
#include <pthread.h>

#include <cstring>
#include <memory>
#include <new>

#include "cpu/EventRecords.h"
#include "cpu/ThreadInfo.h"
#include "db/DB.h"
#include "db/EventTable.h"
#include "db/PlayerEventAdding.h"
#include "db/StringPool.h"
#include "foundation/Logger.h"
#include "foundation/UptimeProvider.h"
#include "probes/Probes.h"
#include "startup/AgentGlobals.h"
#include "startup/JvmtiUtils.h"

int ClassLoadingProbe::ourTableIndex = -1;
TopProbe* ClassLoadingProbe::ourTopProbe = nullptr;
SynchronizedQueue<XStringImpl<char>*> ClassLoadingProbe::ourUnloadedClassNames;

namespace {

typedef XStringImpl<char> XS;

const int CLASS_COLUMN = 3;
const int KIND_COLUMN = 4;

// The kind word of every "loaded" row, played without being freed.
const XS* loadedText() {
  static const XS* text = new XS("loaded");
  return text;
}

// The tag of a class that gets no row: one loaded before the recording
// began, or one passed over (the probe off, no row started). Name tags are
// heap pointers, never 1.
const jlong PASSED_OVER = 1;

// The JVM reports a loaded class again to every other loader that asks
// for it (an initiating loader), so only a class without a tag makes a row.
// Both claimants tag under this lock: the pass over the classes loaded
// before the recording, and the hook on a loading thread.
pthread_mutex_t ourClaimMutex = PTHREAD_MUTEX_INITIALIZER;

// Set once the classes loaded before the recording carry PASSED_OVER.
bool ourEarlierClassesMarked = false;

// True when the class had no tag; it now carries PASSED_OVER.
bool claim(jvmtiEnv* names, jclass klass) {
  pthread_mutex_lock(&ourClaimMutex);
  jlong tag = 0;
  bool claimed = names->GetTag(klass, &tag) == JVMTI_ERROR_NONE && tag == 0 &&
                 names->SetTag(klass, PASSED_OVER) == JVMTI_ERROR_NONE;
  pthread_mutex_unlock(&ourClaimMutex);
  return claimed;
}

// The string id of "unloaded" in the current database; 0 until made.
int ourUnloadedStringId = 0;

int unloadedStringId(const LockHolder&) {
  if (ourUnloadedStringId == 0) ourUnloadedStringId = StringPool::getStrIDImpl("unloaded", false);
  return ourUnloadedStringId;
}

int nextEventId() {
  int current = __atomic_load_n(&ourEventCounter, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(&ourEventCounter, &current, current + 1, false, __ATOMIC_ACQ_REL,
                                      __ATOMIC_RELAXED)) {
  }
  return current + 1;
}

// The row's two cells in one append: the set-string-column record for the
// class name, which owns the name from here on (its playing frees it), and
// the fixed-text record for "loaded", which lives as long as the process.
void appendCells(ThreadInfo* thread, int row, XS* name) {
  int table = ClassLoadingProbe::ourTableIndex;
  int records[12] = {EVENT_SET_STRING_COLUMN,       table, row, CLASS_COLUMN, 0, 0,
                     EVENT_SET_FIXED_STRING_COLUMN, table, row, KIND_COLUMN,  0, 0};
  putText(records + 4, name);
  putText(records + 10, const_cast<XS*>(loadedText()));
  try {
    thread->appendEvent(records, 12, nullptr);
  } catch (...) {
    delete name;
    throw;
  }
}

// The class's dotted Java name as a heap string, as getClassNameJvmti with
// an empty fallback gives it, in one copy for the usual signature.
XS* newClassName(jclass klass) {
  char* signature = nullptr;
  if (ourJVMTI->GetClassSignature(klass, &signature, nullptr) == JVMTI_ERROR_NONE && signature != nullptr) {
    XS* name;
    try {
      name = newDottedClassName(signature);
    } catch (...) {
      deallocate(signature);
      throw;
    }
    if (name != nullptr) {
      try {
        deallocate(signature);
      } catch (...) {
        delete name;
        throw;
      }
      return name;
    }
  }
  if (signature != nullptr) deallocate(signature);
  return new XS(getClassNameJvmti(klass, ""));
}

}  // namespace

XStringImpl<char>* newDottedClassName(const char* signature) {
  size_t length = std::strlen(signature);
  if (length < 2 || signature[0] != 'L' || signature[length - 1] != ';') return nullptr;
  XS* name = new XS(signature + 1, static_cast<int>(length - 2));
  for (int i = 0; i < name->length; i++) {
    if (name->text[i] == '/') name->text[i] = '.';
  }
  return name;
}

bool isProbeOff() {
  TopProbe* probe = __atomic_load_n(&ClassLoadingProbe::ourTopProbe, __ATOMIC_ACQUIRE);
  if (probe == nullptr) return true;
  switch (activityModeOf(probe)) {
    case PROBE_ACTIVITY_MODE_ON:
      return false;
    case PROBE_ACTIVITY_MODE_AUTO:
      return !isModeAutoProbesActive();
    default:
      return true;
  }
}

void ClassLoadingProbe::createTopProbeByName(const XStringImpl<char>& name) {
  if (__atomic_load_n(&ourTableIndex, __ATOMIC_ACQUIRE) != -1) return;
  if (ourDB == nullptr) Logger::error("db is NULL", "ClassLoadingProbe", 38);
  {
    // Checked again and created in one hold: two registrations at once make
    // one table.
    LockHolder lock(&ourLock, "ClassLoadingProbe:40");
    if (ourTableIndex != -1) return;
    int index = ourDB->createEventTableByDescription(XS(TABLE_DESCRIPTION));
    if (index < 0) {
      Logger::message("warning: failed to create Class Loading probe");
      return;
    }
    TopProbe* probe = Probes::findOrCreateTopProbe(name);
    probe->eventTableIndexes.push(index);
    // The top probe last: isProbeOff lets the hooks through once it is set.
    __atomic_store_n(&ourTableIndex, index, __ATOMIC_RELEASE);
    __atomic_store_n(&ourTopProbe, probe, __ATOMIC_RELEASE);
  }
  // Registered while the program runs: its recording begins now.
  JNIEnv* jni = nullptr;
  if (ourVmInitCalled.load() && ourVM != nullptr &&
      ourVM->GetEnv(reinterpret_cast<void**>(&jni), JNI_VERSION_1_4) == JNI_OK && jni != nullptr) {
    markClassesLoadedBefore(jni);
  }
}

void ClassLoadingProbe::markClassesLoadedBefore(JNIEnv* jni) {
  jvmtiEnv* names = ourJVMTI_ClassUnload_class2classNameStrID;
  if (names == nullptr || __atomic_load_n(&ourTopProbe, __ATOMIC_ACQUIRE) == nullptr) return;
  if (__atomic_exchange_n(&ourEarlierClassesMarked, true, __ATOMIC_ACQ_REL)) return;
  forEachLoadedClass(jni, [names](jclass klass) { claim(names, klass); });
}

void ClassLoadingProbe::onClassLoad(const NoLock&, JNIEnv* env, jclass klass) {
  if (__atomic_load_n(&ourTopProbe, __ATOMIC_ACQUIRE) == nullptr) return;
  jvmtiPhase phase = JVMTI_PHASE_DEAD;
  if (ourJVMTI->GetPhase(&phase) != JVMTI_ERROR_NONE) return;
  if (phase != JVMTI_PHASE_START && phase != JVMTI_PHASE_LIVE) return;
  jvmtiEnv* names = ourJVMTI_ClassUnload_class2classNameStrID;
  if (names != nullptr && !claim(names, klass)) return;
  if (isProbeOff()) return;
  // A virtual thread gets its ThreadInfo here when this is its first record.
  ThreadInfo* thread =
      phase == JVMTI_PHASE_LIVE ? getRecordingThreadInfo(env) : getThreadInfoJvmtiInPhase(env, nullptr, phase);
  if (thread == nullptr) return;
  std::unique_ptr<XS> name(newClassName(klass));
  if (name->length == 0) return;
  int row = PlayerEventAdding::createOwnTableRow(env, thread, ourTableIndex);
  if (row <= 0) return;
  // The tag's copy is made while the name is still ours: once queued, the
  // name may be played and freed by any thread holding the global lock.
  std::unique_ptr<XS> tagged(names != nullptr ? new XS(*name) : nullptr);
  appendCells(thread, row, name.release());
  if (tagged == nullptr) return;
  // Attached when SetTag succeeds, in place of the claim; the tag then owns
  // the copy.
  if (names->SetTag(klass, reinterpret_cast<jlong>(tagged.get())) == JVMTI_ERROR_NONE) tagged.release();
}

void ClassLoadingProbe::onClassUnload(jlong tag) {
  if (tag == 0 || tag == PASSED_OVER) return;
  XS* name = reinterpret_cast<XS*>(tag);
  if (isProbeOff()) {
    delete name;
    return;
  }
  try {
    ourUnloadedClassNames.add(name);
  } catch (...) {
    delete name;
    throw;
  }
}

void ClassLoadingProbe::flushUnloadedClassesToDB(const LockHolder& lock) {
  XVector<XS*, 10> names;
  ourUnloadedClassNames.takeAll(names);
  if (names.length == 0) return;
  struct NamesOwner {
    XVector<XS*, 10>& names;
    ~NamesOwner() {
      for (int i = 0; i < names.length; i++) delete names.items[i];
    }
  } owner{names};
  for (int i = 0; i < ourAllThreadInfos.capacity; i++) {
    if (ourAllThreadInfos.states[i] == xhash::FULL) ourAllThreadInfos.values[i]->playEvents(lock);
  }
  for (int i = 0; i < names.length; i++) {
    if (isProbeOff()) continue;
    int kind = unloadedStringId(lock);
    long uptime = ourUptimeProvider.getUptimeNs();
    int eventId = nextEventId();
    EventRecord* record = createEventTableRecord(lock, ourTableIndex, eventId, uptime, 0, 0);
    fillRow(lock, record, StringPool::getStrIDImpl(names.items[i]->text, false), kind);
  }
}

void ClassLoadingProbe::forgetDatabase(const LockHolder&) {
  // The hooks see no probe first, then no table.
  __atomic_store_n(&ourTopProbe, static_cast<TopProbe*>(nullptr), __ATOMIC_RELEASE);
  __atomic_store_n(&ourTableIndex, -1, __ATOMIC_RELEASE);
  ourUnloadedStringId = 0;
  // The tags went with their environment: the next recording marks anew.
  __atomic_store_n(&ourEarlierClassesMarked, false, __ATOMIC_RELEASE);
  XVector<XS*, 10> names;
  ourUnloadedClassNames.takeAll(names);
  for (int i = 0; i < names.length; i++) delete names.items[i];
}

void fillRow(const LockHolder&, EventRecord* record, int classNameId, int kindId) {
  int tableIndex = ClassLoadingProbe::ourTableIndex;
  if (record == nullptr || tableIndex < 0) return;
  if (ourDB == nullptr) Logger::error("db is NULL", "ClassLoadingProbe", 72);
  if (tableIndex < 32 || tableIndex > 127) return;
  EventTable* table = findEventTable(ourDB, tableIndex);
  if (table == nullptr) return;
  try {
    record->values->set(table->intSlot(CLASS_COLUMN), classNameId);
    record->values->set(table->intSlot(KIND_COLUMN), kindId);
  } catch (const std::bad_alloc&) {
    Logger::exceptionCaught("ClassLoadingProbe", 85);
    return;
  }
  record->stamp = ourDB->currentStamp;
}
