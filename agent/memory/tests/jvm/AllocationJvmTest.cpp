// Allocations recorded by a real JVM and read back from a performance
// snapshot: the "alloc_info" counts of the frames "Foo" "<<init>>" under
// makeFoos; exact recording against the program's own counts, at start-up,
// after an attach and across restarts; and the exit of a JVM whose recorded
// objects die at its end.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "agent/memory/tests/SnapshotReader.h"
#include "agent/startup/tests/jvm/JvmHarness.h"

namespace kpxtest {
namespace {

const int STRING = 0, THREAD = 1, METHOD = 2, THREAD_FRAME = 3, FRAME = 7, ALLOC_INFO = 10;

std::string text(SnapshotTables& t, int64_t id) {
  auto found = t[STRING].find(static_cast<int>(id));
  return found == t[STRING].end() ? "" : found->second.text;
}

// "Class.method|..." of the frame's path, innermost first.
std::string path(SnapshotTables& t, int frame) {
  std::string result;
  for (int f = frame; f > 0; f = static_cast<int>(t[FRAME][f].fields[0])) {
    auto m = t[METHOD].find(methodOfCodePoint(t, static_cast<int>(t[FRAME][f].fields[1])));
    if (m == t[METHOD].end()) return result + "?";
    result += text(t, m->second.fields[2]) + "." + text(t, m->second.fields[0]) + "|";
  }
  return result;
}

// Objects recorded at "Allocator$Foo.<<init>>" frames under makeFoos.
int64_t fooCount(int count, const std::string& options) {
  std::string file = makeScratch() + "/alloc.snp";
  JvmRun run;
  run.mainClass = "Allocator";
  run.agentOptions = options;
  run.arguments = {std::to_string(count), file};
  JvmResult result = runJvm(run);
  EXPECT_EQ(result.exitCode, 0) << result.err << result.log;
  EXPECT_NE(result.out.find("result: null"), std::string::npos) << result.out << result.log;
  EXPECT_EQ(result.log.find("exception caught"), std::string::npos) << result.log;
  SnapshotTables t = SnapshotFile::read(file).tables(1);
  int64_t sum = 0;
  for (auto& [index, row] : t[ALLOC_INFO]) {
    auto pair = t[THREAD_FRAME].find(index);
    if (row.stamp <= 0 || pair == t[THREAD_FRAME].end()) continue;
    std::string p = path(t, static_cast<int>(pair->second.fields[1]));
    if (p.rfind("Allocator$Foo.<<init>>|", 0) == 0 && p.find("Allocator.makeFoos|") != std::string::npos) {
      sum += row.fields[0];
    }
  }
  return sum;
}

TEST(AllocationJvmTest, InstrumentedSitesRecordEveryFooExactly) {
  EXPECT_EQ(fooCount(10000, "alloceach=1,disable_heap_sampling"), 10000);
}

TEST(AllocationJvmTest, ExactRecordingAtSamplingIntervalZeroRecordsEveryFoo) {
  EXPECT_EQ(fooCount(1000000, "alloceach=1,_heap_sampling_interval=0"), 1000000);
}

// Recorded objects of one thread at one allocation path.
struct RecordedRow {
  std::string thread;
  std::string path;
  int64_t count;
};

std::vector<RecordedRow> recordedRows(SnapshotTables& t) {
  std::map<int64_t, std::string> threadNames;
  for (auto& [index, row] : t[THREAD]) {
    if (row.stamp > 0) threadNames[row.fields[2]] = text(t, row.fields[0]);
  }
  std::vector<RecordedRow> rows;
  for (auto& [index, row] : t[ALLOC_INFO]) {
    auto pair = t[THREAD_FRAME].find(index);
    if (row.stamp <= 0 || pair == t[THREAD_FRAME].end()) continue;
    rows.push_back({threadNames[pair->second.fields[0]], path(t, static_cast<int>(pair->second.fields[1])),
                    row.fields[0]});
  }
  return rows;
}

// The objects of the class, which must all come from the method in threads
// named thread...: every other thread or site is reported by the test.
int64_t madeBy(const std::vector<RecordedRow>& rows, const std::string& objectClass, const std::string& method,
               const std::string& thread) {
  int64_t sum = 0;
  for (const RecordedRow& row : rows) {
    if (row.path.rfind("ExactAllocations$" + objectClass + ".<<init>>|", 0) != 0) continue;
    EXPECT_EQ(row.thread.rfind(thread, 0), 0u) << row.thread << " " << row.path;
    EXPECT_NE(row.path.find("|ExactAllocations." + method + "|"), std::string::npos) << row.thread << " " << row.path;
    sum += row.count;
  }
  return sum;
}

// Runs a program "Main <snapshot> <count> <how>" to its snapshot, with the
// agent from the start or attached once it printed "ready"; its standard
// output (which must show "result: null" after `expected`) and the recorded
// rows.
struct SnapshotRun {
  std::string out;
  std::vector<RecordedRow> rows;
};

SnapshotRun runToSnapshot(const std::string& mainClass, int count, bool attach, const std::string& options,
                          const std::string& how, const std::string& expected,
                          const std::vector<std::string>& jvmArguments = {}) {
  std::string scratch = makeScratch();
  std::string file = scratch + "/recorded.snp";
  JvmRun run;
  run.withAgent = !attach;
  run.agentOptions = options;
  run.scratch = scratch;
  run.jvmArguments = jvmArguments;
  run.mainClass = mainClass;
  run.arguments = {file, std::to_string(count), how};
  JvmProcess process(run);
  EXPECT_TRUE(process.waitForOutput("ready", 30));
  if (attach) {
    std::string output = attachAgent(process, privateAgentOptions(scratch, options));
    EXPECT_NE(output.find("return code: 0"), std::string::npos) << output;
    process.writeLine("go");
  }
  EXPECT_TRUE(process.waitForOutput("result: ", 50));
  JvmResult result = process.finish();
  std::string log = readLogs(scratch + "/log");
  EXPECT_EQ(result.exitCode, 0) << result.err << log;
  EXPECT_NE(result.out.find(expected + "result: null\n"), std::string::npos) << result.out << log;
  EXPECT_EQ(log.find("exception caught"), std::string::npos) << log;
  SnapshotTables t = SnapshotFile::read(file).tables(1);
  return {result.out, recordedRows(t)};
}

const int EXACT_COUNT = 20000;

// ExactAllocations' recorded rows: with the agent from the start, or
// attached once the pool is up.
std::vector<RecordedRow> runExact(bool attach, const std::string& options, const std::string& how) {
  std::string made = "made main=" + std::to_string(EXACT_COUNT) + " pool=" + std::to_string(3 * EXACT_COUNT) + "\n";
  return runToSnapshot("ExactAllocations", EXACT_COUNT, attach, options, how, made).rows;
}

struct ExactCase {
  const char* name;
  bool attach;
  const char* options;
};

void PrintTo(const ExactCase& c, std::ostream* out) { *out << c.name; }

class ExactRecording : public ::testing::TestWithParam<ExactCase> {};

// main right after the start, and a pool whose threads were alive before
// the attach: every object the program made, each at its own thread and
// site.
TEST_P(ExactRecording, RecordsEveryObjectTheProgramCounted) {
  const ExactCase& c = GetParam();
  std::vector<RecordedRow> rows = runExact(c.attach, c.options, c.attach ? "wait" : "now");
  EXPECT_EQ(madeBy(rows, "Made", "makeInMain", "main"), EXACT_COUNT);
  EXPECT_EQ(madeBy(rows, "Pooled", "makeInPool", "worker-"), 3 * EXACT_COUNT);
}

INSTANTIATE_TEST_SUITE_P(AllocationJvmTest, ExactRecording,
                         ::testing::Values(ExactCase{"MainAtStartUp", false, "alloceach=1"},
                                           ExactCase{"PoolBeforeAttach", true, "alloceach=1"},
                                           ExactCase{"WithoutHeapSamplingAfterAttach", true,
                                                     "alloceach=1,disable_heap_sampling"}),
                         [](const ::testing::TestParamInfo<ExactCase>& info) { return std::string(info.param.name); });

// Each start clears what the recording before it kept, also the objects
// still waiting in a thread's buffer, while the workers allocate through
// every stop and start, and main makes objects of plugin loaders, whose
// classes the starts' collections unload.
TEST(AllocationJvmTest, ExactRecordingRestartedKeepsOnlyItsOwnObjects) {
  std::vector<RecordedRow> rows = runExact(false, "alloceach=1", "restart");
  EXPECT_EQ(madeBy(rows, "Made", "makeInMain", "main"), EXACT_COUNT);
  EXPECT_EQ(madeBy(rows, "Plugin", "makePlugins", "main"), EXACT_COUNT);
  EXPECT_EQ(madeBy(rows, "Pooled", "makeInPool", "worker-"), 3 * EXACT_COUNT);
  // The program does not count the churned objects: only their thread and
  // site are checked.
  madeBy(rows, "Churn", "churn", "worker-");
}

// Recorded objects by allocated class: each class's "<<init>>" frame, over
// every thread and site.
std::map<std::string, int64_t> recordedByClass(const std::vector<RecordedRow>& rows) {
  std::map<std::string, int64_t> byClass;
  for (const RecordedRow& row : rows) {
    size_t end = row.path.find(".<<init>>|");
    if (end != std::string::npos && row.path.find('|') == end + 9) byClass[row.path.substr(0, end)] += row.count;
  }
  return byClass;
}

// The program's own counts, "count <class> <n>" lines; names without a
// package are AllocationRows' nested classes.
std::map<std::string, int64_t> programCounts(const std::string& out) {
  std::map<std::string, int64_t> counts;
  size_t at = 0;
  while ((at = out.find("count ", at)) != std::string::npos) {
    size_t space = out.find(' ', at + 6);
    size_t end = out.find('\n', space);
    std::string name = out.substr(at + 6, space - at - 6);
    bool jdk = name.find('.') != std::string::npos || name.rfind("double", 0) == 0;
    counts[jdk ? name : "AllocationRows$" + name] = std::stoll(out.substr(space + 1, end - space - 1));
    at = end;
  }
  return counts;
}

struct RowsRun {
  std::map<std::string, int64_t> made;
  std::map<std::string, int64_t> recorded;
  std::vector<RecordedRow> rows;
};

const int ROWS_COUNT = 10000;

// AllocationRows' counts and recorded objects by class.
RowsRun runRows(bool attach, const std::string& options, const std::string& how,
                const std::vector<std::string>& jvmArguments = {}) {
  std::vector<std::string> arguments = jvmArguments;
  arguments.push_back(std::string("-Dkpx.alloc.native=") + KPX_ALLOC_NATIVE_LIBRARY);
  SnapshotRun run = runToSnapshot("AllocationRows", ROWS_COUNT, attach, options, how, "", arguments);
  return {programCounts(run.out), recordedByClass(run.rows), run.rows};
}

struct RowsCase {
  const char* name;
  bool attach;
  std::vector<std::string> jvmArguments;
};

void PrintTo(const RowsCase& c, std::ostream* out) { *out << c.name; }

class ExactRecordingRows : public ::testing::TestWithParam<RowsCase> {};

// However the program makes an object, exact recording records it once:
// the program's classes exactly, the classes that the JDK also makes for
// itself at least as often as the program made them and at most a tenth
// more.
TEST_P(ExactRecordingRows, RecordsEveryObjectHoweverItIsMade) {
  const RowsCase& c = GetParam();
  RowsRun run = runRows(c.attach, "alloceach=1", c.attach ? "wait" : "now", c.jvmArguments);
  ASSERT_GE(run.made.size(), 20u);
  for (auto& [name, made] : run.made) {
    int64_t recorded = run.recorded[name];
    if (name.rfind("AllocationRows$", 0) == 0) {
      EXPECT_EQ(recorded, made) << name;
    } else {
      EXPECT_GE(recorded, made) << name;
      EXPECT_LE(recorded, made + made / 10) << name;
    }
  }
  // Each object is credited to the thread that made it.
  const std::pair<const char*, const char*> madeIn[] = {{"AllocationRows$NativeThreadMade", "native-maker"},
                                                        {"AllocationRows$JniMade", "main"},
                                                        {"AllocationRows$Plain", "main"}};
  for (auto& [objectClass, thread] : madeIn) {
    for (const RecordedRow& row : run.rows) {
      if (row.path.rfind(std::string(objectClass) + ".<<init>>|", 0) == 0) {
        EXPECT_EQ(row.thread, thread) << row.path;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllocationJvmTest, ExactRecordingRows,
                         ::testing::Values(RowsCase{"AtStartUp", false, {}}, RowsCase{"AfterAttach", true, {}},
                                           RowsCase{"Interpreted", false, {"-Xint"}}),
                         [](const ::testing::TestParamInfo<RowsCase>& info) { return std::string(info.param.name); });

// alloceach=10 over loops that make two and five classes in each pass:
// every class gets its tenth, whatever its place in the pass; every array
// past the size limit is recorded, and moves no class's count.
TEST(AllocationJvmTest, RecordEachGivesEveryClassItsNth) {
  const int each = 10;
  RowsRun run = runRows(false, "alloceach=" + std::to_string(each) + ",allocsizelimit=512", "each");
  ASSERT_EQ(run.made.size(), 8u);
  for (auto& [name, made] : run.made) {
    if (name == "AllocationRows$Slot[]") {
      EXPECT_EQ(run.recorded[name], made);
    } else {
      EXPECT_NEAR(static_cast<double>(run.recorded[name]), static_cast<double>(made) / each, 1.0) << name;
    }
  }
}

// Exact recording tags every object, so the VM has an object-free event
// for each one that dies. A JVM that exited while its service thread was
// still delivering them used to hang for good once a safepoint was asked for,
// and a handler slow for the whole run kept that thread in one batch for
// longer than any wait. One run per case, so that each has the time a loaded
// 2-core machine needs.
struct ExitCase {
  const char* name;
  const char* how;
  bool slowHandler;
};

void PrintTo(const ExitCase& c, std::ostream* out) { *out << c.name; }

class ExactRecordingExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExactRecordingExit, ExitsWhileFreedObjectsAreDelivered) {
  const ExitCase& c = GetParam();
  JvmRun run;
  run.mainClass = "FreedAtExit";
  run.agentOptions = "alloceach=1,disable_heap_sampling";
  run.arguments = {"1000000", c.how};
  if (c.slowHandler) {
    run.environment = {std::string("LD_PRELOAD=") + KPX_INJECTED_FAULT_LIBRARY,
                       "KPX_INJECTED_FAULT=object-free handler is slow", "KPX_INJECTED_FAULT_EVERY_TIME=1"};
  }
  run.timeoutSeconds = 50;
  JvmResult result = runJvm(run);
  EXPECT_FALSE(result.timedOut) << c.name;
  EXPECT_EQ(result.exitCode, 0) << c.name << result.err << result.log;
  EXPECT_NE(result.out.find("allocated 4000000"), std::string::npos) << c.name << result.out;
  EXPECT_EQ(result.log.find("exception caught"), std::string::npos) << c.name << result.log;
}

INSTANTIATE_TEST_SUITE_P(AllocationJvmTest, ExactRecordingExit,
                         ::testing::Values(ExitCase{"return", "return", false}, ExitCase{"exit", "exit", false},
                                           ExitCase{"return_slow_handler", "return", true},
                                           ExitCase{"exit_slow_handler", "exit", true}),
                         [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kpxtest
