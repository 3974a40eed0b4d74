// The rows a probe wrote into one event table, read from the one snapshot
// a test program left in its snapshot directory, for tests that count rows
// against a program's own counts.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent/startup/tests/jvm/JvmHarness.h"

namespace kpxtest {

// One live row of an event table: its slots in column order (a long column
// takes two, low half first).
typedef std::vector<int64_t> EventRow;

struct EventRows {
  std::vector<EventRow> rows;
  // The event id of each row, which a detail table's foreign key names.
  std::vector<int64_t> eventIds;
  // Empty when the file and the table were found; else what went wrong.
  std::string fault;
  // The snapshot's string table.
  std::map<int, std::string> strings;

  // The text of a string slot; empty for a null cell.
  std::string text(const EventRow& row, size_t slot) const;
  static int64_t longAt(const EventRow& row, size_t slot);
};

EventRows readEventRows(const std::string& snapshotDirectory, const std::string& tableName);

// A run of the program in a new scratch directory whose exit snapshot goes
// to snapshotsOf(its scratch): the agent options are `options`, then those
// of the snapshot.
JvmRun snapshotRun(const std::string& mainClass, const std::vector<std::string>& arguments,
                   const std::string& options);
std::string snapshotsOf(const std::string& scratch);

}  // namespace kpxtest
