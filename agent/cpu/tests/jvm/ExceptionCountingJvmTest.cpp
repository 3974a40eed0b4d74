// Exception counts of a real JVM read back from performance snapshots and
// set against the program's own count of the objects it made and, where a
// flight recording runs along, against the JDK's: exceptions that travel on
// after others were thrown in between, that native code or a reflective
// call catches first, that are thrown again and again or by two threads;
// rethrows after any number of exceptions in the catch block, a
// preallocated exception thrown from two places on three threads, objects
// that many threads meet first at the same moment; no row left counting
// nothing after a rethrow; and none of the agent's own.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/cpu/tests/jvm/CallTree.h"
#include "agent/memory/tests/SnapshotReader.h"
#include "agent/startup/tests/jvm/JvmHarness.h"

namespace kpxtest {
namespace {

// "made CLASS N" lines of the program's output.
std::map<std::string, int64_t> madeByProgram(const std::string& out) {
  std::map<std::string, int64_t> made;
  std::regex line("made (\\S+) ([0-9]+)\n");
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
    made[(*it)[1].str()] = std::stoll((*it)[2].str());
  }
  return made;
}

// The innermost method of a frame's path that is not a line of its caller.
std::string innermost(SnapshotTables& t, int frame) {
  for (int f = frame; f > 0; f = parentFrame(t, f)) {
    std::string method = frameMethod(t, f);
    if (method.find("<<own>>") == std::string::npos) return method;
  }
  return "";
}

struct ExceptionRow {
  std::string thread;
  std::string exceptionClass;
  int throwFrame;
  int catchFrame;
  int64_t count;
};

// Rows a rethrow moved every count away from: how many remain, the first
// few named.
std::string rowsOfNothing(const std::vector<ExceptionRow>& rows) {
  std::ostringstream named;
  int found = 0;
  for (const ExceptionRow& row : rows) {
    if (row.count == 0 && found++ < 5) named << " " << row.thread << " " << row.exceptionClass;
  }
  return found == 0 ? "" : std::to_string(found) + " rows of 0:" + named.str();
}

std::vector<ExceptionRow> exceptionRows(SnapshotTables& t) {
  std::map<int64_t, std::string> threads;
  for (auto& [index, row] : t[THREAD]) {
    if (row.stamp > 0) threads[row.fields[3]] = text(t, row.fields[0]);
  }
  std::vector<ExceptionRow> rows;
  for (auto& [index, row] : t[EXCEPTION]) {
    if (row.stamp <= 0) continue;
    rows.push_back({threads[row.fields[0]], text(t, row.fields[3]), static_cast<int>(row.fields[1]),
                    static_cast<int>(row.fields[2]), row.fields[4]});
  }
  return rows;
}

// jdk.JavaExceptionThrow events of a flight recording: (thread, class) -> events.
std::map<std::pair<std::string, std::string>, int64_t> recordedThrows(const std::string& java,
                                                                    const std::string& recording) {
  std::string printed;
  int status = runTool({jdkTool(java, "jfr"), "print", "--events", "jdk.JavaExceptionThrow", recording}, &printed);
  EXPECT_EQ(status, 0) << printed.substr(0, 2000);
  std::map<std::pair<std::string, std::string>, int64_t> events;
  std::istringstream lines(printed);
  std::string exceptionClass;
  std::smatch match;
  std::regex thrown("^\\s*thrownClass = (\\S+)");
  std::regex thread("^\\s*eventThread = \"(.*)\" \\(javaThreadId");
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, match, thrown)) exceptionClass = match[1].str();
    if (std::regex_search(line, match, thread)) events[{match[1].str(), exceptionClass}]++;
  }
  return events;
}

// The output without the lines that differ from run to run or come from
// the agent.
std::string seen(const std::string& out) {
  std::string kept;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (startsWith(line, "result: ") || line == "no agent" || startsWith(line, "[Tessaro Java Profiler ") ||
        startsWith(line, "OpenJDK 64-Bit Server VM warning: Sharing is only supported") ||
        startsWith(line, "[") /* the flight recorder's notices */) {
      continue;
    }
    kept += line + "\n";
  }
  return kept;
}

struct Accessors {
  const char* name;
  // How the JDK calls a method reflectively: natively at every call, or
  // through a generated accessor from the 16th call on.
  std::vector<std::string> jvmArguments;
  bool recording;
  // Who catches what the reflectively called method throws ("": native code).
  std::vector<std::string> reflectiveCatchers;
  // On the JDK 25 beside the build's JDK.
  bool java25 = false;
};

void PrintTo(const Accessors& a, std::ostream* out) { *out << a.name; }

class CountingTest : public testing::TestWithParam<Accessors> {};

// Where each class's counted rows were thrown and caught; an empty catcher
// is none in Java code. Catchers are prefixes (lambdas and generated
// classes carry numbers).
struct Site {
  std::string exceptionClass;
  std::string thrower;
  std::vector<std::string> catchers;
};

const Site SITES[] = {
    {"Failures$TransferFailure", "Failures$Accounts.debit", {"Failures.transfers"}},
    {"Failures$RollbackWarning", "Failures$Accounts.journal", {"Failures$Accounts.rollback"}},
    {"Failures$ParseFailure", "Failures.parse", {"Failures.parses"}},
    {"Failures$LedgerFailure", "Failures.book", {"Failures.settles"}},
    {"Failures$AuditWarning", "Failures.audit", {"Failures.settle"}},
    {"Failures$KeptFailure", "Failures.visited", {""}},
    {"Failures$PassedFailure", "Failures.visited", {"Failures.callbacks"}},
    {"Failures$RethrownFailure", "Failures.visited", {"Failures.callbacks"}},
    {"Failures$DeepFailure", "Failures.relay", {"Failures.lambda$deep$"}},
};

// Every shape of Failures: per class, the rows' counts add up to the
// objects the program made (the flight recording's figure too); the
// counted rows hold the first throw site and the last catch site; the
// shared object counts once in each thread that threw it; the program
// prints what it prints without the agent.
TEST_P(CountingTest, EachExceptionObjectCountsOnceAtItsFirstThrowAndLastCatch) {
  const Accessors& a = GetParam();
  std::string native = std::string("-Dfailures.native=") + KPX_FAILURES_NATIVE_LIBRARY;
  JvmRun plain;
  if (a.java25) {
    plain.java = java25();
    if (plain.java.empty()) GTEST_SKIP() << javaMissingReason("exception counts on Java 25");
  }
  plain.withAgent = false;
  plain.mainClass = "Failures";
  plain.arguments = {"-"};
  plain.jvmArguments = a.jvmArguments;
  plain.jvmArguments.push_back(native);
  JvmResult alone = runJvm(plain);
  ASSERT_EQ(alone.exitCode, 0) << alone.out << alone.err;

  std::string scratch = makeScratch();
  std::string file = scratch + "/failures.snp";
  std::string recording = scratch + "/failures.jfr";
  std::string recorder = "-XX:StartFlightRecording=filename=" + recording + ",+jdk.JavaExceptionThrow#enabled=true";
  JvmRun run = plain;
  run.withAgent = true;
  run.scratch = scratch;
  run.arguments = {file};
  if (a.recording) run.jvmArguments.push_back(recorder);
  JvmResult result = runJvm(run);
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err << result.log;
  EXPECT_NE(result.out.find("result: null\n"), std::string::npos) << result.out << result.log;
  EXPECT_EQ(result.log.find("exception caught"), std::string::npos) << result.log;
  EXPECT_EQ(seen(result.out), seen(alone.out));
  EXPECT_EQ(seen(result.err), seen(alone.err));

  std::map<std::string, int64_t> made = madeByProgram(result.out);
  ASSERT_EQ(made.size(), 18u) << result.out;
  SnapshotTables t = SnapshotFile::read(file).tables(1);
  std::vector<ExceptionRow> rows = exceptionRows(t);
  std::map<std::string, int64_t> counted;
  std::map<std::string, int64_t> sharedByThread;
  for (const ExceptionRow& row : rows) {
    counted[row.exceptionClass] += row.count;
    if (row.exceptionClass == "Failures$SharedFailure") sharedByThread[row.thread] += row.count;
  }
  for (auto& [exceptionClass, objects] : made) {
    if (exceptionClass == "Failures$SharedFailure") continue;
    EXPECT_EQ(counted[exceptionClass], objects) << exceptionClass;
  }
  std::map<std::string, int64_t> sharedExpected = {{"shared-0", 1}, {"shared-1", 1}};
  EXPECT_EQ(sharedByThread, sharedExpected);
  EXPECT_EQ(rowsOfNothing(rows), "");

  if (a.recording) {
    std::map<std::string, int64_t> recorded;
    for (auto& [key, events] : recordedThrows(run.java, recording)) recorded[key.second] += events;
    for (auto& [exceptionClass, objects] : made) EXPECT_EQ(recorded[exceptionClass], objects) << exceptionClass;
  }

  std::vector<Site> sites(std::begin(SITES), std::end(SITES));
  sites.push_back({"Failures$ValidationFailure", "Failures.validate", a.reflectiveCatchers});
  for (const Site& site : sites) {
    SCOPED_TRACE(site.exceptionClass);
    std::set<std::string> catchers;
    for (const ExceptionRow& row : rows) {
      if (row.exceptionClass != site.exceptionClass) continue;
      EXPECT_EQ(innermost(t, row.throwFrame), site.thrower) << path(t, row.throwFrame);
      std::string catcher = row.catchFrame == 0 ? "" : innermost(t, row.catchFrame);
      bool expected = false;
      for (const std::string& prefix : site.catchers) {
        if (prefix.empty() ? !catcher.empty() : !startsWith(catcher, prefix) || catcher.empty()) continue;
        expected = true;
        catchers.insert(prefix);
      }
      EXPECT_TRUE(expected) << catcher;
    }
    EXPECT_EQ(catchers, std::set<std::string>(site.catchers.begin(), site.catchers.end()));
  }
}

const Accessors ACCESSORS[] = {
    {"NativeAccessors", {"-Dsun.reflect.inflationThreshold=1000000"}, true, {""}},
    {"GeneratedAccessors", {}, false, {"", "jdk.internal.reflect.GeneratedMethodAccessor"}},
    // Java 18 and later call through method handles, which catch and wrap.
    // Java 25's flight recorder keeps only some of the throw events, so the
    // program's own counts are the figure there.
    {"Java25", {}, false, {"jdk.internal.reflect.DirectMethodHandleAccessor.invoke"}, true},
};

INSTANTIATE_TEST_SUITE_P(Reflection, CountingTest, testing::ValuesIn(ACCESSORS),
                         [](const testing::TestParamInfo<Accessors>& info) { return std::string(info.param.name); });

// Snapshots captured every second and signal-based sampling while the
// program runs: nothing the agent's threads throw reaches the exception
// table, and the agent's Java side throws nothing at all for its work.
TEST(ExceptionCountingJvmTest, NothingTheAgentThrowsIsAmongTheProgramsExceptions) {
  std::string scratch = makeScratch();
  std::string snapshots = scratch + "/snapshots";
  std::string file = scratch + "/own.snp";
  std::string recording = scratch + "/own.jfr";
  JvmRun run;
  run.scratch = scratch;
  run.mainClass = "Failures";
  run.agentOptions = "periodicperf=1,async_sampling_cpu,dir=" + snapshots;
  run.arguments = {"periodic", snapshots, "3", file};
  run.jvmArguments = {"-XX:StartFlightRecording=filename=" + recording + ",+jdk.JavaExceptionThrow#enabled=true"};
  JvmResult result = runJvm(run);
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err << result.log;
  ASSERT_NE(result.out.find("periodic snapshots 3\n"), std::string::npos) << result.out << result.log;
  EXPECT_NE(result.out.find("result: null\n"), std::string::npos) << result.out << result.log;

  SnapshotTables t = SnapshotFile::read(file).tables(1);
  int64_t transfers = 0;
  for (const ExceptionRow& row : exceptionRows(t)) {
    EXPECT_FALSE(startsWith(row.thread, "KPXAgent-")) << row.thread << " " << row.exceptionClass;
    EXPECT_EQ(row.exceptionClass.find("NoSuchFile"), std::string::npos) << row.thread;
    EXPECT_EQ(row.exceptionClass.find("UnixException"), std::string::npos) << row.thread;
    if (row.exceptionClass == "Failures$TransferFailure") transfers += row.count;
  }
  EXPECT_EQ(transfers, madeByProgram(result.out)["Failures$TransferFailure"]);
  for (auto& [key, events] : recordedThrows("", recording)) {
    EXPECT_FALSE(startsWith(key.first, "KPXAgent-")) << key.first << " " << key.second << " " << events;
  }
}

// A transaction filter's catch block releases K leases, each release
// failing and caught, before it throws the lease conflict on: each conflict
// counts once, at its first throw and its last catch, whatever K (a few,
// past any short memory, thousands). Three threads each throw one
// preallocated exception 1000 times from two places with 9 others between:
// it counts once in each thread. Every other class counts as the objects
// the program made; the program's output is its own.
TEST(ExceptionCountingJvmTest, AnExceptionCountsOnceHoweverManyOthersComeBeforeItIsThrownAgain) {
  struct Case {
    int leases;
    int transactions;
  };
  const Case cases[] = {{7, 300}, {8, 300}, {20, 300}, {100, 100}, {5000, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.leases << " leases");
    std::string scratch = makeScratch();
    std::string file = scratch + "/rethrows.snp";
    JvmRun run;
    run.scratch = scratch;
    run.mainClass = "Failures";
    run.arguments = {"rethrows", std::to_string(c.leases), std::to_string(c.transactions), file};
    JvmResult result = runJvm(run);
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err << result.log;
    EXPECT_EQ(result.log.find("exception caught"), std::string::npos) << result.log;
    std::string expected = "conflicts " + std::to_string(c.transactions) + " released " +
                           std::to_string(c.transactions * c.leases) + "\nshed 3000 probed 27000\n";
    EXPECT_EQ(result.out.substr(0, expected.size()), expected) << result.out;
    EXPECT_NE(result.out.find("result: null\n"), std::string::npos) << result.out << result.log;

    std::map<std::string, int64_t> made = madeByProgram(result.out);
    EXPECT_EQ(made["Failures$Overloaded"], 1);
    SnapshotTables t = SnapshotFile::read(file).tables(1);
    std::map<std::string, int64_t> counted;
    std::map<std::string, int64_t> overloadedByThread;
    std::vector<ExceptionRow> rows = exceptionRows(t);
    EXPECT_EQ(rowsOfNothing(rows), "");
    for (const ExceptionRow& row : rows) {
      counted[row.exceptionClass] += row.count;
      if (row.exceptionClass == "Failures$Overloaded") overloadedByThread[row.thread] += row.count;
      if (row.exceptionClass == "Failures$LeaseConflict") {
        EXPECT_EQ(innermost(t, row.throwFrame), "Failures.commit");
        EXPECT_EQ(innermost(t, row.catchFrame), "Failures.rethrows");
      }
    }
    // The shared shape's object is made as the class loads, and not thrown here.
    for (auto& [exceptionClass, objects] : made) {
      if (exceptionClass == "Failures$Overloaded" || exceptionClass == "Failures$SharedFailure") continue;
      EXPECT_EQ(counted[exceptionClass], objects) << exceptionClass;
    }
    std::map<std::string, int64_t> once = {{"shedder-0", 1}, {"shedder-1", 1}, {"shedder-2", 1}};
    EXPECT_EQ(overloadedByThread, once);
  }
}

struct Stampede {
  const char* name;
  bool java25;
};

void PrintTo(const Stampede& c, std::ostream* out) { *out << c.name; }

class StampedeTest : public testing::TestWithParam<Stampede> {};

// Six runners that start together, each throwing every rejection of one
// shared set twice, and 32 callers that poll a circuit breaker and throw
// each trip's one new object at the same moment: however many threads meet
// an object first at once, it counts once in each of them, at one row.
TEST_P(StampedeTest, AnObjectThatThreadsMeetFirstAtOnceCountsOnceInEach) {
  const int runners = 6, requests = 20000, callers = 32, trips = 100;
  std::string scratch = makeScratch();
  std::string file = scratch + "/stampede.snp";
  JvmRun run;
  if (GetParam().java25) {
    run.java = java25();
    if (run.java.empty()) GTEST_SKIP() << javaMissingReason("exception counts on Java 25");
  }
  run.scratch = scratch;
  run.mainClass = "Failures";
  run.arguments = {"runners", std::to_string(runners), std::to_string(requests), std::to_string(callers),
                   std::to_string(trips), file};
  JvmResult result = runJvm(run);
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err << result.log;
  EXPECT_EQ(result.log.find("exception caught"), std::string::npos) << result.log;
  std::string expected = "runners rejected " + std::to_string(2 * runners * requests) + "\nstampede failed " +
                         std::to_string(2 * callers * trips) + "\n";
  ASSERT_EQ(result.out.substr(0, expected.size()), expected) << result.out;
  std::map<std::string, int64_t> made = madeByProgram(result.out);
  ASSERT_EQ(made["Failures$CannedRejection"], requests);
  ASSERT_EQ(made["Failures$CircuitOpen"], trips);

  SnapshotTables t = SnapshotFile::read(file).tables(1);
  std::vector<ExceptionRow> rows = exceptionRows(t);
  std::map<std::string, int64_t> byThread;
  for (const ExceptionRow& row : rows) {
    if (row.exceptionClass == "Failures$CannedRejection" || row.exceptionClass == "Failures$CircuitOpen") {
      byThread[row.thread] += row.count;
    }
  }
  std::map<std::string, int64_t> once;
  for (int r = 0; r < runners; r++) once["runner-" + std::to_string(r)] = requests;
  for (int c = 0; c < callers; c++) once["caller-" + std::to_string(c)] = trips;
  EXPECT_EQ(byThread, once);
  EXPECT_EQ(rowsOfNothing(rows), "");
}

INSTANTIATE_TEST_SUITE_P(Jdks, StampedeTest, testing::Values(Stampede{"Java17", false}, Stampede{"Java25", true}),
                         [](const testing::TestParamInfo<Stampede>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kpxtest
