// What playing the event-table records of a thread's buffer does to the
// database: delete a row, set an int, long or string cell. Under ourLock.
// Unknown tables and rows are skipped; a bad column is an assertion failure.
// A foreign key set while its master row is open is warned of once per
// pair of tables and counted after that.
#pragma once

#include "foundation/LockHolder.h"
#include "foundation/XString.h"

void playDeleteEventTableRow(const LockHolder& lock, int tableId, int eventId);
void playSetEventTableInt32Column(const LockHolder& lock, int tableId, int eventId, int column, int value);
void playSetEventTableLongColumn(const LockHolder& lock, int tableId, int eventId, int column, long value);
void playSetEventTableStringColumn(const LockHolder& lock, int tableId, int eventId, int column,
                                   const XStringImpl<char>* text);
// One line per dependent table whose count of foreign keys set while their
// master row was open grew since the last such line (or its first warning).
void logOpenMasterRowCounts(const LockHolder& lock);
