// The CPU time of threads that end, read back from exit snapshots against
// the threads' own ThreadMXBean figures: a main that returns (its OS thread
// goes on as "DestroyJavaVM"), at start-up and after an attach, under both
// samplers; bursts of short threads whose rows are merged and collected;
// the JVM's first threads at start-up; and threads that end in the odd ways
// (System.exit from a worker, daemons left running, a native thread that
// attaches and detaches, ends during captures, an attach after main); the
// group each ended thread's row names; and that every thread id of every
// table names a thread row while thousands of threads end.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/memory/tests/SnapshotReader.h"
#include "agent/startup/tests/jvm/JvmHarness.h"

namespace kpxtest {
namespace {

const int STRING = 0, THREAD = 1, METHOD = 2, THREAD_FRAME = 3, MONITOR = 4, CPU_PROFILING = 5, FRAME = 7,
          ALLOC_INFO = 10, EXCEPTION = 14, EVENT = 15;
const char* const UNSAMPLED = "<Thread ended before its first sample>";
const int64_t MS = 1000000;

std::string text(SnapshotTables& t, int64_t id) {
  auto found = t[STRING].find(static_cast<int>(id));
  return found == t[STRING].end() ? "" : found->second.text;
}

std::string methodName(SnapshotTables& t, int frame) {
  auto m = t[METHOD].find(methodOfCodePoint(t, static_cast<int>(t[FRAME][frame].fields[1])));
  return m == t[METHOD].end() || m->second.stamp <= 0 ? "?" : text(t, m->second.fields[0]);
}

// The CPU time of the call tree's top nodes by the thread row they name
// (through the row's TFI index), what no live row names, and the pseudo
// frame of threads that no sample met.
struct CpuByThread {
  std::map<std::string, int64_t> byThread;
  // Every live thread row's name.
  std::set<std::string> rows;
  int64_t unsampledNs = 0;
  int orphanNodes = 0;
  int64_t orphanNs = 0;
  // Time below frames of the method, on any thread.
  std::map<std::string, int64_t> byMethod;
};

CpuByThread cpuByThread(SnapshotTables& t) {
  CpuByThread result;
  std::map<int64_t, std::string> names;
  for (auto& [index, row] : t[THREAD]) {
    if (row.stamp <= 0) continue;
    result.rows.insert(text(t, row.fields[0]));
    if (row.fields[2] != 0) names[row.fields[2]] = text(t, row.fields[0]);
  }
  for (auto& [index, row] : t[CPU_PROFILING]) {
    auto pair = t[THREAD_FRAME].find(index);
    if (row.stamp <= 0 || pair == t[THREAD_FRAME].end() || pair->second.stamp <= 0) continue;
    int frame = static_cast<int>(pair->second.fields[1]);
    std::string method = methodName(t, frame);
    result.byMethod[method] += row.fields[0];
    if (t[FRAME][frame].fields[0] != 0) continue;
    auto name = names.find(pair->second.fields[0]);
    if (name == names.end()) {
      result.orphanNodes++;
      result.orphanNs += row.fields[0];
      continue;
    }
    result.byThread[name->second] += row.fields[0];
    if (method == UNSAMPLED) result.unsampledNs += row.fields[0];
  }
  return result;
}

// The slot of an event table's "thread" column in its rows (longs and
// object ids take two), -1 when it has none.
int threadSlot(const std::string& description) {
  std::istringstream lines(description);
  std::string name, count, column, type;
  std::getline(lines, name);
  std::getline(lines, count);
  int slot = 0;
  while (std::getline(lines, column) && std::getline(lines, type)) {
    if (column == "thread") return slot;
    slot += type == "1" || type == "5" ? 2 : 1;
  }
  return -1;
}

// Every thread id of the snapshot's tables that names no live thread row:
// the CPU tree's and the allocations' (a TFI index, through their
// thread_frame rows), the monitor rows' thread and owner, the exception
// rows' thread and the event rows' "thread" column (TRNs). Also how many
// ids of each table were checked.
struct ThreadIds {
  std::string withoutRow;
  std::map<std::string, int> checked;
};

ThreadIds checkThreadIds(const SnapshotFile& file) {
  SnapshotTables t = file.tables(1);
  ThreadIds ids;
  std::set<int64_t> tfis, trns;
  for (auto& [index, row] : t[THREAD]) {
    if (row.stamp <= 0) continue;
    if (row.fields[2] != 0) tfis.insert(row.fields[2]);
    trns.insert(row.fields[3]);
  }
  auto check = [&](const char* table, int index, int64_t id, const std::set<int64_t>& rows) {
    ids.checked[table]++;
    if (id != 0 && rows.count(id) == 0 && ids.withoutRow.size() < 2000) {
      ids.withoutRow += std::string(table) + " row " + std::to_string(index) + " names " + std::to_string(id) + "\n";
    }
  };
  for (int table : {CPU_PROFILING, ALLOC_INFO}) {
    for (auto& [index, row] : t[table]) {
      auto pair = t[THREAD_FRAME].find(index);
      if (row.stamp <= 0 || pair == t[THREAD_FRAME].end() || pair->second.stamp <= 0) continue;
      check(table == CPU_PROFILING ? "cpu" : "allocation", index, pair->second.fields[0], tfis);
    }
  }
  for (auto& [index, row] : t[MONITOR]) {
    if (row.stamp <= 0) continue;
    check("monitor", index, row.fields[0], trns);
    check("monitor owner", index, row.fields[2], trns);
  }
  for (auto& [index, row] : t[EXCEPTION]) {
    if (row.stamp > 0) check("exception", index, row.fields[0], trns);
  }
  for (auto& [index, row] : t[EVENT]) {
    // Fields: table, event id, slot count, then the slots.
    auto description = file.eventTables.find(static_cast<int>(row.fields[0]));
    if (row.stamp <= 0 || description == file.eventTables.end()) continue;
    int slot = threadSlot(description->second);
    if (slot >= 0 && 3 + slot < static_cast<int>(row.fields.size())) check("event", index, row.fields[3 + slot], trns);
  }
  return ids;
}

// The one snapshot the exit wrote into the directory. Its tables (the
// first table record) are written at one moment, before any heap.
SnapshotFile exitSnapshot(const std::string& directory) {
  std::vector<std::string> files;
  if (DIR* dir = opendir(directory.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".snp") == 0) files.push_back(directory + "/" + name);
    }
    closedir(dir);
  }
  if (files.size() != 1) throw std::runtime_error(std::to_string(files.size()) + " snapshots in " + directory);
  return SnapshotFile::read(files[0]);
}

// The JVM's own threads and the agent's, whose time no program measures.
bool isJvmThread(const std::string& name) {
  for (const char* own : {"Reference Handler", "Finalizer", "Signal Dispatcher", "Common-Cleaner",
                          "Notification Thread", "Attach Listener", "Service Thread"}) {
    if (name == own) return true;
  }
  return name.rfind("KPX", 0) == 0;
}

// "cpu <thread> <ns>" lines by thread.
std::map<std::string, int64_t> ownCpu(const std::string& out) {
  std::map<std::string, int64_t> own;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string word, name;
    int64_t ns = 0;
    if (words >> word >> name >> ns && word == "cpu") own[name] = ns;
  }
  return own;
}

// The JVM flags the README gives for asynchronous sampling.
std::vector<std::string> jvmFlags(const std::string& mode) {
  if (mode.rfind("async", 0) != 0) return {};
  return {"-XX:+UnlockDiagnosticVMOptions", "-XX:-DebugNonSafepoints"};
}

struct EndingRun {
  JvmResult result;
  std::string log;
  SnapshotFile file;
  SnapshotTables tables;
};

// Runs Ending with the agent from the start, or attached once "ready" is
// out (then one "go" line), to its exit snapshot.
EndingRun runEnding(const std::string& mode, bool attach, const std::vector<std::string>& arguments,
                    const std::vector<std::string>& moreJvmFlags = {}) {
  EndingRun r;
  std::string scratch = makeScratch();
  std::string options = mode + ",onexit=snapshot,dir=" + scratch + "/snapshots";
  JvmRun run;
  run.scratch = scratch;
  run.mainClass = "Ending";
  run.withAgent = !attach;
  run.agentOptions = options;
  run.jvmArguments = jvmFlags(mode);
  run.jvmArguments.insert(run.jvmArguments.end(), moreJvmFlags.begin(), moreJvmFlags.end());
  run.arguments = arguments;
  JvmProcess process(run);
  if (attach) {
    EXPECT_TRUE(process.waitForOutput("ready", 30));
    std::string output = attachAgent(process, privateAgentOptions(scratch, options));
    EXPECT_NE(output.find("return code: 0"), std::string::npos) << output;
    process.writeLine("go");
  }
  r.result = process.finish();
  r.log = readLogs(scratch + "/log");
  EXPECT_FALSE(r.result.timedOut);
  EXPECT_EQ(r.log.find("exception caught"), std::string::npos) << r.log;
  try {
    r.file = exitSnapshot(scratch + "/snapshots");
    r.tables = r.file.tables(1);
  } catch (const std::runtime_error& e) {
    // Whether the program ended on its own, and how far its exit came.
    size_t tail = r.log.size() > 2000 ? r.log.size() - 2000 : 0;
    throw std::runtime_error(std::string(e.what()) + "; exit code " + std::to_string(r.result.exitCode) +
                             (r.result.timedOut ? ", killed at the time limit" : "") + "; the log ends:\n" +
                             r.log.substr(tail) + "\nstandard error:\n" + r.result.err);
  }
  return r;
}

// The figures of a run, for a failure's message; of many threads only the
// sums.
std::string describe(const CpuByThread& cpu, const std::map<std::string, int64_t>& own) {
  std::ostringstream text;
  bool many = own.size() > 20;
  int64_t ownSum = 0, creditedSum = 0;
  for (const auto& [name, ns] : cpu.byThread) {
    creditedSum += ns;
    if (!many || own.count(name) == 0) text << "  credited " << name << " " << ns / MS << " ms\n";
  }
  for (const auto& [name, ns] : own) {
    ownSum += ns;
    if (!many) text << "  own " << name << " " << ns / MS << " ms\n";
  }
  text << "  credited in all " << creditedSum / MS << " ms, own in all " << ownSum / MS << " ms, unsampled "
       << cpu.unsampledNs / MS << " ms, " << cpu.orphanNodes << " nodes on no row (" << cpu.orphanNs / MS << " ms)\n";
  return text.str();
}

// What the program's threads were credited (no JVM thread, nodes on no row
// included) against what they measured: all of it, as each thread counts
// from before its first reading and up to its end, and at most that plus
// the start's work before main read its clock (class loading, the
// management beans).
void expectCreditedOnce(const CpuByThread& cpu, const std::map<std::string, int64_t>& own, int64_t startWorkNs) {
  int64_t credited = cpu.orphanNs;
  for (const auto& [name, ns] : cpu.byThread) {
    if (!isJvmThread(name)) credited += ns;
  }
  int64_t used = 0;
  for (const auto& [name, ns] : own) used += ns;
  std::string detail = describe(cpu, own);
  EXPECT_GE(credited, used) << detail;
  EXPECT_LE(credited, 1.03 * used + startWorkNs) << detail;
  EXPECT_EQ(cpu.orphanNodes, 0) << detail;
}

// Threads that no sample met add next to nothing: the programs' threads run
// long enough to meet samples. "DestroyJavaVM" has only the JVM's exit work
// (more on a loaded machine), not main's time, which is most of what the
// program measured. (On a loaded machine the start's work on main may meet
// no sample either.)
void expectLittleUnsampled(const CpuByThread& cpu, const std::map<std::string, int64_t>& own) {
  int64_t used = 0;
  for (const auto& [name, ns] : own) used += ns;
  EXPECT_LE(cpu.unsampledNs, 10 * MS + used / 20) << describe(cpu, own);
  EXPECT_LE(cpu.byThread.count("DestroyJavaVM") == 0 ? 0 : cpu.byThread.at("DestroyJavaVM"), 10 * MS + used / 20)
      << describe(cpu, own);
}

// A thread's credit against its own figure: at least what it measured (a
// thread the JVM made counts from its OS thread's start, its set-up
// included; another from its start event, before it read its clock). Its
// way out after its last reading counts too: the JVM's exit work, which no
// program can measure, and which contention with other threads' starts and
// ends makes milliseconds now and then.
void expectThread(const CpuByThread& cpu, const std::map<std::string, int64_t>& own, const std::string& name) {
  auto credited = cpu.byThread.find(name);
  int64_t ns = own.at(name);
  ASSERT_NE(credited, cpu.byThread.end()) << name << "\n" << describe(cpu, own);
  EXPECT_GE(credited->second, ns) << name << "\n" << describe(cpu, own);
}

// The same for a native thread that used nativeNs of CPU time before it
// attached itself: none of that counts, which would show in full.
void expectAttachedThread(const CpuByThread& cpu, const std::map<std::string, int64_t>& own, const std::string& name,
                          int64_t nativeNs) {
  expectThread(cpu, own, name);
  auto credited = cpu.byThread.find(name);
  if (credited == cpu.byThread.end()) return;
  EXPECT_LT(credited->second, own.at(name) + nativeNs) << name << "\n" << describe(cpu, own);
}

// The start's work on main before it reads its clock, and at an attach
// what main does after the attach before it reads its clock.
const int64_t START_WORK_NS = 300 * MS;
const int64_t ATTACH_WORK_NS = 20 * MS;

struct MainCase {
  const char* mode;
  bool attach;
};

void PrintTo(const MainCase& c, std::ostream* out) { *out << c.mode << (c.attach ? " attached" : " at start-up"); }

class MainReturnsTest : public testing::TestWithParam<MainCase> {};

// main spins 2 s of CPU and returns; its OS thread goes on as
// "DestroyJavaVM", whose clock holds main's time and the JVM's start: the
// snapshot has main's time once.
TEST_P(MainReturnsTest, MainsTimeCountsOnce) {
  const MainCase& c = GetParam();
  EndingRun r = runEnding(c.mode, c.attach, {c.attach ? "waitspin" : "spin", "2000"});
  ASSERT_EQ(r.result.exitCode, 0) << r.result.err << r.log;
  std::map<std::string, int64_t> own = ownCpu(r.result.out);
  ASSERT_EQ(own.size(), 1u) << r.result.out;
  CpuByThread cpu = cpuByThread(r.tables);
  expectCreditedOnce(cpu, own, c.attach ? ATTACH_WORK_NS : START_WORK_NS);
  expectLittleUnsampled(cpu, own);
}

INSTANTIATE_TEST_SUITE_P(SamplersAndStarts, MainReturnsTest,
                         testing::Values(MainCase{"sampling", false}, MainCase{"sampling", true},
                                         MainCase{"async_sampling_cpu", false},
                                         MainCase{"async_sampling_cpu", true}),
                         [](const testing::TestParamInfo<MainCase>& info) {
                           return std::string(info.param.mode[0] == 's' ? "Sampling" : "AsyncSampling") +
                                  (info.param.attach ? "Attached" : "AtStartUp");
                         });

std::string samplerName(const testing::TestParamInfo<const char*>& info) {
  return info.param[0] == 's' ? "Sampling" : "AsyncSampling";
}

class ShortThreadsTest : public testing::TestWithParam<const char*> {};

// 2,000 short threads, a pool's and plain ones, a third blocking once, with
// the default deadthreadlimit: the rows of all but the newest ended threads
// are merged into "<Oldest finished threads>" and thread GC deletes them.
// Every thread's time is counted once, on its own row or on the merged
// one, and no node is left on a row that is gone.
TEST_P(ShortThreadsTest, EachThreadsTimeIsCountedOnceOnItsRowOrTheMergedOne) {
  EndingRun r = runEnding(GetParam(), false, {"burst", "2000", "8"});
  ASSERT_EQ(r.result.exitCode, 0) << r.result.err << r.log;
  std::map<std::string, int64_t> own = ownCpu(r.result.out);
  ASSERT_GE(own.size(), 2001u) << r.result.out;
  EXPECT_NE(r.log.find("TRN: gc #2 "), std::string::npos) << "thread GC ran";
  CpuByThread cpu = cpuByThread(r.tables);
  ASSERT_GT(cpu.byThread["<Oldest finished threads>"], 0) << describe(cpu, {});
  expectCreditedOnce(cpu, own, START_WORK_NS);
  int kept = 0;
  for (const auto& [name, ns] : own) {
    if (name == "main" || cpu.byThread.count(name) == 0) continue;
    kept++;
    expectThread(cpu, own, name);
  }
  EXPECT_GE(kept, 40) << "the newest ended threads keep their rows";
}

// The same burst with a dead-thread limit above it: every thread keeps its
// row, and each is credited the CPU time it read as its last act, its
// set-up before its start event included.
TEST_P(ShortThreadsTest, EachThreadIsCreditedItsWholeTimeOnItsRow) {
  EndingRun r = runEnding(std::string(GetParam()) + ",deadthreadlimit=2500", false, {"burst", "2000", "4"});
  ASSERT_EQ(r.result.exitCode, 0) << r.result.err << r.log;
  std::map<std::string, int64_t> own = ownCpu(r.result.out);
  ASSERT_GE(own.size(), 2001u) << r.result.out;
  CpuByThread cpu = cpuByThread(r.tables);
  EXPECT_EQ(cpu.byThread.count("<Oldest finished threads>"), 0u) << describe(cpu, {});
  expectCreditedOnce(cpu, own, START_WORK_NS);
  for (const auto& [name, ns] : own) {
    if (name != "main") expectThread(cpu, own, name);
  }
}

INSTANTIATE_TEST_SUITE_P(Samplers, ShortThreadsTest, testing::Values("sampling", "async_sampling_cpu"), samplerName);

struct ChurnCase {
  const char* name;
  const char* options;
  int threads;
  // Processors' worth of threads started at a time.
  int atOnce;
  int maxMs;
};

void PrintTo(const ChurnCase& c, std::ostream* out) { *out << c.name; }

class ThreadIdsTest : public testing::TestWithParam<ChurnCase> {};

// Bursts of short threads, a third blocking once on a contended lock, a
// quarter catching a parse failure, some loading a class, all allocating,
// far more of them than deadthreadlimit: merges and thread GC run all
// along, and in the exit snapshot every thread id of every table (CPU
// tree, allocations, monitors, exceptions, events) names a thread row.
TEST_P(ThreadIdsTest, EveryThreadIdInEveryTableHasItsRow) {
  const ChurnCase& c = GetParam();
  EndingRun r = runEnding(std::string(c.options) + ",monitors,alloceach=20", false,
                          {"burst", std::to_string(c.threads), std::to_string(c.atOnce), std::to_string(c.maxMs)});
  ASSERT_EQ(r.result.exitCode, 0) << r.result.err << r.log;
  ASSERT_GE(ownCpu(r.result.out).size(), static_cast<size_t>(c.threads)) << r.result.out;
  EXPECT_NE(r.log.find("TRN: gc #2 "), std::string::npos) << "thread GC ran";
  ThreadIds ids = checkThreadIds(r.file);
  EXPECT_EQ(ids.withoutRow, "");
  for (const char* table : {"cpu", "allocation", "monitor", "exception", "event"}) {
    EXPECT_GT(ids.checked[table], 0) << table;
  }
}

INSTANTIATE_TEST_SUITE_P(
    SamplersAndLimits, ThreadIdsTest,
    testing::Values(ChurnCase{"Sampling", "sampling", 2000, 1, 8},
                    ChurnCase{"AsyncSampling", "async_sampling_cpu", 2000, 1, 8},
                    ChurnCase{"SamplingTwoKept", "sampling,deadthreadlimit=2", 2000, 1, 8},
                    ChurnCase{"AsyncSamplingTwoKept", "async_sampling_cpu,deadthreadlimit=2", 2000, 1, 8},
                    ChurnCase{"FiveThousandTwoKept", "sampling,deadthreadlimit=2", 5000, 8, 0}),
    [](const testing::TestParamInfo<ChurnCase>& info) { return std::string(info.param.name); });

class FirstThreadsTest : public testing::TestWithParam<const char*> {};

// At a start-up the JVM starts Reference Handler, Finalizer and Signal
// Dispatcher before the agent's thread events: each has its row, and the
// Finalizer the time of the finalize() methods it runs.
TEST_P(FirstThreadsTest, TheJvmsFirstThreadsHaveTheirRowsAndTime) {
  EndingRun r = runEnding(GetParam(), false, {"finalizers", "500"});
  ASSERT_EQ(r.result.exitCode, 0) << r.result.err << r.log;
  std::map<std::string, int64_t> own = ownCpu(r.result.out);
  ASSERT_EQ(own.size(), 2u) << r.result.out;
  CpuByThread cpu = cpuByThread(r.tables);
  for (const char* name : {"Reference Handler", "Finalizer", "Signal Dispatcher", "main"}) {
    EXPECT_EQ(cpu.rows.count(name), 1u) << name;
  }
  // Under either sampler: what the Finalizer used after its last sample,
  // before it went idle, counts at the snapshot.
  expectThread(cpu, own, "Finalizer");
  // The rest is the Finalizer's own queue handling.
  EXPECT_GE(cpu.byMethod["finalize"], 0.8 * own["Finalizer"]) << describe(cpu, own);
}

INSTANTIATE_TEST_SUITE_P(Samplers, FirstThreadsTest, testing::Values("sampling", "async_sampling_cpu"), samplerName);

// Threads that end the odd ways. The program's output is its own, and each
// thread's time counts once: after main returned, after an attach, past a
// System.exit, across captures; a native thread's time before it attached
// and the daemons' running on at the exit change nothing of that.
struct OddEnd {
  const char* name;
  const char* mode;
  bool attach;
  std::vector<std::string> arguments;
  int exitCode;
  // How many threads report their time; 0: a number the processors give,
  // which holds those checked one by one.
  size_t reports;
  // Threads checked one by one.
  std::vector<std::string> threads;
  // Threads that report nothing run on beside those measured: daemons up
  // to the exit, or threads that start across an attach.
  bool othersRunOn;
};

void PrintTo(const OddEnd& c, std::ostream* out) { *out << c.name; }

// Lines that are not the program's own: none.
std::string strayLines(const std::string& out) {
  std::istringstream lines(out);
  std::string line, stray;
  while (std::getline(lines, line)) {
    if (line != "ready" && line.rfind("captures ", 0) != 0 && line.rfind("cpu ", 0) != 0) stray += line + "\n";
  }
  return stray;
}

class OddEndTest : public testing::TestWithParam<OddEnd> {};

TEST_P(OddEndTest, EachThreadsTimeCountsOnce) {
  const OddEnd& c = GetParam();
  std::vector<std::string> arguments = c.arguments;
  std::string captures;
  if (arguments[0] == "captures") {
    captures = makeScratch() + "/capture-";
    arguments.insert(arguments.begin() + 1, captures);
  }
  EndingRun r = runEnding(c.mode, c.attach, arguments,
                          {std::string("-Dending.native=") + KPX_ENDING_NATIVE_LIBRARY});
  ASSERT_EQ(r.result.exitCode, c.exitCode) << r.result.err << r.log;
  EXPECT_EQ(strayLines(r.result.out), "");
  if (c.attach) {
    EXPECT_EQ(r.result.out.rfind("ready\n", 0), 0u) << r.result.out;
  }
  std::map<std::string, int64_t> own = ownCpu(r.result.out);
  if (c.reports > 0) {
    EXPECT_EQ(own.size(), c.reports) << r.result.out;
  } else {
    for (const std::string& name : c.threads) EXPECT_EQ(own.count(name), 1u) << name << "\n" << r.result.out;
  }
  CpuByThread cpu = cpuByThread(r.tables);
  // Native threads spin natively as long as in Java (the last argument).
  int64_t nativeNs = std::stoll(c.arguments.back()) * MS;
  for (const std::string& name : c.threads) {
    if (name.find("attached") != std::string::npos) {
      expectAttachedThread(cpu, own, name, nativeNs);
    } else {
      expectThread(cpu, own, name);
    }
  }
  if (c.othersRunOn) {
    for (const auto& [name, ns] : own) EXPECT_GE(cpu.byThread[name], ns) << name << "\n" << describe(cpu, own);
    EXPECT_EQ(cpu.orphanNodes, 0);
  } else {
    expectCreditedOnce(cpu, own, c.attach ? ATTACH_WORK_NS : START_WORK_NS);
  }
  // The churn's threads are short: many end before a sample meets them.
  if (arguments[0] == "attachchurn") return;
  if (captures.empty()) {
    expectLittleUnsampled(cpu, own);
    return;
  }
  size_t at = r.result.out.find("captures ");
  ASSERT_NE(at, std::string::npos) << r.result.out;
  int count = std::stoi(r.result.out.substr(at + 9));
  EXPECT_GE(count, 1);
  for (int i = 0; i < count; i++) {
    SnapshotTables t = SnapshotFile::read(captures + std::to_string(i)).allTables();
    EXPECT_EQ(cpuByThread(t).orphanNodes, 0) << i;
  }
}

const OddEnd ODD_ENDS[] = {
    {"ExitFromAWorker", "sampling", false, {"exit", "1000"}, 3, 1, {"worker"}, false},
    {"ExitFromAWorkerAsync", "async_sampling_cpu", false, {"exit", "1000"}, 3, 1, {"worker"}, false},
    {"DaemonsRunOn", "sampling", false, {"daemons", "1000"}, 0, 3, {"main"}, true},
    {"DaemonsRunOnAsync", "async_sampling_cpu", false, {"daemons", "1000"}, 0, 3, {"main"}, true},
    {"NativeThreadAttachesAndDetaches", "sampling", false, {"native", "1000"}, 0, 2, {"native-attached"}, false},
    {"NativeThreadAttachesAndDetachesAsync", "async_sampling_cpu", false, {"native", "1000"}, 0, 2,
     {"native-attached"}, false},
    {"AttachAfterMainReturned", "sampling", true, {"afterreturn", "1000"}, 0, 1, {"worker"}, false},
    {"AttachAfterMainReturnedAsync", "async_sampling_cpu", true, {"afterreturn", "1000"}, 0, 1, {"worker"}, false},
    // The agent attaches while threads start and native threads attach
    // themselves; those that start after it count from their OS threads'
    // start when the JVM made them, from their attach otherwise (each on its
    // own row).
    {"AttachDuringThreadChurn", "sampling,deadthreadlimit=10000", true, {"attachchurn", "50"}, 0, 0,
     {"made-0-1", "attached-0-0", "made-9-1", "attached-9-0"}, true},
    {"AttachDuringThreadChurnAsync", "async_sampling_cpu,deadthreadlimit=10000", true, {"attachchurn", "50"}, 0, 0,
     {"made-0-1", "attached-0-0", "made-9-1", "attached-9-0"}, true},
    {"ThreadsEndDuringCaptures", "sampling", false, {"captures", "0"}, 0, 205, {}, false},
    {"ThreadsEndDuringCapturesAsync", "async_sampling_cpu", false, {"captures", "0"}, 0, 205, {}, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, OddEndTest, testing::ValuesIn(ODD_ENDS),
                         [](const testing::TestParamInfo<OddEnd>& info) { return info.param.name; });

// "group <thread> <group>" lines by thread.
std::map<std::string, std::string> ownGroups(const std::string& out) {
  std::map<std::string, std::string> own;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string word, name, group;
    if (words >> word >> name >> group && word == "group") own[name] = group;
  }
  return own;
}

class GroupsTest : public testing::TestWithParam<bool> {};

// Every thread ends before the exit snapshot, each thread row names the
// group the thread saw itself in: short threads of groups that the JDK
// destroyed as their last thread ended, more of them than deadthreadlimit
// (the older ones merged), a request pool's threads that end when idle,
// and main, whose group is gone once it has returned. After an attach,
// main is one of the threads found alive.
TEST_P(GroupsTest, EveryThreadRowNamesItsGroup) {
  bool attach = GetParam();
  std::string scratch = makeScratch();
  std::string options = "onexit=snapshot,dir=" + scratch + "/snapshots";
  JvmRun run;
  run.scratch = scratch;
  run.mainClass = "Groups";
  run.withAgent = !attach;
  run.agentOptions = options;
  if (attach) run.arguments = {"wait"};
  JvmProcess process(run);
  if (attach) {
    ASSERT_TRUE(process.waitForOutput("ready", 30));
    std::string output = attachAgent(process, privateAgentOptions(scratch, options));
    EXPECT_NE(output.find("return code: 0"), std::string::npos) << output;
    process.writeLine("go");
  }
  JvmResult result = process.finish();
  std::string log = readLogs(scratch + "/log");
  ASSERT_EQ(result.exitCode, 0) << result.err << log;
  EXPECT_EQ(log.find("exception caught"), std::string::npos) << log;
  EXPECT_NE(result.out.find("destroyed batch\n"), std::string::npos) << result.out;
  std::map<std::string, std::string> own = ownGroups(result.out);
  EXPECT_EQ(own["main"], "main") << result.out;
  SnapshotTables t = exitSnapshot(scratch + "/snapshots").tables(1);
  std::map<std::string, std::string> rows;
  int merged = 0;
  for (auto& [index, row] : t[THREAD]) {
    if (row.stamp <= 0) continue;
    std::string name = text(t, row.fields[0]);
    rows[name] = text(t, row.fields[1]);
    if (own.count(name) != 0 && row.fields[2] == 0) merged++;
  }
  EXPECT_GT(merged, 0) << "the older ended threads are merged";
  std::string wrong;
  for (const auto& [name, group] : own) {
    auto found = rows.find(name);
    if (found == rows.end() || found->second != group) {
      wrong += name + " in " + group + ": " + (found == rows.end() ? "no row" : "row says \"" + found->second + "\"") +
               "\n";
    }
  }
  EXPECT_EQ(wrong, "");
}

INSTANTIATE_TEST_SUITE_P(Starts, GroupsTest, testing::Bool(), [](const testing::TestParamInfo<bool>& info) {
  return std::string(info.param ? "Attached" : "AtStartUp");
});

}  // namespace
}  // namespace kpxtest
