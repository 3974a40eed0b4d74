// An attach that fails after its start (a test-only preloaded fault), then
// an attach with sampling and a user probe: the next attach's tables are
// those a first attach gets, each row in its own table. The failed attach
// left its table ids in the built-in class-loading probe, whose rows went
// into whichever table of the new database had the same id.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "agent/memory/tests/SnapshotReader.h"
#include "agent/startup/tests/jvm/JvmHarness.h"

namespace kpxtest {
namespace {

using testing::HasSubstr;

const int BATCHES = 2000;
const int STRING_TABLE = 0;
const int EVENT_TABLE = 15;

// Event table id -> its name, and its rows with the texts of their text and
// class-name cells, one a line.
struct EventRows {
  std::map<int, std::string> names;
  std::map<int, std::vector<std::string> > rows;
};

// The slots of a table's text cells, from its description: longs (types 1
// and 5) take two slots, the others one; texts (2) and class names (4)
// hold a string id.
std::vector<int> textSlots(const std::string& description) {
  std::istringstream lines(description);
  std::string name, count, column, type;
  std::getline(lines, name);
  std::getline(lines, count);
  std::vector<int> slots;
  int slot = 0;
  while (std::getline(lines, column) && std::getline(lines, type)) {
    if (type == "2" || type == "4") slots.push_back(slot);
    slot += type == "1" || type == "5" ? 2 : 1;
  }
  return slots;
}

EventRows readEventRows(const std::string& path) {
  SnapshotFile file = SnapshotFile::read(path);
  SnapshotTables tables = file.allTables();
  EventRows result;
  for (const auto& [id, description] : file.eventTables) result.names[id] = description.substr(0, description.find('\n'));
  for (const auto& [index, row] : tables[EVENT_TABLE]) {
    if (row.stamp <= 0) continue;
    int table = static_cast<int>(row.fields.at(0));
    // Fields: table, event id, slot count, then the slots.
    std::string texts;
    for (int slot : textSlots(file.eventTables[table])) {
      auto text = tables[STRING_TABLE].find(static_cast<int>(row.fields.at(3 + slot)));
      if (text != tables[STRING_TABLE].end()) texts += text->second.text + "\n";
    }
    result.rows[table].push_back(texts);
  }
  return result;
}

int tableNamed(const EventRows& rows, const std::string& name) {
  for (const auto& [id, tableName] : rows.names) {
    if (tableName == name) return id;
  }
  return -1;
}

TEST(FailedAttachProbesJvmTest, TheAttachAfterAFailedOneGetsEachTableAsAFirstAttachDoes) {
  JvmRun run;
  run.withAgent = false;
  run.mainClass = "app.Batches";
  run.arguments = {std::to_string(BATCHES)};
  run.environment = {std::string("LD_PRELOAD=") + KPX_INJECTED_FAULT_LIBRARY, "KPX_INJECTED_FAULT=attach after init"};
  JvmProcess process(run);
  ASSERT_TRUE(process.waitForOutput("ready", 30));
  std::string scratch = makeScratch();
  std::string snapshots = scratch + "/snapshots";
  mkdir(snapshots.c_str(), 0700);
  // An attach takes probes from JAR files only.
  std::string probe = std::string("probeclasspath=") + KPX_USER_PROBES + "-batch.jar,probe_on=probes.BatchProbe";

  EXPECT_THAT(attachAgent(process, privateAgentOptions(scratch, "sampling,onexit=snapshot,dir=" + snapshots)),
              HasSubstr("return code: 24"));
  EXPECT_THAT(attachAgent(process, privateAgentOptions(scratch, probe + ",sampling,onexit=snapshot,dir=" + snapshots)),
              HasSubstr("return code: 0"))
      << readLogs(scratch + "/log");
  process.writeLine("go");
  JvmResult result = process.finish();
  ASSERT_EQ(result.exitCode, 0) << result.err;
  std::istringstream lines(result.out);
  std::string ready, processed, steps;
  std::getline(lines, ready);
  std::getline(lines, processed);
  std::getline(lines, steps);
  ASSERT_EQ(processed.rfind("processed " + std::to_string(BATCHES) + " batches", 0), 0u) << result.out;
  // The step classes the program loaded after the attach.
  std::vector<std::string> loaded;
  std::istringstream names(steps.substr(steps.find(' ') + 1));
  for (std::string name; names >> name;) loaded.push_back(name);
  ASSERT_EQ(loaded.size(), 3u) << result.out;

  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(snapshots)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  EventRows rows = readEventRows(files[0]);
  int batches = tableNamed(rows, "Batches");
  int classLoading = tableNamed(rows, "Class Loading");
  ASSERT_GE(batches, 0);
  ASSERT_GE(classLoading, 0) << "no \"Class Loading\" table";
  EXPECT_EQ(rows.rows[batches].size(), static_cast<size_t>(BATCHES));
  // Each step class: one row, in the class-loading table, and no other
  // table holds a class name of the program.
  for (const std::string& name : loaded) {
    std::map<int, int> found;
    for (const auto& [table, tableRows] : rows.rows) {
      for (const std::string& texts : tableRows) {
        if (texts.find(name + "\n") != std::string::npos) found[table]++;
      }
    }
    EXPECT_EQ(found, (std::map<int, int>{{classLoading, 1}})) << name;
  }
  std::string log = readLogs(scratch + "/log");
  EXPECT_THAT(log, HasSubstr("injected fault"));
  EXPECT_THAT(log, HasSubstr("Successfully registered probes: 1\n  Registered: probes.BatchProbe\n"));
}

}  // namespace
}  // namespace kpxtest
