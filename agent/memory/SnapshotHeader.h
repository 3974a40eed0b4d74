// The start of every snapshot file: the file header (magic, id size,
// creation time) and the header record with the named values, the
// "oid_count" placeholder and the description of every event table.
#pragma once

#include "foundation/SnapshotWriter.h"

class DB;

// The file's magic, written without its terminator and followed by a 0 byte.
extern const char* const SNAPSHOT_MAGIC;

// Writes at the start of a new file; no record may be open. Remembers the
// "oid_count" value's offset in the writer.
void writeSnapshotHeaderAndEventTableDescriptionsNew(DB* db, SnapshotWriter& writer, long snapshotFlags, int idSize);
