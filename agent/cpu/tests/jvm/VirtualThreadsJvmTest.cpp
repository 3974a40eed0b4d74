// Virtual threads in a real JVM (JDK 25; the programs need Java 21), read
// back from exit snapshots:
// - a request server on virtual threads, one per request, and on a pool of
//   platform threads, against its own counts: exceptions per class (a
//   rethrow after a wait counts once), traced calls nested under their
//   callers across the waits that unmount them, counted calls, blocks on
//   its monitors whose owners are never carriers;
// - blocks on locks that virtual or platform threads hold, in each locking
//   mode, against the blockers' own counts and times: the owner a virtual
//   thread is "<unknown>" (it has no row), a platform thread itself;
// - programs that do odd things on virtual threads, which print and end as
//   without the agent: pinned in a lock through a native frame, ended
//   holding locks, many short ones, deadthreadlimit=2, an attach among
//   thousands of them.
// Every id of every snapshot resolves.
#include <dirent.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/cpu/tests/jvm/CallTree.h"
#include "agent/memory/tests/SnapshotReader.h"
#include "agent/startup/tests/jvm/JvmHarness.h"

namespace kpxtest {
namespace {

const int MONITOR = 4;
// A carrier of the JDK's default scheduler.
const char* const CARRIER = "ForkJoinPool-1-worker-";

std::string snapshotIn(const std::string& directory) {
  std::string found;
  if (DIR* dir = opendir(directory.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".snp") == 0) found = directory + "/" + name;
    }
    closedir(dir);
  }
  return found;
}

JvmRun program(const std::string& options, std::vector<std::string> arguments) {
  JvmRun run;
  run.java = java25();
  run.classPath = KPX_TEST_CLASSES25;
  run.mainClass = arguments[0];
  run.arguments.assign(arguments.begin() + 1, arguments.end());
  run.agentOptions = options;
  return run;
}

// Runs with the agent and an exit snapshot; its tables.
SnapshotTables runWithSnapshot(JvmRun run, JvmResult* result) {
  std::string scratch = makeScratch();
  run.scratch = scratch;
  run.agentOptions += std::string(run.agentOptions.empty() ? "" : ",") + "onexit=snapshot,dir=" + scratch + "/snaps";
  *result = runJvm(run);
  std::string snapshot = snapshotIn(scratch + "/snaps");
  if (snapshot.empty()) return SnapshotTables();
  return SnapshotFile::read(snapshot).allTables();
}

// "<kind> <name> <number>" lines of the program's output.
std::map<std::string, int64_t> printed(const std::string& out, const std::string& kind) {
  std::map<std::string, int64_t> counts;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string word, name;
    int64_t value = 0;
    if (words >> word >> name >> value && word == kind) counts[name] = value;
  }
  return counts;
}

std::map<int64_t, std::string> threadNames(SnapshotTables& t) {
  std::map<int64_t, std::string> names;
  for (auto& [index, row] : t[THREAD]) {
    if (row.stamp > 0) names[row.fields[3]] = text(t, row.fields[0]);
  }
  return names;
}

// What a snapshot names without holding: threads of monitor and exception
// rows, frames of those rows and of thread frames, parents and methods of
// frames, texts of methods, rows, and the thread frames of the per-thread
// tables. Empty when every id resolves.
std::vector<std::string> unresolvedIds(SnapshotTables& t) {
  std::vector<std::string> missing;
  std::set<int64_t> trns, tfis;
  for (auto& [index, row] : t[THREAD]) {
    if (row.stamp <= 0) continue;
    trns.insert(row.fields[3]);
    if (row.fields[2] > 0) tfis.insert(row.fields[2]);
  }
  auto live = [&](int table, int64_t index) {
    auto found = t[table].find(static_cast<int>(index));
    return found != t[table].end() && found->second.stamp > 0;
  };
  auto need = [&](bool ok, const std::string& what) {
    if (!ok && missing.size() < 20) missing.push_back(what);
  };
  auto needText = [&](int64_t id, const std::string& where) {
    need(id == 0 || t[STRING].count(static_cast<int>(id)) > 0, where + " names string " + std::to_string(id));
  };
  auto needFrame = [&](int64_t frame, const std::string& where) {
    need(frame == 0 || live(FRAME, frame), where + " names frame " + std::to_string(frame));
  };
  for (auto& [index, row] : t[THREAD]) {
    if (row.stamp <= 0) continue;
    needText(row.fields[0], "thread " + std::to_string(index));
    needText(row.fields[1], "thread " + std::to_string(index));
  }
  // The rows that name threads (TRNs), frames and a class name, by field.
  const struct {
    int table;
    const char* what;
    std::vector<int> threads, frames;
    int text;
  } namers[] = {
      {MONITOR, "monitor row ", {0, 2}, {1}, 3},
      {EXCEPTION, "exception row ", {0}, {1, 2}, 3},
  };
  for (const auto& namer : namers) {
    for (auto& [index, row] : t[namer.table]) {
      if (row.stamp <= 0) continue;
      std::string where = namer.what + std::to_string(index);
      for (int field : namer.threads) {
        need(trns.count(row.fields[field]) > 0, where + " names TRN " + std::to_string(row.fields[field]));
      }
      for (int field : namer.frames) needFrame(row.fields[field], where);
      needText(row.fields[namer.text], where);
    }
  }
  for (auto& [index, row] : t[THREAD_FRAME]) {
    if (row.stamp <= 0) continue;
    std::string where = "thread frame " + std::to_string(index);
    need(tfis.count(row.fields[0]) > 0, where + " names TFI " + std::to_string(row.fields[0]));
    needFrame(row.fields[1], where);
  }
  for (int table : {CPU_PROFILING, ALLOC_INFO}) {
    for (auto& [index, row] : t[table]) {
      if (row.stamp > 0) need(live(THREAD_FRAME, index), "table " + std::to_string(table) + " row " +
                                                               std::to_string(index) + " has no thread frame");
    }
  }
  for (auto& [index, row] : t[FRAME]) {
    if (row.stamp <= 0 || index == 0) continue;
    std::string where = "frame " + std::to_string(index);
    needFrame(row.fields[0], where);
    int method = methodOfCodePoint(t, static_cast<int>(row.fields[1]));
    need(live(METHOD, method), where + " names method " + std::to_string(method));
  }
  for (auto& [index, row] : t[METHOD]) {
    if (row.stamp <= 0) continue;
    for (int field : {0, 1, 2, 3}) needText(row.fields[field], "method " + std::to_string(index));
  }
  return missing;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

// Cases of programs that need Java 21: skipped without the JDK 25.
template <class Case>
class OnJava25 : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (java25().empty()) GTEST_SKIP() << javaMissingReason("virtual threads");
  }
};

// ---- the request server

struct ServerCase {
  const char* name;
  const char* mode;
};

class RequestServerTest : public OnJava25<ServerCase> {
 protected:
  // Serves 3,000 requests (with the recording of the options), each on a
  // virtual thread of its own or on a pool thread.
  SnapshotTables serve(const std::string& options, JvmResult* result) {
    SnapshotTables t = runWithSnapshot(program(options, {"RequestServer", "serve", GetParam().mode, "3000"}), result);
    EXPECT_EQ(result->exitCode, 0) << result->err;
    EXPECT_FALSE(t.empty()) << result->err;
    EXPECT_EQ(unresolvedIds(t), std::vector<std::string>()) << joined(unresolvedIds(t));
    return t;
  }
  // The "<kind> <name> <count>" lines the program printed (that many)
  // against the sums of a field of the table's rows by the name they give.
  static void expectPrintedCounts(SnapshotTables& t, const JvmResult& result, const std::string& kind, size_t names,
                                  int table, int field,
                                  const std::function<std::string(int, const SnapshotRow&)>& nameOf) {
    std::map<std::string, int64_t> printedCounts = printed(result.out, kind);
    ASSERT_EQ(printedCounts.size(), names) << result.out;
    std::map<std::string, int64_t> recorded;
    for (auto& [index, row] : t[table]) {
      if (row.stamp > 0) recorded[nameOf(index, row)] += row.fields[field];
    }
    for (auto& [name, count] : printedCounts) EXPECT_EQ(recorded[name], count) << name;
  }
};

TEST_P(RequestServerTest, ExceptionsCountOncePerClassAndThrowingThread) {
  JvmResult result;
  SnapshotTables t = serve("", &result);
  // Every flaky step's exception is rethrown after a wait, on whichever
  // carrier the thread resumes: it counts once.
  expectPrintedCounts(t, result, "thrown", 2, EXCEPTION, 4,
                      [&](int, const SnapshotRow& row) { return text(t, row.fields[3]); });
}

TEST_P(RequestServerTest, TracedCallsCountOnceUnderTheirCallersAcrossWaits) {
  JvmResult result;
  SnapshotTables t = serve("tracing", &result);
  std::map<std::string, int64_t> calls = printed(result.out, "calls");
  ASSERT_EQ(calls.size(), 6u) << result.out;
  std::map<std::string, int64_t> counted, timeNs;
  std::map<std::string, std::set<std::string>> callers;
  for (auto& [index, row] : t[CPU_PROFILING]) {
    auto pair = t[THREAD_FRAME].find(index);
    if (row.stamp <= 0 || pair == t[THREAD_FRAME].end()) continue;
    int frame = static_cast<int>(pair->second.fields[1]);
    std::string method = frameMethod(t, frame);
    if (calls.count(method) == 0) continue;
    counted[method] += row.fields[1];
    timeNs[method] += row.fields[0];
    callers[method].insert(frameMethod(t, parentFrame(t, frame)));
  }
  for (auto& [method, count] : calls) EXPECT_EQ(counted[method], count) << method;
  for (const char* callee :
       {"RequestServer.parse", "RequestServer.backend", "RequestServer.record", "RequestServer.flakyStep"}) {
    EXPECT_EQ(callers[callee], std::set<std::string>{"RequestServer.handle"}) << callee;
  }
  EXPECT_EQ(callers["RequestServer.compute"],
            (std::set<std::string>{"RequestServer.handle", "RequestServer.record"}));
  // Wall time: each backend call sleeps at least a millisecond, and a
  // request's time holds its calls'.
  EXPECT_GE(timeNs["RequestServer.backend"], calls["RequestServer.backend"] * 1000000);
  EXPECT_GE(timeNs["RequestServer.handle"], timeNs["RequestServer.backend"] + timeNs["RequestServer.flakyStep"]);
}

TEST_P(RequestServerTest, CountedCallsAreThePrograms) {
  JvmResult result;
  SnapshotTables t = serve("call_counting", &result);
  expectPrintedCounts(t, result, "calls", 6, CALL_COUNT, 0,
                      [&](int method, const SnapshotRow&) { return methodName(t, method); });
}

TEST_P(RequestServerTest, BlocksOnItsMonitorsNameNoCarrierAsOwner) {
  JvmResult result;
  SnapshotTables t = serve("monitors", &result);
  std::map<int64_t, std::string> names = threadNames(t);
  int64_t blocks = 0;
  for (auto& [index, row] : t[MONITOR]) {
    if (row.stamp <= 0 || row.fields[0] == row.fields[2] || text(t, row.fields[3]) != "java.lang.Object") continue;
    blocks += row.fields[5];
    EXPECT_NE(names[row.fields[2]].rfind(CARRIER, 0), 0u) << names[row.fields[2]];
  }
  EXPECT_GT(blocks, 0);
}

const ServerCase SERVER_CASES[] = {{"VirtualThreads", "virtual"}, {"PlatformThreads", "platform"}};

INSTANTIATE_TEST_SUITE_P(VirtualThreadsJvmTest, RequestServerTest, testing::ValuesIn(SERVER_CASES),
                         [](const testing::TestParamInfo<ServerCase>& info) { return info.param.name; });

// ---- blocks on locks of virtual and platform threads

struct LockingMode {
  const char* name;
  std::vector<std::string> jvmArguments;
};

const LockingMode LOCKING_MODES[] = {
    {"Lightweight", {}},
    {"Legacy", {"-XX:LockingMode=1"}},
    {"ObjectMonitorTable", {"-XX:+UnlockDiagnosticVMOptions", "-XX:+UseObjectMonitorTable"}},
};

// Who owns and who blocks: virtual or platform threads.
const char* const LOCK_KINDS[] = {"virtual", "virtual-owner", "platform-owner"};

class LockEpisodesTest : public OnJava25<std::tuple<const char*, LockingMode>> {};

TEST_P(LockEpisodesTest, EachBlockHasItsTimeStackAndOwner) {
  const char* kind = std::get<0>(GetParam());
  const int episodes = 6, blockers = 3;
  JvmRun run = program("monitors", {"LockEpisodes", kind, std::to_string(episodes), std::to_string(blockers), "20"});
  run.jvmArguments = std::get<1>(GetParam()).jvmArguments;
  // Carriers enough for an owner that spins in the lock.
  run.jvmArguments.push_back("-Djdk.virtualThreadScheduler.parallelism=4");
  JvmResult result;
  SnapshotTables t = runWithSnapshot(run, &result);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(unresolvedIds(t), std::vector<std::string>()) << joined(unresolvedIds(t));
  std::istringstream own(result.out.substr(result.out.find("blocks ")));
  std::string word;
  int64_t ownBlocks = 0;
  double ownMs = 0;
  own >> word >> ownBlocks >> ownMs;
  ASSERT_EQ(ownBlocks, episodes * blockers) << result.out;

  std::map<int64_t, std::string> names = threadNames(t);
  int64_t blocks = 0;
  double ms = 0;
  std::map<std::string, int64_t> byOwner;
  for (auto& [index, row] : t[MONITOR]) {
    if (row.stamp <= 0 || text(t, row.fields[3]) != "LockEpisodes$Ledger") continue;
    blocks += row.fields[5];
    ms += row.fields[4] / 1e6;
    byOwner[names[row.fields[2]]] += row.fields[5];
    // The waiting stack: its top frame's own line, in the blocker's method.
    int frame = static_cast<int>(row.fields[1]);
    if (frameMethod(t, frame).find("<<own>>") != std::string::npos) frame = parentFrame(t, frame);
    EXPECT_EQ(frameMethod(t, frame), "LockEpisodes.enterLedger");
  }
  EXPECT_EQ(blocks, ownBlocks);
  // The program times each block from its attempt until it holds the lock;
  // the agent from the JVM's report of the block to that of the entry,
  // which lie inside. The program's blocks last 20 ms and more.
  EXPECT_LE(ms, ownMs + 1);
  EXPECT_GE(ms, 0.75 * ownMs);
  std::map<std::string, int64_t> owners;
  for (int e = 0; e < episodes; e++) owners["owner-" + std::to_string(e)] = blockers;
  if (std::string(kind) != "platform-owner") owners = {{"<unknown>", episodes * blockers}};
  EXPECT_EQ(byOwner, owners);
}

INSTANTIATE_TEST_SUITE_P(VirtualThreadsJvmTest, LockEpisodesTest,
                         testing::Combine(testing::ValuesIn(LOCK_KINDS), testing::ValuesIn(LOCKING_MODES)),
                         [](const testing::TestParamInfo<LockEpisodesTest::ParamType>& info) {
                           std::string kind = std::get<0>(info.param);
                           for (char& c : kind) c = c == '-' ? '_' : c;
                           return kind + "_" + std::get<1>(info.param).name;
                         });

// ---- odd programs

struct OddCase {
  const char* name;
  const char* options;
  std::vector<std::string> jvmArguments;
  std::vector<std::string> command;
};

// The output without the lines that tell times.
std::string timeless(const std::string& out) {
  std::string kept;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("work_ms=", 0) != 0) kept += line + "\n";
  }
  return kept;
}

class OddProgramTest : public OnJava25<OddCase> {};

TEST_P(OddProgramTest, EndsAsWithoutTheAgentAndEveryIdResolves) {
  const OddCase& c = GetParam();
  JvmRun run = program(c.options, c.command);
  run.jvmArguments = c.jvmArguments;
  for (std::string& argument : run.arguments) {
    if (argument == "LIBRARY") argument = KPX_LOCK_EPISODES_NATIVE_LIBRARY;
  }
  JvmRun plain = run;
  plain.withAgent = false;
  JvmResult without = runJvm(plain);
  ASSERT_FALSE(without.timedOut);
  JvmResult with;
  SnapshotTables t = runWithSnapshot(run, &with);
  ASSERT_FALSE(with.timedOut) << with.err;
  EXPECT_EQ(with.exitCode, without.exitCode) << with.err;
  EXPECT_EQ(timeless(with.out), timeless(without.out));
  ASSERT_FALSE(t.empty()) << with.err;
  EXPECT_EQ(unresolvedIds(t), std::vector<std::string>()) << joined(unresolvedIds(t));
  EXPECT_EQ(with.log.find("exception caught"), std::string::npos) << with.log;
}

const char* const NATIVE_ACCESS = "--enable-native-access=ALL-UNNAMED";

const OddCase ODD_CASES[] = {
    // Their carriers sleep with them; the others block meanwhile.
    {"PinnedInALockThroughANativeFrame", "monitors,tracing", {NATIVE_ACCESS},
     {"LockEpisodes", "pinned", "20", "5", "LIBRARY"}},
    // Its monitor and lock stay held for good; the waiters never get them.
    {"EndedHoldingLocks", "monitors", {NATIVE_ACCESS}, {"LockEpisodes", "ended-holding", "LIBRARY"}},
    // Each throws and catches: each records.
    {"ManyShortVirtualThreads", "", {}, {"RequestServer", "short", "200000"}},
    {"DeadThreadLimitTwo", "monitors,tracing,deadthreadlimit=2", {}, {"RequestServer", "serve", "virtual", "2000"}},
};

INSTANTIATE_TEST_SUITE_P(VirtualThreadsJvmTest, OddProgramTest, testing::ValuesIn(ODD_CASES),
                         [](const testing::TestParamInfo<OddCase>& info) { return info.param.name; });

TEST(VirtualThreadsAttachJvmTest, AttachAmongThousandsOfLiveVirtualThreads) {
  if (java25().empty()) GTEST_SKIP() << javaMissingReason("virtual threads");
  std::string scratch = makeScratch();
  JvmRun run = program("", {"RequestServer", "sleepers", "20000", "wait"});
  run.withAgent = false;
  run.jvmArguments = {"-XX:+EnableDynamicAgentLoading"};
  JvmProcess process(run);
  ASSERT_TRUE(process.waitForOutput("all alive", 50)) << "the program did not get its threads going";
  EXPECT_NE(attachAgent(process, privateAgentOptions(scratch, "monitors,tracing,onexit=snapshot,dir=" + scratch +
                                                                  "/snaps"))
                .find("return code: 0"),
            std::string::npos);
  process.writeLine("");
  JvmResult result = process.finish();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.out.find("thrown java.lang.NumberFormatException 2000\n"), std::string::npos) << result.out;
  std::string snapshot = snapshotIn(scratch + "/snaps");
  ASSERT_FALSE(snapshot.empty()) << result.err;
  SnapshotTables t = SnapshotFile::read(snapshot).allTables();
  EXPECT_EQ(unresolvedIds(t), std::vector<std::string>()) << joined(unresolvedIds(t));
}

}  // namespace
}  // namespace kpxtest
