// Memory captures of programs whose threads sit in JNI critical regions,
// which a collection waits for: compression and, on Java 25, every
// file-name conversion. Under each collector on Java 17 and 25 the
// program ends with its own output and status, also when SIGTERM comes
// while a capture is in flight. A native scan that holds its buffer for
// seconds makes a capture give up its collection with one line while the
// program runs on, and Runtime.halt during that wait ends the process.
// Every run leaves only whole snapshots.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "agent/memory/tests/HeapDumpReader.h"
#include "agent/memory/tests/SnapshotReader.h"
#include "agent/startup/tests/jvm/JvmHarness.h"
#include "agent/startup/tests/triggers/TriggersTestSupport.h"

namespace kpxtest {
namespace {

const std::string FAILED = "Snapshot capture failed: ";
const std::string ASKED = "collection asked for";
const std::string ENDED = "collection ended";

bool hiddenFolderIn(const std::string& dir) {
  for (const std::string& name : filesIn(dir)) {
    if (name.rfind(".snapshot-", 0) == 0) return true;
  }
  return false;
}

// Where SIGTERM meets a capture: its collection (its work folder is made
// before it), its heap walk (the threads are suspended), or nowhere, and
// main returns.
enum class Term { NONE, COLLECTION, HEAP_WALK };

struct ArchiverCase {
  int java;
  std::string collector;
  Term term;
};

std::string caseName(const ArchiverCase& c) {
  const char* ends[] = {"_return", "_term_in_collection", "_term_in_heap_walk"};
  return jdkAndCollectorName(c.java, c.collector) + ends[static_cast<int>(c.term)];
}

void PrintTo(const ArchiverCase& c, std::ostream* out) { *out << caseName(c); }

class Archiver : public UnderJdkAndCollector<ArchiverCase> {};

// The workers' counts add up to the totals, whatever the captures did.
void expectArchiverOutput(const std::string& out) {
  std::smatch match;
  long blocks = 0;
  std::string rest = out;
  const std::regex worker(R"(worker (\d+) blocks (\d+) probes\n)");
  int workers = 0;
  while (std::regex_search(rest, match, worker)) {
    blocks += std::stol(match[1]);
    workers++;
    rest = match.suffix();
  }
  EXPECT_EQ(workers, 4) << out;
  ASSERT_TRUE(std::regex_search(out, match, std::regex(R"(archived (\d+) (\d+) found (\d+) (\d+)\n)"))) << out;
  EXPECT_GT(blocks, 0);
  EXPECT_EQ(std::stol(match[1]), blocks);
  EXPECT_EQ(std::stol(match[2]), blocks);
  EXPECT_EQ(match[3], match[4]);
}

TEST_P(Archiver, EndsWithItsOwnOutputAndOnlyWholeSnapshots) {
  const ArchiverCase& c = GetParam();
  std::string dir;
  JvmRun run = runOfCase("Archiver", &dir);
  run.jvmArguments.push_back("-Djava.io.tmpdir=" + run.scratch + "/tmp");
  run.agentOptions = "periodicmem=1,dir=" + dir;
  bool term = c.term != Term::NONE;
  run.arguments = {term ? "40000" : "6000"};
  run.timeoutSeconds = 50;
  JvmProcess process(run);
  if (c.term == Term::COLLECTION) {
    ASSERT_TRUE(waitUntil([&] { return hiddenFolderIn(dir); }, std::chrono::seconds(30), std::chrono::milliseconds(2)));
  } else if (c.term == Term::HEAP_WALK) {
    ASSERT_TRUE(waitForLog(run.scratch, "WSN: starting heap...", 30));
  }
  if (term) {
    ASSERT_EQ(kill(process.pid(), SIGTERM), 0);
  }
  JvmResult result = process.finish();
  ASSERT_FALSE(result.timedOut) << "hung; the log ends:\n" << result.log.substr(result.log.size() - 800);
  EXPECT_EQ(result.exitCode, term ? 128 + SIGTERM : 0) << result.err << result.log;
  EXPECT_NE(result.log.find("vmDeath: OK"), std::string::npos) << result.log;
  std::vector<std::string> named = capturedFiles(result.log, dir);
  // The capture that SIGTERM meets may be given up, with its one line.
  if (!term) {
    expectArchiverOutput(result.out);
    EXPECT_EQ(result.log.find(FAILED), std::string::npos) << result.log;
    EXPECT_FALSE(named.empty()) << result.log;
  }
  EXPECT_EQ(joined(filesIn(dir)), joined(named)) << result.log;
  for (const std::string& name : named) {
    SCOPED_TRACE(name);
    HeapDump dump = HeapDump::read(SnapshotFile::read(dir + "/" + name));
    // A String whose characters a worker is making right then, at most.
    EXPECT_LE(stringsWithoutCharacters(dump), 4);
  }
}

std::vector<ArchiverCase> archiverCases() {
  std::vector<ArchiverCase> cases;
  for (int java : {17, 25}) {
    for (const char* collector : {"G1", "Parallel", "Serial", "Z", "Shenandoah"}) {
      cases.push_back({java, collector, Term::NONE});
    }
  }
  // Where a collection waits for the regions of the threads it runs with,
  // or would wait for ever for those of suspended threads.
  cases.push_back({17, "Z", Term::COLLECTION});
  cases.push_back({25, "Parallel", Term::COLLECTION});
  cases.push_back({17, "Z", Term::HEAP_WALK});
  cases.push_back({25, "Parallel", Term::HEAP_WALK});
  cases.push_back({25, "Z", Term::HEAP_WALK});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(CriticalRegionsJvmTest, Archiver, ::testing::ValuesIn(archiverCases()),
                         [](const ::testing::TestParamInfo<ArchiverCase>& info) { return caseName(info.param); });

// A scan that holds its buffer for 10 s, under collectors whose
// collections wait for it.
struct HoldoutCase {
  int java;
  std::string collector;
  bool halt;  // Runtime.halt while the capture waits, else the program runs on
};

std::string caseName(const HoldoutCase& c) {
  return jdkAndCollectorName(c.java, c.collector) + (c.halt ? "_halt" : "_runs_on");
}

void PrintTo(const HoldoutCase& c, std::ostream* out) { *out << caseName(c); }

class Holdout : public UnderJdkAndCollector<HoldoutCase> {};

TEST_P(Holdout, ACaptureGivesUpItsCollectionAndTheProgramIsUnchanged) {
  const HoldoutCase& c = GetParam();
  std::string dir;
  JvmRun run = runOfCase("Holdout", &dir);
  run.jvmArguments.push_back(std::string("-Dholdout.native=") + KPX_HOLDOUT_NATIVE_LIBRARY);
  // The bound, lowered so that the capture gives up inside the scan.
  run.agentOptions = "periodicmem=1,_collection_wait_ms=2000,dir=" + dir;
  run.arguments = {"10000"};
  run.timeoutSeconds = 55;
  JvmProcess process(run);
  ASSERT_TRUE(process.waitForOutput("holding\n", 30));
  if (c.halt) {
    // A collection asked for and not ended: while the scan holds its
    // buffer, a capture waits for it.
    ASSERT_TRUE(waitUntil(
        [&] {
          std::string log = readLogs(run.scratch + "/log");
          size_t asked = log.rfind(ASKED);
          size_t ended = log.rfind(ENDED);
          return asked != std::string::npos && (ended == std::string::npos || ended < asked);
        },
        std::chrono::seconds(20), std::chrono::milliseconds(20)));
    process.writeLine("halt");
  } else {
    ASSERT_TRUE(waitForLog(run.scratch, "collection not waited for any longer", 20));
    process.writeLine("wait");
    ASSERT_TRUE(process.waitForOutput("checksum", 30));
    // A capture after the scan is whole.
    ASSERT_TRUE(waitUntil(
        [&] {
          std::string log = readLogs(run.scratch + "/log");
          return log.find(CAPTURED, log.rfind(FAILED)) != std::string::npos;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(50)));
    process.writeLine("end");
  }
  JvmResult result = process.finish();
  ASSERT_FALSE(result.timedOut) << "hung; the log ends:\n" << result.log.substr(result.log.size() - 800);
  if (c.halt) {
    EXPECT_EQ(result.exitCode, 7) << result.err << result.log;
    EXPECT_EQ(result.out, "holding\n");
  } else {
    EXPECT_EQ(result.exitCode, 0) << result.err << result.log;
    std::smatch sums;
    ASSERT_TRUE(std::regex_search(result.out, sums, std::regex(R"(checksum (\d+) (\d+) index (\w+)\n)")))
        << result.out;
    EXPECT_EQ(sums[1], sums[2]);
    EXPECT_EQ(sums[3], "true");
    std::vector<std::string> failed = linesWith(result.log, FAILED);
    ASSERT_FALSE(failed.empty()) << result.log;
    for (const std::string& line : failed) {
      EXPECT_NE(line.find("the collection before the heap dump did not end in time"), std::string::npos) << line;
    }
    std::vector<std::string> told = linesWith(result.err, NOTICE + FAILED);
    EXPECT_EQ(told.size(), failed.size()) << result.err;
    size_t after = result.log.rfind(FAILED);
    EXPECT_NE(result.log.find(CAPTURED, after), std::string::npos) << result.log;
    // The captures that came due during the scan joined the one collection
    // asked for, which nothing can call off, instead of asking again: from
    // the last collection that ended before the first failure on (captures
    // before the scan had theirs), one request.
    size_t lastEnded = result.log.rfind(ENDED, result.log.find(FAILED));
    size_t from = lastEnded == std::string::npos ? 0 : lastEnded;
    EXPECT_EQ(linesWith(result.log.substr(from, after - from), ASKED).size(), 1u) << result.log;
  }
  EXPECT_EQ(joined(filesIn(dir)), joined(capturedFiles(result.log, dir))) << result.log;
}

INSTANTIATE_TEST_SUITE_P(CriticalRegionsJvmTest, Holdout,
                         ::testing::Values(HoldoutCase{17, "Z", false}, HoldoutCase{25, "Parallel", false},
                                           HoldoutCase{25, "Serial", false}, HoldoutCase{25, "Z", false},
                                           HoldoutCase{17, "Z", true}, HoldoutCase{25, "Z", true}),
                         [](const ::testing::TestParamInfo<HoldoutCase>& info) { return caseName(info.param); });

}  // namespace
}  // namespace kpxtest
