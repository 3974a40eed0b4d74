// Event-table rows of a snapshot; see EventRows.h.
#include "agent/probes/tests/jvm/EventRows.h"

#include <sys/stat.h>

#include <filesystem>

#include "agent/memory/tests/SnapshotReader.h"

namespace kpxtest {
namespace {

const int STRING_TABLE = 0;
const int EVENT_TABLE = 15;
// A row's fields: table, event id, slot count, then the slots.
const size_t FIRST_SLOT = 3;

}  // namespace

std::string EventRows::text(const EventRow& row, size_t slot) const {
  auto found = strings.find(static_cast<int>(row.at(slot)));
  return found == strings.end() ? std::string() : found->second;
}

int64_t EventRows::longAt(const EventRow& row, size_t slot) {
  return static_cast<int64_t>(static_cast<uint32_t>(row.at(slot))) | row.at(slot + 1) << 32;
}

EventRows readEventRows(const std::string& snapshotDirectory, const std::string& tableName) {
  EventRows result;
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(snapshotDirectory)) files.push_back(entry.path());
  if (files.size() != 1) {
    result.fault = "snapshots: " + std::to_string(files.size());
    return result;
  }
  SnapshotFile file = SnapshotFile::read(files[0]);
  int table = -1;
  for (const auto& [id, description] : file.eventTables) {
    if (description.rfind(tableName + "\n", 0) == 0) table = id;
  }
  if (table == -1) {
    result.fault = "no \"" + tableName + "\" table";
    return result;
  }
  SnapshotTables tables = file.allTables();
  for (const auto& [index, row] : tables[STRING_TABLE]) {
    if (!row.nullText) result.strings[index] = row.text;
  }
  for (const auto& [index, row] : tables[EVENT_TABLE]) {
    if (row.stamp <= 0 || row.fields.at(0) != table) continue;
    result.rows.emplace_back(row.fields.begin() + FIRST_SLOT, row.fields.end());
    result.eventIds.push_back(row.fields.at(1));
  }
  return result;
}

std::string snapshotsOf(const std::string& scratch) { return scratch + "/snapshots"; }

JvmRun snapshotRun(const std::string& mainClass, const std::vector<std::string>& arguments,
                   const std::string& options) {
  JvmRun run;
  run.scratch = makeScratch();
  mkdir(snapshotsOf(run.scratch).c_str(), 0700);
  run.mainClass = mainClass;
  run.arguments = arguments;
  run.agentOptions = (options.empty() ? "" : options + ",") + "onexit=snapshot,dir=" + snapshotsOf(run.scratch);
  return run;
}

}  // namespace kpxtest
