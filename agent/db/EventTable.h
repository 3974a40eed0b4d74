// Event tables: timed events whose columns are described at run time by a
// text (name, column count, then name and type code per column). Rows of
// every event table live in the "event" table; a producer knows a row by its
// global event id. A table may name a master table through one foreign-key
// column; a family's rows are counted, and limited, at its top master.
// Everything here runs under ourLock.
#pragma once

#include "db/DB.h"
#include "foundation/LockHolder.h"
#include "foundation/XMap.h"
#include "foundation/XSet.h"
#include "foundation/XString.h"
#include "foundation/XVector.h"

// Column type codes.
enum EventColumnType : int {
  COLUMN_INT = 0,
  COLUMN_LONG = 1,
  COLUMN_STRING = 2,
  COLUMN_FOREIGN_KEY = 3,
  COLUMN_CLASS_NAME = 4,
  COLUMN_OBJECT = 5,
};

class EventTable {
 public:
  DB* db;
  XStringImpl<char> name;
  XVector<int, 10> slotOffsets;
  XVector<int, 10> columnTypes;
  XStringImpl<char> description;
  int minimumLastingTimeMs;
  int rowCount;
  int slotCount;
  int uptimeColumn;
  int uptimeEndColumn;
  int exceptionColumn;
  int threadColumn;
  int frameColumn;
  int masterTableId;
  // Set once the first row over the family's limit was refused and logged.
  int limitReported;
  // Foreign keys of this (dependent) table set while their master row was
  // open, and how many of them the log has told of; under ourLock.
  long openMasterRows;
  long openMasterRowsLogged;
  // Event ids of this (master) table's rows whose end a dependent row set
  // while they were open; their own close writes their real end. Under ourLock.
  XSet<int> provisionalEnds;

  // Schema rules broken are assertion failures ("DB" and the rule's line).
  EventTable(DB* db, const XStringImpl<char>& name, const XStringImpl<char>& description,
             const XVectorSafe<XStringImpl<char> >* columnNames, const XVector<int, 10>* columnTypes);

  EventTable(const EventTable&) = delete;
  EventTable& operator=(const EventTable&) = delete;

  // The table that counts this family's rows. The walk always ends: the
  // tables of a master cycle share the cycle's lowest id as top master.
  EventTable* getTopMasterTable();

  // A row of this table was refused at its family's limit (top's rowCount):
  // the first time, one log line names the table and the option.
  void reportRowLimit(const EventTable* top);

  // Deletes the row at rowIndex (stamp -stamp) unless absent or deleted.
  void deleteEvent(int rowIndex, int stamp);

  // The first slot of a one-slot (int, string, foreign key, class name) or
  // two-slot (long, object) column; assertion failures for a bad column.
  int intSlot(int column) const;
  int longSlot(int column) const;
  int columnCount() const { return columnTypes.length; }
};

// Event id -> row index of every live row.
class EventMap {
 public:
  static XMap<int, int>& rowIndexes();
  // Forgets every event id, for a new database (tests, the attach after a failed one).
  static void reset();
};

// The first schema rule that the columns (of valid type codes) break, as the
// "DB" line the constructor fails with (0 for none), and with `why` (may be
// null) what is wrong in words.
int eventTableSchemaFault(const XVectorSafe<XStringImpl<char> >& names, const XVector<int, 10>& types,
                          XStringImpl<char>* why);
// Why the database cannot take a description, naming the table; empty when
// it can (free ids aside). *result gets what createEventTableByDescription
// gives for it: a negative code, or 0 for a broken schema rule, which it
// raises as an assertion failure.
XStringImpl<char> eventTableDescriptionFault(const XStringImpl<char>& description, int* result);
// "event table "<name>": " and the text: how the faults above begin.
XStringImpl<char> eventTableFaultText(const XStringImpl<char>& description, const XStringImpl<char>& text);

// Id of the rows' table, 32 to 127, with a table; null otherwise.
EventTable* findEventTable(DB* db, int tableId);

// The row of the event id, created with zero cells when new; null when the
// family is full or memory ran out.
EventRecord* findOrCreateEventRecord(DB* db, int eventId, EventTable* table, int tableId);
EventRecord* createEventTableRecord(const LockHolder& lock, int tableId, int eventId, long startUptimeNs, int frame,
                                   int threadNumber);
// An end time of 0 only stores the exception text; exceptionText may be null.
void closeEventTableRowImpl(const LockHolder& lock, int tableId, int eventId, long endUptimeNs,
                            const XStringImpl<char>* exceptionText);

// Clears the rows of the tables and of every table whose master chain leads
// into them; returns one "#<id> <name>" line per cleared table.
XStringImpl<char> clearEventTablesByIds(const XVector<int, 10>& tableIds);
XStringImpl<char> clearEventTablesByName(const XStringImpl<char>& names);
// Top-level table names joined by "\n"; limit >= 0 keeps families with at
// least that many rows.
XStringImpl<char> getTopEventTableNamesForLimit(int limit);

// Adds the string ids of the live rows' string and class-name cells.
void addEventTableStringIds(DB* db, XSet<int>& used);
// Frees the event tables of a database that goes away.
void deleteEventTables(DB* db);

// A long cell's value: two slots, low half first.
long readLongCell(const EventRecord* record, int slot);
void writeLongCell(EventRecord* record, int slot, long value);
