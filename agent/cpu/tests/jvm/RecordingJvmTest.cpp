// Exceptions, monitor contention and many short threads recorded by a real
// JVM and read back from a performance snapshot: exception counts with
// their throw and catch paths, a contended monitor's row with its owner,
// the merge of old finished threads with the thread GC log line, and the
// last names of threads, ended or alive, under several recording modes.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "agent/memory/tests/SnapshotReader.h"
#include "agent/startup/tests/jvm/JvmHarness.h"

namespace kpxtest {
namespace {

const int STRING = 0, THREAD = 1, METHOD = 2, MONITOR = 4, FRAME = 7, EXCEPTION = 14;

std::string text(SnapshotTables& t, int64_t id) {
  auto found = t[STRING].find(static_cast<int>(id));
  return found == t[STRING].end() ? "<absent " + std::to_string(id) + ">" : found->second.text;
}

// "name|name|..." of the frame's path, innermost first.
std::string path(SnapshotTables& t, int frame) {
  std::string result;
  for (int f = frame; f > 0; f = static_cast<int>(t[FRAME][f].fields[0])) {
    auto m = t[METHOD].find(methodOfCodePoint(t, static_cast<int>(t[FRAME][f].fields[1])));
    result += (m == t[METHOD].end() ? std::string("?") : text(t, m->second.fields[0])) + "|";
  }
  return result;
}

SnapshotTables runAndRead(const std::string& mode, const std::string& options, JvmResult* out) {
  std::string scratch = makeScratch();
  std::string file = scratch + "/rec.snp";
  JvmRun run;
  run.mainClass = "Recorder";
  run.agentOptions = options;
  run.arguments = {mode, file};
  *out = runJvm(run);
  EXPECT_EQ(out->exitCode, 0) << out->err << out->log;
  EXPECT_NE(out->out.find("result: null"), std::string::npos) << out->out;
  EXPECT_EQ(out->log.find("exception caught"), std::string::npos) << out->log;
  return SnapshotFile::read(file).tables(1);
}

TEST(RecordingJvmTest, ThrownAndCaughtExceptionsAreCountedAtTheirSites) {
  JvmResult result;
  SnapshotTables t = runAndRead("exceptions", "", &result);
  EXPECT_NE(result.out.find("caught 1000"), std::string::npos);
  int64_t sum = 0;
  for (auto& [index, row] : t[EXCEPTION]) {
    if (row.stamp <= 0 || text(t, row.fields[3]) != "java.lang.IllegalStateException") continue;
    sum += row.fields[4];
    if (row.fields[4] == 0) continue;
    EXPECT_NE(path(t, static_cast<int>(row.fields[1])).find("thrower|"), std::string::npos)
        << path(t, static_cast<int>(row.fields[1]));
    // The catch frame is the running line of catcher, its own-line child.
    std::string catchPath = path(t, static_cast<int>(row.fields[2]));
    EXPECT_EQ(catchPath.rfind("<<own>>|catcher|", 0), 0u) << catchPath;
  }
  EXPECT_EQ(sum, 1000);
}

TEST(RecordingJvmTest, AContendedMonitorHasItsWaitsAndItsOwner) {
  JvmResult result;
  SnapshotTables t = runAndRead("monitors", "monitors", &result);
  EXPECT_NE(result.out.find("rounds 3"), std::string::npos);
  int holderTrn = 0, waiterTrn = 0;
  for (auto& [index, row] : t[THREAD]) {
    if (row.stamp <= 0) continue;
    if (text(t, row.fields[0]) == "H") holderTrn = static_cast<int>(row.fields[3]);
    if (text(t, row.fields[0]) == "W") waiterTrn = static_cast<int>(row.fields[3]);
  }
  ASSERT_GT(holderTrn, 0);
  ASSERT_GT(waiterTrn, 0);
  int64_t waits = 0, time = 0;
  for (auto& [index, row] : t[MONITOR]) {
    if (row.stamp <= 0 || text(t, row.fields[3]) != "Recorder$Contended" || row.fields[0] != waiterTrn) continue;
    EXPECT_EQ(row.fields[2], holderTrn);
    waits += row.fields[5];
    time += row.fields[4];
  }
  EXPECT_GE(waits, 1);
  EXPECT_GE(time, 100000000L);
}

TEST(RecordingJvmTest, OldFinishedThreadsAreMergedAndCollected) {
  JvmResult result;
  SnapshotTables t = runAndRead("threads", "deadthreadlimit=5", &result);
  EXPECT_TRUE(std::regex_search(result.log, std::regex("TRN: gc #0 \\d+-\\d+(=\\d+)? ms=\\d+"))) << result.log;
  bool oldest = false;
  int withIndex = 0;
  for (auto& [index, row] : t[THREAD]) {
    if (row.stamp <= 0) continue;
    std::string name = text(t, row.fields[0]);
    if (name == "<Oldest finished threads>") oldest = true;
    if (name.rfind("worker-", 0) == 0 && row.fields[2] != 0) withIndex++;
  }
  EXPECT_TRUE(oldest);
  EXPECT_LE(withIndex, 15);
}

// Threads named in their constructor or renaming themselves after some
// work (a sampler meets them under their first name), some ended before
// the capture and the others alive.
TEST(RecordingJvmTest, EveryThreadHasItsLastName) {
  for (const char* options : {"", "sampling", "monitors"}) {
    SCOPED_TRACE(options);
    JvmResult result;
    SnapshotTables t = runAndRead("names", options, &result);
    EXPECT_NE(result.out.find("names 200"), std::string::npos) << result.out;
    std::set<std::string> names;
    for (auto& [index, row] : t[THREAD]) {
      if (row.stamp > 0) names.insert(text(t, row.fields[0]));
    }
    std::string missing;
    for (int i = 0; i < 200; i++) {
      std::string name = (i % 2 == 0 ? "named-" : "renamed-") + std::to_string(i);
      if (names.count(name) == 0) missing += name + " ";
    }
    EXPECT_EQ(missing, "");
  }
}

}  // namespace
}  // namespace kpxtest
