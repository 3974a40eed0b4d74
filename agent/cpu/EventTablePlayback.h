// What playing the event-table records of a thread's buffer does to the
// database: delete a row, set an int, long or string cell. Under ourLock.
// Unknown tables and rows are skipped; a bad column is an assertion failure.
#pragma once

#include "foundation/LockHolder.h"
#include "foundation/XString.h"

void playDeleteEventTableRow(const LockHolder& lock, int tableId, int eventId);
void playSetEventTableInt32Column(const LockHolder& lock, int tableId, int eventId, int column, int value);
void playSetEventTableLongColumn(const LockHolder& lock, int tableId, int eventId, int column, long value);
void playSetEventTableStringColumn(const LockHolder& lock, int tableId, int eventId, int column,
                                   const XStringImpl<char>* text);
