#include "cpu/EventTablePlayback.h"

#include "db/EventTable.h"
#include "db/StringPool.h"
#include "foundation/Logger.h"

namespace {

EventTable* tableForPlay(int tableId) {
  if (ourDB == nullptr) Logger::error("db is NULL", "ThreadInfo", __LINE__);
  return findEventTable(ourDB, tableId);
}

// A dependent row's foreign key names a master row that should be closed by
// now; an open one is closed at the dependent row's start.
void closeOpenMasterRow(EventTable* table, EventRecord* record, int eventId, int masterEventId) {
  int masterId = table->masterTableId;
  EventTable* master = findEventTable(ourDB, masterId);
  if (master == nullptr || master->uptimeEndColumn < 0) return;
  EventRecord* masterRecord = findOrCreateEventRecord(ourDB, masterEventId, master, masterId);
  if (masterRecord == nullptr) return;
  int endSlot = master->longSlot(master->uptimeEndColumn);
  if (readLongCell(masterRecord, endSlot) != 0) return;
  if (table->uptimeColumn < 0) Logger::error("assertion failed", "DB", __LINE__);
  long start = readLongCell(record, table->longSlot(table->uptimeColumn));
  writeLongCell(masterRecord, endSlot, start);
  masterRecord->stamp = ourDB->currentStamp;
  XStringImpl<char> text(
      "warning: incorrect probe behavior: master table row had not been closed when dependent row's FK was set:\n"
      "  uptime(ms): ");
  text.appendLong(start / 1000000);
  text.append("\n  master: ");
  text.append(master->name);
  text.append("; eventId=");
  text.appendLong(masterEventId);
  text.append("\n  dependent: ");
  text.append(table->name);
  text.append("; eventId=");
  text.appendLong(eventId);
  Logger::message(text);
}

}  // namespace

void playDeleteEventTableRow(const LockHolder&, int tableId, int eventId) {
  EventTable* table = tableForPlay(tableId);
  if (table == nullptr) return;
  int rowIndex = EventMap::rowIndexes().get(eventId, 0);
  if (rowIndex <= 0) return;
  table->deleteEvent(rowIndex, ourDB->currentStamp);
}

void playSetEventTableInt32Column(const LockHolder&, int tableId, int eventId, int column, int value) {
  EventTable* table = tableForPlay(tableId);
  if (table == nullptr) return;
  EventRecord* record = findOrCreateEventRecord(ourDB, eventId, table, tableId);
  if (record == nullptr) return;
  record->values->set(table->intSlot(column), value);
  record->stamp = ourDB->currentStamp;
  if (table->columnTypes.items[column] == COLUMN_FOREIGN_KEY) closeOpenMasterRow(table, record, eventId, value);
}

void playSetEventTableLongColumn(const LockHolder&, int tableId, int eventId, int column, long value) {
  EventTable* table = tableForPlay(tableId);
  if (table == nullptr) return;
  EventRecord* record = findOrCreateEventRecord(ourDB, eventId, table, tableId);
  if (record == nullptr) return;
  writeLongCell(record, table->longSlot(column), value);
  record->stamp = ourDB->currentStamp;
}

void playSetEventTableStringColumn(const LockHolder&, int tableId, int eventId, int column,
                                   const XStringImpl<char>* text) {
  EventTable* table = tableForPlay(tableId);
  if (table == nullptr) return;
  EventRecord* record = findOrCreateEventRecord(ourDB, eventId, table, tableId);
  if (record == nullptr) return;
  int slot = table->intSlot(column);
  int id = text == nullptr ? 0 : StringPool::getStrIDImpl(text->text, false);
  record->values->set(slot, id);
  record->stamp = ourDB->currentStamp;
}
