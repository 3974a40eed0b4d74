// The table section shared by snapshot files and the table transfer to the
// front end: the database is brought up to date (pending thread names and
// the time, mode and event-table properties), then every selected table
// writes its block, preceded by its id (and the byte 2 in snapshots).
#pragma once

#include <jni.h>

#include "foundation/AbstractWriter.h"
#include "foundation/LockHolder.h"
#include "memory/Progress.h"

class DB;
class InstanceCounting;

// Bit i selects table i (0 to 19); higher bits are ignored.
typedef int TableSet;

// Sets name.low and name.high to the halves of a 64-bit value.
void setLongProperty(DB* db, const char* name, long value);

// stamps: per table id, the reader's last seen stamp (null: write all).
// counting may be null. Writes nothing at all for a set without tables.
void writeTables(const LockHolder& lock, JNIEnv* env, InstanceCounting* counting, DB* db, AbstractWriter& writer,
                 TableSet tables, int progressFrom, int progressTo, Progress* progress, int* stamps, bool snapshot);
