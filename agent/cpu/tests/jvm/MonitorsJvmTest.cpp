// Lock contention recorded in a real JVM, set against the threads' own
// ThreadMXBean figures: a service's contended locks, a hot lock and a
// wait/notify buffer, at start-up and after an attach; a lock whose owner
// ends while a thread waits for it; 500 threads blocked on one lock at the
// exit; a pool's waits by more short threads than deadthreadlimit; a
// program that embeds the JVM and whose native threads attach and detach; a
// thread-per-request server whose ended requests still own the blocks of
// those that wait. The main cases run on JDK 25 too, where the JVM's
// monitors name their owners by thread id. The program prints what each
// thread read for each lock class; the snapshot's "monitor" table must hold
// the same blocks and waits.
//
// What the two sides count differently, and the tolerances that follow:
// - The JDK starts a block just before the JVM reports it and ends it just
//   before the JVM reports its end; the agent times it from report to
//   report. Both include the agent's owner lookup. Counts are equal.
// - The JDK's times are whole milliseconds at each reading: the program
//   reads them around every entry, so a sum of n readings is off by up to
//   n ms, about sqrt(n)/2 ms in practice.
// - After a notify the JDK counts the waiter blocked until it holds the
//   lock again (the program keeps that apart as "reentry"); the JVM reports
//   no contended entry for it. The JDK's waited time runs on past the
//   wait's reported end through that re-entry, so a lock class's recorded
//   waits may fall short of the JDK's by up to its re-entry time: tens of
//   milliseconds when waiters crowd the lock or a safepoint (another
//   thread's owner lookup) stops them there.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/memory/tests/SnapshotReader.h"
#include "agent/startup/tests/jvm/JvmHarness.h"

namespace kpxtest {
namespace {

const int STRING = 0, THREAD = 1, MONITOR = 4, EXCEPTION = 14;


// The java of a case: the build's JDK, or JDK 25 (empty when absent).
std::string javaOf(bool java25) { return java25 ? kpxtest::java25() : std::string(); }

// The log lines of the two roads: owners read from the JVM's structures,
// asked of the JVM (JDK 17 when the structures are closed) or, where
// asking could crash the JVM, left unknown.
const char* const OWNERS_READ = "monitor owners: read from the JVM's structures";
const char* const OWNERS_ASKED = "monitor owners: looked up by the JVM";
const char* const OWNERS_UNKNOWN = "monitor owners: not known, blocks recorded with owner \"<unknown>\"";

struct Figure {
  int64_t count = 0;
  double ms = 0;
};

// What the program's threads read from ThreadMXBean, by lock class and by thread.
struct Own {
  std::map<std::string, Figure> blocked, waited;
  std::map<std::string, Figure> threadBlocked, threadWaited;
  // The blocks of taking the lock back after the waits, by lock class.
  std::map<std::string, Figure> reentry;
};

Own parseOwn(const std::string& out) {
  Own own;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string kind, name, word;
    words >> kind >> name;
    if (kind == "blocked") {
      words >> own.blocked[name].count >> own.blocked[name].ms;
    } else if (kind == "waited") {
      words >> own.waited[name].count >> own.waited[name].ms >> word >> own.reentry[name].count >>
          own.reentry[name].ms;
    } else if (kind == "thread") {
      words >> word >> own.threadBlocked[name].count >> own.threadBlocked[name].ms >> word >>
          own.threadWaited[name].count >> own.threadWaited[name].ms;
    }
  }
  return own;
}

// The "monitor" table's rows of the threads the program tallied: blocks
// (owner another thread) and waits (owner the waiting thread itself).
struct Recorded {
  std::map<std::string, Figure> blocked, waited;
  std::map<std::string, Figure> threadBlocked, threadWaited;
  // Names of the owners of the blocks, "<unknown>" included.
  std::set<std::string> owners;
  // Lock class -> (blocked thread, owner) -> blocks.
  std::map<std::string, std::map<std::pair<std::string, std::string>, int64_t>> blocksByOwner;
};

std::string text(SnapshotTables& t, int64_t id) {
  auto found = t[STRING].find(static_cast<int>(id));
  return found == t[STRING].end() ? "<absent " + std::to_string(id) + ">" : found->second.text;
}

void add(Figure* figure, int64_t count, int64_t ns) {
  figure->count += count;
  figure->ms += ns / 1e6;
}

Recorded readRecorded(SnapshotTables& t, const Own& own) {
  std::map<int64_t, std::string> names;
  for (auto& [index, row] : t[THREAD]) {
    if (row.stamp > 0) names[row.fields[3]] = text(t, row.fields[0]);
  }
  Recorded recorded;
  for (auto& [index, row] : t[MONITOR]) {
    if (row.stamp <= 0) continue;
    std::string thread = names[row.fields[0]];
    std::string lockClass = text(t, row.fields[3]);
    if (own.threadBlocked.count(thread) == 0 || lockClass.rfind("LockService$", 0) != 0) continue;
    bool wait = row.fields[2] == row.fields[0];
    add(&(wait ? recorded.waited : recorded.blocked)[lockClass], row.fields[5], row.fields[4]);
    add(&(wait ? recorded.threadWaited : recorded.threadBlocked)[thread], row.fields[5], row.fields[4]);
    if (wait || row.fields[5] == 0) continue;
    std::string owner = names.count(row.fields[2]) ? names[row.fields[2]] : "?";
    recorded.owners.insert(owner);
    recorded.blocksByOwner[lockClass][{thread, owner}] += row.fields[5];
  }
  return recorded;
}

// Each lock class's or thread's figures: the count exactly and, when
// timed, the time within 10 %, the JDK's rounding of its readings and a few
// milliseconds between the JDK's start of a block and the agent's report of
// it (a thread that waits for a processor on a loaded machine). The JDK's
// waited time also holds the taking back of the lock after each wait, which
// the agent does not count as waiting: below by up to the re-entry time the
// program measured (tens of milliseconds when the waiters crowd the lock).
void expectSame(const std::string& what, const std::map<std::string, Figure>& own,
                const std::map<std::string, Figure>& recorded, bool timed,
                const std::map<std::string, Figure>& reentry = {}) {
  for (auto& [name, figure] : own) {
    Figure r = recorded.count(name) ? recorded.at(name) : Figure();
    EXPECT_EQ(r.count, figure.count) << what << " " << name;
    if (!timed) continue;
    double allowed = 0.10 * figure.ms + std::sqrt(static_cast<double>(figure.count)) + 5;
    double below = reentry.count(name) ? reentry.at(name).ms : 0;
    EXPECT_GE(r.ms, figure.ms - below - allowed) << what << " " << name << ": " << r.count << " recorded, "
                                                 << figure.count << " counted by the JDK";
    EXPECT_LE(r.ms, figure.ms + allowed) << what << " " << name << ": " << r.count << " recorded, "
                                         << figure.count << " counted by the JDK";
  }
}

void expectMatches(const Own& own, const Recorded& recorded) {
  ASSERT_FALSE(own.blocked.empty());
  expectSame("blocked on", own.blocked, recorded.blocked, true);
  expectSame("waited on", own.waited, recorded.waited, true, own.reentry);
  expectSame("blocked in", own.threadBlocked, recorded.threadBlocked, true);
  // A thread has a few waits: one stretched end (above) is more than 10 %.
  expectSame("waited in", own.threadWaited, recorded.threadWaited, false);
}

struct LockServiceRun {
  std::string out;
  std::string log;
  std::string file;
};

// Runs LockService in the mode to its snapshot, with the agent from the
// start or attached once the program is "ready", and with a point of
// agent/startup/tests/jvm/fault made to fail unless fault is null. The run
// must end as without the agent and leave no exception of the agent's.
LockServiceRun runLockService(const std::string& mode, std::string options, bool attach,
                              const std::vector<std::string>& jvmArguments, const char* fault, bool java25 = false) {
  std::string scratch = makeScratch();
  LockServiceRun outcome;
  outcome.file = scratch + "/" + mode + ".snp";
  JvmRun run;
  run.java = javaOf(java25);
  run.withAgent = !attach;
  run.agentOptions = options;
  run.scratch = scratch;
  run.mainClass = "LockService";
  run.arguments = {mode, outcome.file};
  run.jvmArguments = jvmArguments;
  if (fault != nullptr) {
    run.environment = {std::string("LD_PRELOAD=") + KPX_INJECTED_FAULT_LIBRARY,
                       std::string("KPX_INJECTED_FAULT=") + fault};
  }
  JvmProcess process(run);
  EXPECT_TRUE(process.waitForOutput("ready", 30));
  if (attach) {
    std::string output = attachAgent(process, privateAgentOptions(scratch, options));
    EXPECT_NE(output.find("return code: 0"), std::string::npos) << output;
  }
  process.writeLine("go");
  EXPECT_TRUE(process.waitForOutput("result: ", 50));
  JvmResult result = process.finish();
  outcome.out = result.out;
  outcome.log = readLogs(scratch + "/log");
  EXPECT_EQ(result.exitCode, 0) << result.err << outcome.log;
  EXPECT_NE(result.out.find("result: null\n"), std::string::npos) << result.out << outcome.log;
  EXPECT_EQ(outcome.log.find("exception caught"), std::string::npos) << outcome.log;
  return outcome;
}

struct ServiceCase {
  const char* name;
  bool attach;
  bool java25;
};

void PrintTo(const ServiceCase& c, std::ostream* out) { *out << c.name; }

class ServiceTest : public testing::TestWithParam<ServiceCase> {};

// 16 pool threads over account locks held for 1-3 ms of CPU work, a cache
// lock held across sleeps, a hot audit lock and a wait/notify buffer.
TEST_P(ServiceTest, EachLockClassHasTheThreadsOwnBlocksAndWaits) {
  const ServiceCase& c = GetParam();
  if (c.java25 && java25().empty()) GTEST_SKIP() << javaMissingReason(c.name);
  LockServiceRun run = runLockService("service", "monitors", c.attach, {}, nullptr, c.java25);
  ASSERT_FALSE(HasFailure());
  EXPECT_NE(run.log.find("Monitor profiling started"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find(OWNERS_READ), std::string::npos) << run.log;
  SnapshotTables t = SnapshotFile::read(run.file).tables(1);
  Own own = parseOwn(run.out);
  SCOPED_TRACE(run.out);
  for (const char* lockClass : {"LockService$Account", "LockService$Cache", "LockService$Audit"}) {
    EXPECT_GT(own.blocked[lockClass].count, 0) << lockClass << " was never contended";
  }
  EXPECT_GT(own.waited["LockService$Buffer"].count, 0);
  expectMatches(own, readRecorded(t, own));
}

const ServiceCase SERVICE_CASES[] = {
    {"StartUp", false, false}, {"Attach", true, false}, {"Java25StartUp", false, true}, {"Java25Attach", true, true}};

INSTANTIATE_TEST_SUITE_P(MonitorsJvmTest, ServiceTest, testing::ValuesIn(SERVICE_CASES),
                         [](const testing::TestParamInfo<ServiceCase>& info) { return info.param.name; });

// Lock class -> the threads that ever held the lock, from the program's
// "holders CLASS NAME..." lines.
std::map<std::string, std::set<std::string>> parseHolders(const std::string& out) {
  std::map<std::string, std::set<std::string>> holders;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string kind, lockClass, name;
    words >> kind >> lockClass;
    if (kind != "holders") continue;
    while (words >> name) holders[lockClass].insert(name);
  }
  return holders;
}

struct DeskCase {
  const char* name;
  bool attach;
  std::vector<std::string> jvmArguments;
  // A point of agent/startup/tests/jvm/fault made to fail, or null.
  const char* fault;
  // Whether most blocks must name their owner; when not, the road is
  // closed and the log says which way the owners go.
  bool ownersNamed;
  bool java25 = false;
};

void PrintTo(const DeskCase& c, std::ostream* out) { *out << c.name; }

class DeskTest : public testing::TestWithParam<DeskCase> {};

// Desk threads, all alive to the end, on a counter lock held a few
// microseconds at a time, a connection pool's lock and a journal's lock.
// Every block that names an owner names a thread that held that lock and
// not the blocked thread itself; nearly every block names one, as the
// agent finds the owner without waiting for the JVM to stop. Monitors that
// the JVM deflates and inflates again under the desks' feet, and a JVM
// whose structures the agent cannot read (the JVM's own lookup then), keep
// the blocks, the waits and the program's output as they are.
TEST_P(DeskTest, BlocksNameOwnersThatHeldTheLock) {
  const DeskCase& c = GetParam();
  if (c.java25 && java25().empty()) GTEST_SKIP() << javaMissingReason(c.name);
  LockServiceRun run =
      runLockService("desks", "monitors,deadthreadlimit=1000", c.attach, c.jvmArguments, c.fault, c.java25);
  ASSERT_FALSE(HasFailure());
  // A JVM that names owners by id is never asked: its lookup can crash it.
  const char* road = c.ownersNamed ? OWNERS_READ : c.java25 ? OWNERS_UNKNOWN : OWNERS_ASKED;
  EXPECT_NE(run.log.find(road), std::string::npos) << run.log;
  SnapshotTables t = SnapshotFile::read(run.file).tables(1);
  Own own = parseOwn(run.out);
  SCOPED_TRACE(run.out);
  Recorded recorded = readRecorded(t, own);
  expectMatches(own, recorded);
  std::map<std::string, std::set<std::string>> holders = parseHolders(run.out);
  // The share of blocks that must name their owner: 9 in 10 on the counter,
  // whose hundreds of blocks meet owners holding it for microseconds; 3 in
  // 4 on the pool and the journal, a few dozen blocks each, some of them met
  // by a thread that a loaded machine let run only after the owner had let
  // go by waiting.
  const struct {
    const char* lockClass;
    int share, of;
  } locks[] = {{"LockService$Counter", 9, 10}, {"LockService$Pool", 3, 4}, {"LockService$Journal", 3, 4}};
  for (const auto& [lockClass, share, of] : locks) {
    SCOPED_TRACE(lockClass);
    ASSERT_EQ(holders[lockClass].size(), 8u);
    int64_t blocks = 0, named = 0;
    for (auto& [threadAndOwner, count] : recorded.blocksByOwner[lockClass]) {
      auto& [thread, owner] = threadAndOwner;
      blocks += count;
      if (owner == "<unknown>") continue;
      named += count;
      EXPECT_EQ(holders[lockClass].count(owner), 1u) << owner << " blocked " << thread;
      EXPECT_NE(owner, thread);
    }
    EXPECT_GT(blocks, 0);
    if (c.ownersNamed) {
      EXPECT_GE(named * of, blocks * share) << named << " of " << blocks << " blocks name their owner";
    } else if (c.java25) {
      EXPECT_EQ(named, 0);
    }
  }
}

const DeskCase DESK_CASES[] = {
    {"StartUp", false, {}, nullptr, true},
    {"Attach", true, {}, nullptr, true},
    {"MonitorsDeflatedOften",
     false,
     {"-XX:+UnlockDiagnosticVMOptions", "-XX:GuaranteedSafepointInterval=1", "-XX:AsyncDeflationInterval=1",
      "-XX:GuaranteedAsyncDeflationInterval=1", "-XX:MonitorUsedDeflationThreshold=1"},
     nullptr,
     true},
    {"VmStructuresUnreadable", false, {}, "VM structures unreadable", false},
    {"Java25StartUp", false, {}, nullptr, true, true},
    {"Java25Attach", true, {}, nullptr, true, true},
    {"Java25MonitorsDeflatedOften",
     false,
     {"-XX:+UnlockDiagnosticVMOptions", "-XX:GuaranteedSafepointInterval=1", "-XX:AsyncDeflationInterval=1",
      "-XX:GuaranteedAsyncDeflationInterval=1", "-XX:MonitorUsedDeflationThreshold=1"},
     nullptr,
     true,
     true},
    {"Java25ObjectMonitorTable",
     false,
     {"-XX:+UnlockDiagnosticVMOptions", "-XX:+UseObjectMonitorTable"},
     nullptr,
     true,
     true},
    {"Java25LegacyLocking", false, {"-XX:LockingMode=1"}, nullptr, true, true},
    {"Java25VmStructuresUnreadable", false, {}, "VM structures unreadable", false, true},
};

INSTANTIATE_TEST_SUITE_P(MonitorsJvmTest, DeskTest, testing::ValuesIn(DESK_CASES),
                         [](const testing::TestParamInfo<DeskCase>& info) { return info.param.name; });

// The thread that holds a lock it took without a monitor (on its own stack
// or in its lock stack) when another thread comes to block on it: the JVM
// makes the monitor then, with an owner it does not name (JDK 25 calls it
// anonymous). H holds the lock 300 ms at a time while W blocks on it, three
// times; each of W's blocks names H, in every locking mode JDK 25 takes.
TEST(MonitorsJvmTest, AnOwnerThatLockedWithoutAMonitorIsNamed) {
  struct Case {
    const char* name;
    bool java25;
    std::vector<std::string> jvmArguments;
  };
  const Case cases[] = {
      {"JDK 17", false, {}},
      {"JDK 25", true, {}},
      {"JDK 25, legacy stack locking", true, {"-XX:LockingMode=1"}},
      {"JDK 25, monitors only", true, {"-XX:+UnlockExperimentalVMOptions", "-XX:LockingMode=0"}},
      {"JDK 25, object monitor table", true, {"-XX:+UnlockDiagnosticVMOptions", "-XX:+UseObjectMonitorTable"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.java25 && java25().empty()) {
      std::cout << javaMissingReason(c.name) << std::endl;
      continue;
    }
    std::string scratch = makeScratch();
    std::string file = scratch + "/held.snp";
    JvmRun run;
    run.java = javaOf(c.java25);
    run.agentOptions = std::string("monitors");
    run.scratch = scratch;
    run.mainClass = "Recorder";
    run.arguments = {"monitors", file};
    run.jvmArguments = c.jvmArguments;
    JvmResult result = runJvm(run);
    ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
    ASSERT_NE(result.out.find("rounds 3"), std::string::npos) << result.out;
    EXPECT_NE(result.log.find(OWNERS_READ), std::string::npos) << result.log;
    SnapshotTables t = SnapshotFile::read(file).tables(1);
    std::map<int64_t, std::string> names;
    for (auto& [index, row] : t[THREAD]) {
      if (row.stamp > 0) names[row.fields[3]] = text(t, row.fields[0]);
    }
    int64_t blocks = 0;
    for (auto& [index, row] : t[MONITOR]) {
      if (row.stamp <= 0 || text(t, row.fields[3]) != "Recorder$Contended" || names[row.fields[0]] != "W") continue;
      EXPECT_EQ(names[row.fields[2]], "H") << row.fields[5] << " blocks";
      blocks += row.fields[5];
    }
    EXPECT_GE(blocks, 1);
  }
}

// A program that embeds the JVM: 4 desk threads count under a lock while
// 6 native threads attach, count under it too and detach, 40 times each.
// Asking the JVM for an owner there crashes JDK 25 (it stops every thread
// and meets one attaching or detaching); the agent reads the owners from
// the JVM's structures or, where it cannot, leaves them unknown. The
// program ends as it would, with every block and its time recorded.
TEST(MonitorsJvmTest, AnEmbeddingProgramsAttachingThreadsBlockAndTheJvmLives) {
  struct Case {
    const char* name;
    bool java25;
    const char* fault;
    const char* road;
  };
  const Case cases[] = {
      {"JDK 17", false, nullptr, OWNERS_READ},
      {"JDK 25", true, nullptr, OWNERS_READ},
      {"JDK 25, structures unreadable", true, "VM structures unreadable", OWNERS_UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.java25 && java25().empty()) {
      std::cout << javaMissingReason(c.name) << std::endl;
      continue;
    }
    std::string scratch = makeScratch();
    std::string file = scratch + "/attached.snp";
    JvmRun run;
    run.launcher = {KPX_EMBEDDING_LAUNCHER};
    run.java = javaOf(c.java25);
    run.agentOptions = "monitors,deadthreadlimit=1000";
    run.scratch = scratch;
    run.mainClass = "LockService";
    run.arguments = {"attached", file};
    if (c.fault != nullptr) {
      run.environment = {std::string("LD_PRELOAD=") + KPX_INJECTED_FAULT_LIBRARY,
                         std::string("KPX_INJECTED_FAULT=") + c.fault};
    }
    JvmResult result = runJvm(run);
    ASSERT_FALSE(result.timedOut) << result.out << result.log;
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err << result.log;
    EXPECT_EQ(result.log.find("exception caught"), std::string::npos) << result.log;
    EXPECT_NE(result.log.find(c.road), std::string::npos) << result.log;
    EXPECT_NE(result.out.find("counted 20800 failed 0\nresult: null\n"), std::string::npos) << result.out;
    Own own = parseOwn(result.out);
    SCOPED_TRACE(result.out);
    ASSERT_EQ(own.threadBlocked.size(), 10u);
    SnapshotTables t = SnapshotFile::read(file).tables(1);
    Recorded recorded = readRecorded(t, own);
    // By thread the counts only: while threads attach and detach, the JDK
    // may count a thread blocked some tens of milliseconds longer than the
    // JVM's reports of its blocks span; the lock's total stays in bounds.
    expectSame("blocked on", own.blocked, recorded.blocked, true);
    expectSame("blocked in", own.threadBlocked, recorded.threadBlocked, false);
    std::set<std::string> holders = parseHolders(result.out)["LockService$Counter"];
    for (const std::string& owner : recorded.owners) {
      EXPECT_TRUE(owner == "<unknown>" || holders.count(owner) == 1) << owner;
    }
    if (c.road == OWNERS_UNKNOWN) {
      EXPECT_EQ(recorded.owners, std::set<std::string>{"<unknown>"});
    }
  }
}

// Every block is recorded, whoever owned the lock: an owner that left it
// and ended before the agent could look it up too. The program's own
// output is as without the agent, and 500 threads still blocked at the
// exit neither hang nor break it.
TEST(MonitorsJvmTest, BlocksOnLocksWhoseOwnersEndOrThatAThrongWaitsFor) {
  struct Case {
    const char* mode;
    // Owners the blocks may name besides "<unknown>": whoever held the
    // lock when the agent looked.
    std::vector<std::string> ownerPrefixes;
  };
  const Case cases[] = {
      {"ownerends", {"owner-"}},
      {"crowd", {"main", "crowd-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::string scratch = makeScratch();
    std::string file = scratch + "/" + c.mode + ".snp";
    JvmRun run;
    run.agentOptions = "monitors";
    run.scratch = scratch;
    run.mainClass = "LockService";
    run.arguments = {c.mode, file};
    JvmResult result = runJvm(run);
    ASSERT_FALSE(result.timedOut) << result.out << result.log;
    ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
    EXPECT_EQ(result.log.find("exception caught"), std::string::npos) << result.log;
    // Figures, then the capture's result, and nothing else.
    std::istringstream lines(result.out);
    std::string line, last;
    while (std::getline(lines, line)) {
      if (line.rfind("blocked ", 0) != 0 && line.rfind("thread ", 0) != 0) last += line + "\n";
    }
    EXPECT_EQ(last, "result: null\n") << result.out;
    Own own = parseOwn(result.out);
    SCOPED_TRACE(result.out);
    SnapshotTables t = SnapshotFile::read(file).tables(1);
    Recorded recorded = readRecorded(t, own);
    expectMatches(own, recorded);
    for (const std::string& owner : recorded.owners) {
      bool known = owner == "<unknown>";
      for (const std::string& prefix : c.ownerPrefixes) known = known || owner.rfind(prefix, 0) == 0;
      EXPECT_TRUE(known) << owner;
    }
  }
}

// A lock class's blocks and waits over every monitor row, whichever thread
// row holds them, and those of the rows merged into "<Oldest finished
// threads>".
struct ClassRows {
  Figure blocked, waited;
  Figure mergedBlocked, mergedWaited;
};

ClassRows classRows(SnapshotTables& t, const std::string& lockClass) {
  std::map<int64_t, std::string> names;
  for (auto& [index, row] : t[THREAD]) {
    if (row.stamp > 0) names[row.fields[3]] = text(t, row.fields[0]);
  }
  ClassRows rows;
  for (auto& [index, row] : t[MONITOR]) {
    if (row.stamp <= 0 || text(t, row.fields[3]) != lockClass) continue;
    bool wait = row.fields[2] == row.fields[0];
    add(wait ? &rows.waited : &rows.blocked, row.fields[5], row.fields[4]);
    if (names[row.fields[0]] == "<Oldest finished threads>") {
      add(wait ? &rows.mergedWaited : &rows.mergedBlocked, row.fields[5], row.fields[4]);
    }
  }
  return rows;
}

// A pool of 4 slots served to 160 request threads that wait for a slot
// and end: with the default deadthreadlimit most of their rows are merged
// into "<Oldest finished threads>", and a merged wait stays a wait. The
// pool's waits and blocks are the threads' own, merged or not, as with a
// limit that merges nothing; a capture while the threads end counts no
// wait as a block either.
TEST(MonitorsJvmTest, APoolsWaitsStayWaitsWhenTheirThreadsAreMerged) {
  struct Case {
    const char* name;
    const char* options;
    bool merges;
  };
  const Case cases[] = {
      {"default limit", "monitors", true},
      {"high limit", "monitors,deadthreadlimit=400", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string scratch = makeScratch();
    std::string file = scratch + "/pool.snp";
    std::string mid = scratch + "/mid.snp";
    JvmRun run;
    run.agentOptions = c.options;
    run.scratch = scratch;
    run.mainClass = "LockService";
    run.arguments = {"pool", file, mid};
    JvmResult result = runJvm(run);
    ASSERT_FALSE(result.timedOut) << result.out << result.log;
    ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
    EXPECT_EQ(result.log.find("exception caught"), std::string::npos) << result.log;
    ASSERT_NE(result.out.find("mid: result: null\n"), std::string::npos) << result.out;
    ASSERT_NE(result.out.find("\nresult: null\n"), std::string::npos) << result.out;
    Own own = parseOwn(result.out);
    SCOPED_TRACE(result.out);
    const std::string pool = "LockService$Slots";
    ASSERT_GT(own.waited[pool].count, 0) << "no request waited for a slot";
    ASSERT_EQ(own.threadWaited.size(), 160u);

    SnapshotTables t = SnapshotFile::read(file).tables(1);
    ClassRows rows = classRows(t, pool);
    if (c.merges) {
      EXPECT_GT(rows.mergedWaited.count, 0) << "merged waits";
    } else {
      EXPECT_EQ(rows.mergedWaited.count + rows.mergedBlocked.count, 0);
    }
    expectSame("blocked on", {{pool, own.blocked[pool]}}, {{pool, rows.blocked}}, true);
    expectSame("waited on", {{pool, own.waited[pool]}}, {{pool, rows.waited}}, true);

    // Captured while the requests ran: part of the end's figures, no more.
    SnapshotTables during = SnapshotFile::read(mid).tables(1);
    ClassRows early = classRows(during, pool);
    EXPECT_LE(early.blocked.count, own.blocked[pool].count);
    EXPECT_LE(early.waited.count, own.waited[pool].count);
  }
}

// The snapshots in the directory, by name (the periodic ones, then the exit's).
std::vector<std::string> snapshotsIn(const std::string& directory) {
  std::vector<std::string> files;
  if (DIR* dir = opendir(directory.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".snp") == 0) files.push_back(directory + "/" + name);
    }
    closedir(dir);
  }
  std::sort(files.begin(), files.end());
  return files;
}

struct ServerCase {
  const char* name;
  const char* options;
  std::vector<std::string> jvmArguments;
};

void PrintTo(const ServerCase& c, std::ostream* out) { *out << c.name; }

class ServerTest : public testing::TestWithParam<ServerCase> {};

// A thread-per-request server: request threads block each other on a
// cache's lock and wait for a pool's slots, far more of them than
// deadthreadlimit; readers blocked by a refresh that then ends wait on for
// their backends while the refresh is merged and thread GC runs, their
// blocks not played yet. In every snapshot, periodic and at the exit,
// under both samplers and with monitors alone, every TRN that a monitor
// row (thread or owner) or an exception row names has its thread row; the
// program's output is its own.
TEST_P(ServerTest, EveryOwnerOfARequestsBlocksHasItsThreadRow) {
  const ServerCase& c = GetParam();
  std::string scratch = makeScratch();
  std::string snapshots = scratch + "/snapshots";
  JvmRun run;
  run.scratch = scratch;
  run.mainClass = "Requests";
  run.agentOptions =
      std::string(c.options) + ",deadthreadlimit=2,periodicperf=1,onexit=snapshot,dir=" + snapshots;
  run.jvmArguments = c.jvmArguments;
  run.arguments = {snapshots, "2", "600"};
  JvmResult result = runJvm(run);
  ASSERT_FALSE(result.timedOut) << result.out << result.log;
  ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
  EXPECT_EQ(result.log.find("exception caught"), std::string::npos) << result.log;
  std::smatch figures;
  std::regex lines("^served ([0-9]+) rejected ([0-9]+) of ([0-9]+)\nwaves ok\n$");
  ASSERT_TRUE(std::regex_search(result.out, figures, lines)) << result.out;
  int64_t requests = std::stoll(figures[3].str());
  EXPECT_EQ(std::stoll(figures[1].str()), requests);
  EXPECT_EQ(std::stoll(figures[2].str()), (requests + 9) / 10);
  EXPECT_NE(result.log.find("TRN: gc #"), std::string::npos) << "no thread GC ran";

  std::vector<std::string> files = snapshotsIn(snapshots);
  ASSERT_GE(files.size(), 3u) << "two periodic snapshots and the exit's";
  int64_t blocks = 0, mergedBlocks = 0;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    SnapshotTables t = SnapshotFile::read(file).allTables();
    std::map<int64_t, std::string> rows;
    for (auto& [index, row] : t[THREAD]) {
      if (row.stamp > 0) rows[row.fields[3]] = text(t, row.fields[0]);
    }
    int dangling = 0;
    std::ostringstream named;
    for (auto& [index, row] : t[MONITOR]) {
      if (row.stamp <= 0) continue;
      for (int field : {0, 2}) {
        if (row.fields[field] != 0 && rows.count(row.fields[field]) == 0) {
          dangling++;
          if (dangling <= 5) named << " monitor row " << index << " names TRN " << row.fields[field];
        }
      }
      if (file != files.back() || row.fields[2] == row.fields[0]) continue;
      blocks += row.fields[5];
      if (rows[row.fields[0]] == "<Oldest finished threads>") mergedBlocks += row.fields[5];
    }
    for (auto& [index, row] : t[EXCEPTION]) {
      if (row.stamp > 0 && rows.count(row.fields[0]) == 0) {
        dangling++;
        named << " exception row " << index << " names TRN " << row.fields[0];
      }
    }
    EXPECT_EQ(dangling, 0) << named.str();
  }
  EXPECT_GT(mergedBlocks, 0) << blocks << " blocks, none of merged threads";
}

const ServerCase SERVER_CASES[] = {
    {"Sampling", "sampling,monitors", {}},
    {"AsyncSampling", "async_sampling_cpu,monitors", {"-XX:+UnlockDiagnosticVMOptions", "-XX:-DebugNonSafepoints"}},
    {"MonitorsAlone", "monitors", {}},
};

INSTANTIATE_TEST_SUITE_P(MonitorsJvmTest, ServerTest, testing::ValuesIn(SERVER_CASES),
                         [](const testing::TestParamInfo<ServerCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kpxtest
