#include "db/EventTable.h"

#include <climits>
#include <cstring>
#include <new>

#include "cpu/FrameStorage.h"
#include "db/StringPool.h"
#include "foundation/Logger.h"
#include "foundation/XLock.h"
#include "probes/JavaObjectMap.h"
#include "startup/Options.h"

namespace {

XMap<int, int>* ourEventID2RowIndex = nullptr;

bool isEventTableId(int id) { return id >= DB::FIRST_EVENT_TABLE_ID && id < DB::EVENT_TABLE_SLOTS; }

int columnWidth(int type) { return type == COLUMN_LONG || type == COLUMN_OBJECT ? 2 : 1; }

// An optional '-' and decimal digits, nothing else.
bool readDecimal(const XStringImpl<char>& text, long* value) {
  bool error = false;
  *value = XStringImpl<char>::parseLongExt(text.text, &error);
  return !error;
}

struct FixedColumn {
  const char* name;
  int type;
  int EventTable::*field;
};

// "uptime_ns" first: the one every table needs.
const FixedColumn FIXED_COLUMNS[] = {
    {"uptime_ns", COLUMN_LONG, &EventTable::uptimeColumn},
    {"uptime_ns.end", COLUMN_LONG, &EventTable::uptimeEndColumn},
    {"exception_str", COLUMN_STRING, &EventTable::exceptionColumn},
    {"thread", COLUMN_INT, &EventTable::threadColumn},
    {"frame", COLUMN_INT, &EventTable::frameColumn},
};

const FixedColumn* findFixedColumn(const XStringImpl<char>& column) {
  for (const FixedColumn& fixed : FIXED_COLUMNS) {
    if (column == fixed.name) return &fixed;
  }
  return nullptr;
}

const char* typeName(int type) {
  static const char* const NAMES[] = {"int", "long", "string", "foreign key", "class name", "object"};
  return type >= COLUMN_INT && type <= COLUMN_OBJECT ? NAMES[type] : "unknown";
}

XStringImpl<char> quoted(const XStringImpl<char>& text) { return XStringImpl<char>("\"") + text + "\""; }

XStringImpl<char> typeCodeText(int type) {
  XStringImpl<char> text;
  text.appendLong(type);
  return text + " (" + typeName(type) + ")";
}

void setFault(XStringImpl<char>* why, const XStringImpl<char>& text) {
  if (why != nullptr) *why = text;
}

// The name, column names and types of a description, or the negative
// result createEventTableByDescription gives for it, with *why.
int parseDescription(const XStringImpl<char>& text, XStringImpl<char>* tableName,
                     XVectorSafe<XStringImpl<char> >* names, XVector<int, 10>* types, XStringImpl<char>* why) {
  XVectorSafe<XStringImpl<char> > lines;
  text.split("\n", lines);
  if (lines.length == 0) {
    setFault(why, "the description is empty; its first line is the table's name");
    return -3;
  }
  *tableName = lines.items[0];
  if (lines.length == 1) {
    setFault(why, "no column count after the name");
    return -4;
  }
  long count = 0;
  if (!readDecimal(lines.items[1], &count) || count <= 0) {
    setFault(why, XStringImpl<char>("the column count ") + quoted(lines.items[1]) + " is not a number above 0");
    return -5;
  }
  for (long i = 0; i < count; i++) {
    long nameLine = 2 + 2 * i;
    if (nameLine >= lines.length) {
      XStringImpl<char> fault("the count says ");
      fault.appendLong(count);
      fault = fault + " columns but the lines give only ";
      fault.appendLong(i);
      setFault(why, fault);
      return -6;
    }
    if (nameLine + 1 >= lines.length) {
      setFault(why, XStringImpl<char>("column ") + quoted(lines.items[nameLine]) + " has no type line");
      return -7;
    }
    long type = 0;
    if (!readDecimal(lines.items[nameLine + 1], &type)) type = 0;
    if (type < COLUMN_INT || type > COLUMN_OBJECT) {
      setFault(why, XStringImpl<char>("column ") + quoted(lines.items[nameLine]) + " has the type code " +
                        lines.items[nameLine + 1] + "; the codes are 0 to 5");
      return -8;
    }
    names->push(lines.items[nameLine]);
    types->push(static_cast<int>(type));
  }
  return 0;
}

bool sameText(const XStringImpl<char>& a, const XStringImpl<char>& b) {
  return a.length == b.length && std::memcmp(a.text, b.text, a.length) == 0;
}

EventRecord* presentRow(DB* db, int rowIndex) {
  if (rowIndex < 0) dbIndexFail();
  return db->eventTable->store.getPtr(rowIndex, false);
}

}  // namespace

XMap<int, int>& EventMap::rowIndexes() {
  // Made on first use: the requested million entries cost memory that a
  // process without event tables never needs.
  if (ourEventID2RowIndex == nullptr) ourEventID2RowIndex = new XMap<int, int>(1000000);
  return *ourEventID2RowIndex;
}

void EventMap::reset() {
  delete ourEventID2RowIndex;
  ourEventID2RowIndex = nullptr;
}

EventTable::EventTable(DB* database, const XStringImpl<char>& tableName, const XStringImpl<char>& text,
                       const XVectorSafe<XStringImpl<char> >* columnNames, const XVector<int, 10>* types)
    : db(database),
      name(tableName),
      description(text),
      minimumLastingTimeMs(0),
      rowCount(0),
      slotCount(0),
      uptimeColumn(-1),
      uptimeEndColumn(-1),
      exceptionColumn(-1),
      threadColumn(-1),
      frameColumn(-1),
      masterTableId(-1),
      limitReported(0),
      openMasterRows(0),
      openMasterRowsLogged(0),
      provisionalEnds(16) {
  if (columnNames == nullptr || types == nullptr) Logger::error("assertion failed: value is NULL", "DB", 1055);
  if (columnNames->length != types->length) Logger::error("assertion failed", "DB", 1055);
  for (int i = 0; i < types->length; i++) {
    int type = types->items[i];
    if (type < COLUMN_INT || type > COLUMN_OBJECT) {
      XStringImpl<char> message("unexpected column type: ");
      message.appendLong(type);
      Logger::error(message, "DB", 975);
    }
    slotCount += columnWidth(type);
  }
  int brokenRule = eventTableSchemaFault(*columnNames, *types, nullptr);
  if (brokenRule != 0) Logger::error("assertion failed", "DB", brokenRule);
  int offset = 0;
  for (int i = 0; i < types->length; i++) {
    const XStringImpl<char>& column = columnNames->items[i];
    int type = types->items[i];
    const FixedColumn* fixed = findFixedColumn(column);
    if (fixed != nullptr) this->*fixed->field = i;
    slotOffsets.push(offset);
    columnTypes.push(type);
    offset += columnWidth(type);
    if (type == COLUMN_FOREIGN_KEY) {
      long master = 0;
      if (!readDecimal(column, &master) || master < INT_MIN || master > INT_MAX) master = 0;
      masterTableId = static_cast<int>(master);
    }
  }
  if (offset != slotCount) Logger::error("assertion failed", "DB", 1098);
}

EventTable* EventTable::getTopMasterTable() {
  if (!isEventTableId(masterTableId)) return this;
  bool visited[DB::EVENT_TABLE_SLOTS] = {};
  EventTable* current = this;
  for (;;) {
    int id = current->masterTableId;
    if (!isEventTableId(id) || db->eventTables[id] == nullptr) return current;
    if (visited[id]) {
      // A cycle: its lowest id stands for every table on it.
      int lowest = id;
      for (int next = db->eventTables[id]->masterTableId; next != id; next = db->eventTables[next]->masterTableId) {
        if (next < lowest) lowest = next;
      }
      return db->eventTables[lowest];
    }
    visited[id] = true;
    EventTable* master = db->eventTables[id];
    if (!isEventTableId(master->masterTableId)) return master;
    current = master;
  }
}

int EventTable::intSlot(int column) const {
  if (column < 0) Logger::error("assertion failed", "DB", 1130);
  if (column >= columnTypes.length) Logger::error("assertion failed", "DB", 1131);
  int type = columnTypes.items[column];
  if (type == COLUMN_LONG || type == COLUMN_OBJECT) Logger::error("assertion failed", "DB", 1132);
  return slotOffsets.items[column];
}

int EventTable::longSlot(int column) const {
  if (column < 0) Logger::error("assertion failed", "DB", 1153);
  if (column >= columnTypes.length) Logger::error("assertion failed", "DB", 1154);
  int type = columnTypes.items[column];
  if (type != COLUMN_LONG && type != COLUMN_OBJECT) Logger::error("assertion failed", "DB", 1155);
  return slotOffsets.items[column];
}

void EventTable::reportRowLimit(const EventTable* top) {
  // Row creation queues without ourLock: the first caller logs.
  if (__atomic_exchange_n(&limitReported, 1, __ATOMIC_RELAXED) != 0) return;
  XStringImpl<char> line = XStringImpl<char>("Event table ") + quoted(name) + " reached the row limit of ";
  line.appendLong(ourOptions.probeTableLengthLimit);
  if (top != this) line = line + " (its rows count with those of table " + quoted(top->name) + ")";
  Logger::message(line + ": further rows are dropped; the option probetablelengthlimit= sets the limit");
}

void EventTable::deleteEvent(int rowIndex, int stamp) {
  EventRecord* record = presentRow(db, rowIndex);
  if (record == nullptr || record->stamp <= 0) return;
  EventMap::rowIndexes().remove(record->eventId);
  JavaObjectMap::removeEvent(record->eventId);
  delete record->values;
  record->values = nullptr;
  record->tableId = 0;
  record->eventId = 0;
  record->stamp = -stamp;
  db->eventTable->pool.releaseIndex(rowIndex);
  getTopMasterTable()->rowCount--;
}

long readLongCell(const EventRecord* record, int slot) {
  unsigned int low = static_cast<unsigned int>(record->values->get(slot));
  unsigned int high = static_cast<unsigned int>(record->values->get(slot + 1));
  return static_cast<long>((static_cast<unsigned long>(high) << 32) | low);
}

void writeLongCell(EventRecord* record, int slot, long value) {
  record->values->set(slot, static_cast<int>(value & 0xFFFFFFFFL));
  record->values->set(slot + 1, static_cast<int>(static_cast<unsigned long>(value) >> 32));
}

EventTable* findEventTable(DB* db, int tableId) {
  if (db == nullptr || !isEventTableId(tableId)) return nullptr;
  return db->eventTables[tableId];
}

int DB::createEventTableByDescription(const XStringImpl<char>& text) {
  if (nextEventTableId >= EVENT_TABLE_SLOTS) return -1;
  EventTable* table = nullptr;
  try {
    XStringImpl<char> tableName;
    XVectorSafe<XStringImpl<char> > names;
    XVector<int, 10> types;
    int refused = parseDescription(text, &tableName, &names, &types, nullptr);
    if (refused != 0) return refused;
    table = new EventTable(this, tableName, text, &names, &types);
  } catch (const std::bad_alloc&) {
    Logger::exceptionCaught("DB", 313);
    return -2;
  }
  int id = nextEventTableId;
  eventTables[id] = table;
  nextEventTableId = id + 1;
  return id;
}

int eventTableSchemaFault(const XVectorSafe<XStringImpl<char> >& names, const XVector<int, 10>& types,
                          XStringImpl<char>* why) {
  bool seen[sizeof(FIXED_COLUMNS) / sizeof(FIXED_COLUMNS[0])] = {};
  bool foreignKeySeen = false;
  for (int i = 0; i < types.length; i++) {
    const FixedColumn* fixed = findFixedColumn(names.items[i]);
    if (fixed != nullptr) {
      if (types.items[i] != fixed->type) {
        setFault(why, XStringImpl<char>("column ") + quoted(names.items[i]) + " must have the type " +
                          typeCodeText(fixed->type) + ", not " + typeCodeText(types.items[i]));
        return 1020;
      }
      bool& already = seen[fixed - FIXED_COLUMNS];
      if (already) {
        setFault(why, XStringImpl<char>("column ") + quoted(names.items[i]) + " is given twice");
        return 1023;
      }
      already = true;
    }
    if (types.items[i] == COLUMN_FOREIGN_KEY) {
      if (foreignKeySeen) {
        setFault(why, XStringImpl<char>("column ") + quoted(names.items[i]) +
                          " is a second foreign key (type 3); a table names one master table at most");
        return 1093;
      }
      foreignKeySeen = true;
    }
  }
  if (!seen[0]) {
    setFault(why, "no \"uptime_ns\" column; every event table needs one, of type 1 (long), for the row's start");
    return 1099;
  }
  return 0;
}

XStringImpl<char> eventTableDescriptionFault(const XStringImpl<char>& text, int* result) {
  XStringImpl<char> tableName;
  XVectorSafe<XStringImpl<char> > names;
  XVector<int, 10> types;
  XStringImpl<char> why;
  *result = parseDescription(text, &tableName, &names, &types, &why);
  if (*result == 0 && eventTableSchemaFault(names, types, &why) == 0) return XStringImpl<char>();
  return eventTableFaultText(text, why);
}

XStringImpl<char> eventTableFaultText(const XStringImpl<char>& description, const XStringImpl<char>& text) {
  XVectorSafe<XStringImpl<char> > lines;
  description.split("\n", lines);
  if (lines.length == 0) return XStringImpl<char>("event table: ") + text;
  return XStringImpl<char>("event table ") + quoted(lines.items[0]) + ": " + text;
}

int DB::findEventTableByDescription(const XStringImpl<char>& text) {
  for (int id = FIRST_EVENT_TABLE_ID; id < EVENT_TABLE_SLOTS; id++) {
    EventTable* table = eventTables[id];
    if (table != nullptr && sameText(table->description, text)) return id;
  }
  return -1;
}

EventRecord* findOrCreateEventRecord(DB* db, int eventId, EventTable* table, int tableId) {
  if (db == nullptr) Logger::error("assertion failed: value is NULL", "EventTableOperations", 11);
  if (table == nullptr) Logger::error("assertion failed: value is NULL", "EventTableOperations", 12);
  XMap<int, int>& rows = EventMap::rowIndexes();
  int known = rows.get(eventId, 0);
  if (known >= 1) return db->eventTable->store.getPtr(known, false);
  EventRecordTable* events = db->eventTable;
  int index = -1;
  try {
    EventTable* top = table->getTopMasterTable();
    if (top->rowCount >= ourOptions.probeTableLengthLimit) {
      table->reportRowLimit(top);
      return nullptr;
    }
    index = events->pool.nextIndex();
    if (index < 0) dbIndexFail();
    EventRecord* record = events->getRecord(index, true);
    if (record->values == nullptr) record->values = new XVector<int, 10>();
    record->values->clear();
    while (record->values->length < table->slotCount) record->values->push(0);
    rows.put(eventId, index);
    record->tableId = tableId;
    record->eventId = eventId;
    record->stamp = db->currentStamp;
    top->rowCount++;
    return record;
  } catch (const std::bad_alloc&) {
    // The index goes back unless the row took it.
    if (index >= 0 && rows.get(eventId, 0) != index) events->pool.releaseIndex(index);
    Logger::exceptionCaught("EventTableOperations", 52);
    return nullptr;
  }
}

EventRecord* createEventTableRecord(const LockHolder&, int tableId, int eventId, long startUptimeNs, int frame,
                                   int threadNumber) {
  DB* db = ourDB;
  if (db == nullptr) Logger::error("db is NULL", "EventTableOperations", 65);
  EventTable* table = findEventTable(db, tableId);
  if (table == nullptr) return nullptr;
  try {
    EventRecord* record = findOrCreateEventRecord(db, eventId, table, tableId);
    if (record == nullptr) return nullptr;
    writeLongCell(record, table->longSlot(table->uptimeColumn), startUptimeNs);
    if (table->threadColumn >= 0) record->values->set(table->intSlot(table->threadColumn), threadNumber);
    // A row started inside a probe callback belongs to the probed method.
    if (table->frameColumn >= 0 && frame > 0) {
      record->values->set(table->intSlot(table->frameColumn), XFrameStorage::findInstrumentedMethod(frame));
    }
    record->stamp = db->currentStamp;
    return record;
  } catch (const std::bad_alloc&) {
    Logger::exceptionCaught("EventTableOperations", 94);
    return nullptr;
  }
}

void closeEventTableRowImpl(const LockHolder&, int tableId, int eventId, long endUptimeNs,
                            const XStringImpl<char>* exceptionText) {
  DB* db = ourDB;
  if (db == nullptr) Logger::error("db is NULL", "EventTableOperations", 106);
  EventTable* table = findEventTable(db, tableId);
  if (table == nullptr) return;
  try {
    EventRecord* record = findOrCreateEventRecord(db, eventId, table, tableId);
    if (record == nullptr) return;
    if (endUptimeNs != 0 && table->uptimeEndColumn >= 0) {
      writeLongCell(record, table->longSlot(table->uptimeEndColumn), endUptimeNs);
      if (eventId > 0) table->provisionalEnds.remove(eventId);
      if (table->minimumLastingTimeMs > 0) {
        long start = readLongCell(record, table->longSlot(table->uptimeColumn));
        if (endUptimeNs - start < table->minimumLastingTimeMs * 1000000L) {
          table->deleteEvent(EventMap::rowIndexes().get(eventId, 0), db->currentStamp);
          return;
        }
      }
    }
    if (table->exceptionColumn >= 0) {
      int id = exceptionText == nullptr ? 0 : StringPool::getStrIDImpl(exceptionText->text, false);
      record->values->set(table->intSlot(table->exceptionColumn), id);
    }
    record->stamp = db->currentStamp;
  } catch (const std::bad_alloc&) {
    Logger::exceptionCaught("EventTableOperations", 145);
  }
}

XStringImpl<char> clearEventTablesByIds(const XVector<int, 10>& tableIds) {
  if (tableIds.length == 0) return XStringImpl<char>();
  bool cleared[DB::EVENT_TABLE_SLOTS] = {};
  // Only event-table ids take part: a master id of 0 (a foreign key that is
  // not a number) or any other id outside them names no table.
  for (int i = 0; i < tableIds.length; i++) {
    if (isEventTableId(tableIds.items[i])) cleared[tableIds.items[i]] = true;
  }
  LockHolder lock(&ourLock, "DB:380");
  DB* db = ourDB;
  if (db == nullptr) Logger::error("db is NULL", "DB", 382);
  for (bool added = true; added;) {
    added = false;
    for (int id = DB::FIRST_EVENT_TABLE_ID; id < DB::EVENT_TABLE_SLOTS; id++) {
      EventTable* table = db->eventTables[id];
      if (table == nullptr || cleared[id] || !isEventTableId(table->masterTableId)) continue;
      if (cleared[table->masterTableId]) {
        cleared[id] = true;
        added = true;
      }
    }
  }
  XStringImpl<char> report;
  for (int id = DB::FIRST_EVENT_TABLE_ID; id < DB::EVENT_TABLE_SLOTS; id++) {
    if (!cleared[id]) continue;
    report.appendChar('#');
    report.appendLong(id);
    if (db->eventTables[id] != nullptr) {
      report.appendChar(' ');
      report.append(db->eventTables[id]->name);
    }
    report.appendChar('\n');
  }
  XIntChunkMap<EventRecord>& store = db->eventTable->store;
  for (int c = 0; c < store.chunkCount; c++) {
    EventRecord* chunk = store.chunks[c];
    if (chunk == nullptr) continue;
    for (int s = 0; s < 256; s++) {
      EventRecord& record = chunk[s];
      if (record.stamp <= 0) continue;
      int id = record.tableId;
      if (!isEventTableId(id) || db->eventTables[id] == nullptr) {
        Logger::error("assertion failed: value is NULL", "DB", 438);
      }
      if (cleared[id]) db->eventTables[id]->deleteEvent(c * 256 + s, db->currentStamp);
    }
  }
  return report;
}

XStringImpl<char> clearEventTablesByName(const XStringImpl<char>& names) {
  XVectorSafe<XStringImpl<char> > wanted;
  names.split("\n", wanted);
  XVector<int, 10> ids;
  {
    LockHolder lock(&ourLock, "DB:341");
    DB* db = ourDB;
    if (db == nullptr) Logger::error("db is NULL", "DB", 343);
    for (int n = 0; n < wanted.length; n++) {
      for (int id = DB::FIRST_EVENT_TABLE_ID; id < DB::EVENT_TABLE_SLOTS; id++) {
        EventTable* table = db->eventTables[id];
        if (table != nullptr && sameText(table->name, wanted.items[n])) ids.push(id);
      }
    }
  }
  return clearEventTablesByIds(ids);
}

XStringImpl<char> getTopEventTableNamesForLimit(int limit) {
  LockHolder lock(&ourLock, "DB:453");
  DB* db = ourDB;
  if (db == nullptr) Logger::error("db is NULL", "DB", 455);
  XStringImpl<char> names;
  bool first = true;
  for (int id = DB::FIRST_EVENT_TABLE_ID; id < DB::EVENT_TABLE_SLOTS; id++) {
    EventTable* table = db->eventTables[id];
    if (table == nullptr || table->masterTableId != -1) continue;
    if (limit >= 0 && table->rowCount < limit) continue;
    if (!first) names.appendChar('\n');
    names.append(table->name);
    first = false;
  }
  return names;
}

void addEventTableStringIds(DB* db, XSet<int>& used) {
  XIntChunkMap<EventRecord>& store = db->eventTable->store;
  for (int c = 0; c < store.chunkCount; c++) {
    EventRecord* chunk = store.chunks[c];
    if (chunk == nullptr) continue;
    for (int s = 0; s < 256; s++) {
      EventRecord& record = chunk[s];
      if (record.stamp <= 0 || record.values == nullptr) continue;
      EventTable* table = findEventTable(db, record.tableId);
      if (table == nullptr) continue;
      for (int column = 0; column < table->columnCount(); column++) {
        int type = table->columnTypes.items[column];
        if (type != COLUMN_STRING && type != COLUMN_CLASS_NAME) continue;
        int slot = table->slotOffsets.items[column];
        if (slot >= record.values->length) continue;
        int id = record.values->items[slot];
        if (id != 0) used.add(id);
      }
    }
  }
}

void deleteEventTables(DB* db) {
  for (int id = 0; id < DB::EVENT_TABLE_SLOTS; id++) {
    delete db->eventTables[id];
    db->eventTables[id] = nullptr;
  }
}
