#include "db/PlayerEventAdding.h"

#include "cpu/EventRecords.h"
#include "cpu/NodeTree.h"
#include "cpu/ThreadInfo.h"
#include "db/EventTable.h"
#include "foundation/Logger.h"
#include "foundation/UptimeProvider.h"
#include "foundation/XLock.h"
#include "startup/AgentFlags.h"
#include "startup/AgentGlobals.h"
#include "startup/JvmtiUtils.h"
#include "startup/Options.h"

int ourEventCounter = 0;
int ourMessagesTableIndex = -2;

namespace {

// Frees a text unless it was handed on with a queued record.
class TextOwner {
 public:
  explicit TextOwner(XStringImpl<char>* text) : myText(text) {}
  ~TextOwner() { delete myText; }
  TextOwner(const TextOwner&) = delete;
  TextOwner& operator=(const TextOwner&) = delete;
  XStringImpl<char>* release() {
    XStringImpl<char>* text = myText;
    myText = nullptr;
    return text;
  }

 private:
  XStringImpl<char>* myText;
};

int nextEventId() {
  int current = __atomic_load_n(&ourEventCounter, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(&ourEventCounter, &current, current + 1, false, __ATOMIC_RELAXED,
                                      __ATOMIC_RELAXED)) {
  }
  return current + 1;
}

ThreadInfo* ownThreadInfo(JNIEnv* env) {
  if (ourJVMTI == nullptr) return nullptr;
  return getRecordingThreadInfo(env);
}

// Runs the operation on the calling thread's buffer, or on "<unknown>"'s
// under ourLock; the operation gets the holder when the lock is held.
template <class Operation>
void withEventBuffer(JNIEnv* env, const char* location, Operation operation) {
  ThreadInfo* own = ownThreadInfo(env);
  if (own != nullptr) {
    operation(own, static_cast<const LockHolder*>(nullptr), true);
    return;
  }
  LockHolder lock(&ourLock, location);
  if (ourThreadUnknown == nullptr) Logger::error("db is NULL", "PlayerEventAdding", __LINE__);
  operation(ourThreadUnknown, &lock, false);
}

}  // namespace

namespace {

// Whether a row of the table may be started now.
bool rowAllowed(int tableId) {
  DB* db = ourDB;
  if (db == nullptr) Logger::error("db is NULL", "PlayerEventAdding", 38);
  EventTable* table = findEventTable(db, tableId);
  if (table == nullptr) return false;
  // Rows still queued are not counted yet; the check at play time holds.
  EventTable* top = table->getTopMasterTable();
  if (top->rowCount < ourOptions.probeTableLengthLimit) return true;
  table->reportRowLimit(top);
  return false;
}

// Where the row starts: -1 inside a traced method (the thread's traced frame
// at play time); the node of the current Java stack for a table with a
// "frame" column in the live phase; else 0, no frame.
int rowNode(JNIEnv* env, ThreadInfo* info, bool own, int tableId) {
  if (own && info->traced && (ourCapabilities & CAPABILITY_ATTACH_MODE) == 0) return -1;
  if (env == nullptr || ourJVMTI == nullptr) return 0;
  EventTable* table = findEventTable(ourDB, tableId);
  if (table == nullptr || table->frameColumn < 0) return 0;
  jvmtiPhase phase = JVMTI_PHASE_DEAD;
  if (ourJVMTI->GetPhase(&phase) != JVMTI_ERROR_NONE || phase != JVMTI_PHASE_LIVE) return 0;
  XNodeTree* tree = info->recordingTree(env);
  return tree == nullptr ? 0 : tree->fillCurrentNodeJvmti_notForTracing_withOwnLine(env);
}

int appendCreateRow(JNIEnv* env, ThreadInfo* info, const LockHolder* lock, bool own, int tableId) {
  if (own && info->agentName && tableId != ourMessagesTableIndex) return 0;
  int eventId = nextEventId();
  long start = ourUptimeProvider.getUptimeNs();
  int node = rowNode(env, info, own, tableId);
  int record[6] = {EVENT_CREATE_ROW, tableId, eventId, 0, 0, node};
  putLong(record + 3, start);
  info->appendEvent(record, 6, lock);
  return eventId;
}

}  // namespace

int PlayerEventAdding::createTableRow(JNIEnv* env, int tableId) {
  if (!rowAllowed(tableId)) return 0;
  int eventId = 0;
  withEventBuffer(env, "PlayerEventAdding:57", [&](ThreadInfo* info, const LockHolder* lock, bool own) {
    eventId = appendCreateRow(env, info, lock, own, tableId);
  });
  return eventId;
}

int PlayerEventAdding::createOwnTableRow(JNIEnv* env, ThreadInfo* own, int tableId) {
  if (!rowAllowed(tableId)) return 0;
  return appendCreateRow(env, own, nullptr, true, tableId);
}

void PlayerEventAdding::closeTableRow(JNIEnv* env, int tableId, int eventId, bool exceptionOnly,
                                      XStringImpl<char>* exceptionText) {
  TextOwner text(exceptionText);
  if (ourDB == nullptr) Logger::error("db is NULL", "PlayerEventAdding", 101);
  if (findEventTable(ourDB, tableId) == nullptr) return;
  withEventBuffer(env, "PlayerEventAdding:110", [&](ThreadInfo* info, const LockHolder* lock, bool) {
    long end = exceptionOnly ? 0 : ourUptimeProvider.getUptimeNs();
    int record[7] = {EVENT_CLOSE_ROW, tableId, eventId, 0, 0, 0, 0};
    putLong(record + 3, end);
    putText(record + 5, text.release());
    try {
      info->appendEvent(record, 7, lock);
    } catch (...) {
      // Not queued: the text is still ours.
      delete getText(record + 5);
      throw;
    }
  });
}

void PlayerEventAdding::deleteTableRow(JNIEnv* env, int tableId, int eventId) {
  if (ourDB == nullptr) Logger::error("db is NULL", "PlayerEventAdding", 135);
  if (findEventTable(ourDB, tableId) == nullptr) return;
  withEventBuffer(env, "PlayerEventAdding:144", [&](ThreadInfo* info, const LockHolder* lock, bool) {
    int record[3] = {EVENT_DELETE_ROW, tableId, eventId};
    info->appendEvent(record, 3, lock);
  });
}

void PlayerEventAdding::setInt32Column(JNIEnv* env, int tableId, int eventId, int column, int value) {
  if (eventId <= 0) return;
  withEventBuffer(env, "PlayerEventAdding:168", [&](ThreadInfo* info, const LockHolder* lock, bool) {
    int record[5] = {EVENT_SET_INT_COLUMN, tableId, eventId, column, value};
    info->appendEvent(record, 5, lock);
  });
}

void PlayerEventAdding::setLongColumn(JNIEnv* env, int tableId, int eventId, int column, long value) {
  if (eventId <= 0) return;
  withEventBuffer(env, "PlayerEventAdding:194", [&](ThreadInfo* info, const LockHolder* lock, bool) {
    int record[6] = {EVENT_SET_LONG_COLUMN, tableId, eventId, column, 0, 0};
    putLong(record + 4, value);
    info->appendEvent(record, 6, lock);
  });
}

void PlayerEventAdding::setStringColumn(JNIEnv* env, int tableId, int eventId, int column,
                                        XStringImpl<char>* value) {
  TextOwner text(value);
  if (eventId <= 0) return;
  withEventBuffer(env, "PlayerEventAdding:222", [&](ThreadInfo* info, const LockHolder* lock, bool) {
    int record[6] = {EVENT_SET_STRING_COLUMN, tableId, eventId, column, 0, 0};
    putText(record + 4, text.release());
    try {
      info->appendEvent(record, 6, lock);
    } catch (...) {
      delete getText(record + 4);
      throw;
    }
  });
}

void PlayerEventAdding::addMessage(JNIEnv* env, const XStringImpl<char>& category, const XStringImpl<char>& message,
                                   const XStringImpl<char>& detail) {
  withEventBuffer(env, "PlayerEventAdding:248", [&](ThreadInfo* info, const LockHolder* lock, bool) {
    if (__atomic_load_n(&ourMessagesTableIndex, __ATOMIC_ACQUIRE) == -2) {
      if (ourDB == nullptr) Logger::error("db is NULL", "PlayerEventAdding", 252);
      LockHolder creating(&ourLock, "PlayerEventAdding:252");
      // Another thread's first message may have created it meanwhile.
      if (ourMessagesTableIndex == -2) {
        int id = ourDB->createEventTableByDescription(XStringImpl<char>(MESSAGES_DESCRIPTION));
        __atomic_store_n(&ourMessagesTableIndex, id, __ATOMIC_RELEASE);
      }
    }
    int tableId = __atomic_load_n(&ourMessagesTableIndex, __ATOMIC_ACQUIRE);
    if (tableId < 0) return;
    int eventId = createTableRow(env, tableId);
    if (eventId <= 0) return;
    const XStringImpl<char>* texts[3] = {&category, &message, &detail};
    for (int column = 1; column <= 3; column++) {
      int record[6] = {EVENT_SET_STRING_COLUMN, tableId, eventId, column, 0, 0};
      XStringImpl<char>* copy = new XStringImpl<char>(*texts[column - 1]);
      putText(record + 4, copy);
      try {
        info->appendEvent(record, 6, lock);
      } catch (...) {
        delete copy;
        throw;
      }
    }
  });
}

void PlayerEventAdding::reset() {
  ourEventCounter = 0;
  ourMessagesTableIndex = -2;
}
