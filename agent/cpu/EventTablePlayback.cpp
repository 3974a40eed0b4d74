#include "cpu/EventTablePlayback.h"

#include "db/EventTable.h"
#include "db/StringPool.h"
#include "foundation/Logger.h"

namespace {

EventTable* tableForPlay(int tableId) {
  if (ourDB == nullptr) Logger::error("db is NULL", "ThreadInfo", __LINE__);
  return findEventTable(ourDB, tableId);
}

const char* const OPEN_MASTER_WARNING =
    "warning: incorrect probe behavior: master table row had not been closed when dependent row's FK was set:";

// A dependent row's foreign key names a master row that should be closed by
// now; an open one gets the first such row's start as its end until its own
// close. Probes that link rows from inside the master's method do this for
// every dependent row, so each pair of tables is told of in full once and
// its dependent rows counted after that.
void closeOpenMasterRow(EventTable* table, EventRecord* record, int eventId, int masterEventId) {
  int masterId = table->masterTableId;
  EventTable* master = findEventTable(ourDB, masterId);
  if (master == nullptr || master->uptimeEndColumn < 0) return;
  EventRecord* masterRecord = findOrCreateEventRecord(ourDB, masterEventId, master, masterId);
  if (masterRecord == nullptr) return;
  int endSlot = master->longSlot(master->uptimeEndColumn);
  if (table->uptimeColumn < 0) Logger::error("assertion failed", "DB", __LINE__);
  long start = readLongCell(record, table->longSlot(table->uptimeColumn));
  if (readLongCell(masterRecord, endSlot) == 0) {
    writeLongCell(masterRecord, endSlot, start);
    masterRecord->stamp = ourDB->currentStamp;
    if (masterEventId > 0) master->provisionalEnds.add(masterEventId);
  } else if (masterEventId <= 0 || !master->provisionalEnds.contains(masterEventId)) {
    return;
  }
  if (table->openMasterRows++ != 0) return;
  table->openMasterRowsLogged = 1;
  XStringImpl<char> text(OPEN_MASTER_WARNING);
  text.append("\n  uptime(ms): ");
  text.appendLong(start / 1000000);
  text.append("\n  master: ");
  text.append(master->name);
  text.append("; eventId=");
  text.appendLong(masterEventId);
  text.append("\n  dependent: ");
  text.append(table->name);
  text.append("; eventId=");
  text.appendLong(eventId);
  text.append(
      "\n  said once for these two tables; the rows like it are counted at each snapshot and at exit. Set a "
      "dependent row's FK after its master row is closed, on the thread that closed it.");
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

void logOpenMasterRowCounts(const LockHolder&) {
  if (ourDB == nullptr) return;
  for (int id = DB::FIRST_EVENT_TABLE_ID; id < DB::EVENT_TABLE_SLOTS; id++) {
    EventTable* table = ourDB->eventTables[id];
    if (table == nullptr || table->openMasterRows == table->openMasterRowsLogged) continue;
    table->openMasterRowsLogged = table->openMasterRows;
    EventTable* master = findEventTable(ourDB, table->masterTableId);
    XStringImpl<char> line(OPEN_MASTER_WARNING);
    line.appendChar(' ');
    line.appendLong(table->openMasterRows);
    line.append(" dependent rows so far; master: ");
    if (master != nullptr) line.append(master->name);
    line.append("; dependent: ");
    line.append(table->name);
    Logger::message(line);
  }
}
