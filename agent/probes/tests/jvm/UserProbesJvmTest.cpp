// Probes a user writes, kept in a directory of their own and named by
// probe_on= alone: the rows they record reach the exit snapshot, and a bad
// probe (callbacks that do not fit, faults of its own code, a class path
// that cannot be searched) costs one log line while the program and the
// other probes run on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "agent/probes/tests/jvm/EventRows.h"
#include "agent/startup/tests/jvm/JvmHarness.h"

namespace kpxtest {
namespace {

using testing::HasSubstr;
using testing::Not;

const int PUTS = 4000;

struct StoreRun {
  JvmResult result;
  // Key -> {length, start, end, ms} of the "Store puts" rows.
  std::map<std::string, std::vector<int64_t> > rows;
  int duplicateKeys = 0;
};

// The program under the agent with the store probe plus `options`; the
// probe's rows read from the exit snapshot.
StoreRun runStore(const std::string& options) {
  JvmRun run = snapshotRun("app.Store", {std::to_string(PUTS)},
                           std::string("probeclasspath=") + KPX_USER_PROBES + ",probe_on=probes.StorePutProbe," +
                               (options.empty() ? "" : options + ",") + "sampling");
  StoreRun store;
  store.result = runJvm(run);
  EventRows rows = readEventRows(snapshotsOf(run.scratch), "Store puts");
  if (!rows.fault.empty()) {
    ADD_FAILURE() << rows.fault << "\n" << store.result.err << store.result.log;
    return store;
  }
  for (const EventRow& row : rows.rows) {
    // Slots: uptime_ns (2), uptime_ns.end (2), key, length, ms (2).
    std::string key = rows.text(row, 4);
    if (store.rows.count(key) != 0) store.duplicateKeys++;
    store.rows[key] = {row.at(5), EventRows::longAt(row, 0), EventRows::longAt(row, 2), EventRows::longAt(row, 6)};
  }
  return store;
}

std::string expectedOutput() {
  long bytes = 0;
  for (int i = 0; i < PUTS; i++) bytes += i % 50;
  return "stored " + std::to_string(PUTS) + " keys, " + std::to_string(bytes) + " bytes\n";
}

// Every put has its row, with its own key and length, closed after it began.
void expectEveryPutRecorded(const StoreRun& store) {
  EXPECT_EQ(store.duplicateKeys, 0);
  ASSERT_EQ(store.rows.size(), static_cast<size_t>(PUTS)) << store.result.log;
  for (int i = 0; i < PUTS; i++) {
    auto row = store.rows.find("k" + std::to_string(i));
    ASSERT_NE(row, store.rows.end()) << i;
    EXPECT_EQ(row->second[0], i % 50) << i;
    EXPECT_GE(row->second[2], row->second[1]) << i;
    EXPECT_GE(row->second[3], 0) << i;
  }
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) count++;
  return count;
}

TEST(UserProbesJvmTest, AProbeNamedByProbeOnAloneRecordsEveryCall) {
  StoreRun store = runStore("");
  ASSERT_EQ(store.result.exitCode, 0) << store.result.err << store.result.log;
  EXPECT_EQ(store.result.out, expectedOutput());
  expectEveryPutRecorded(store);
  const std::string& log = store.result.log;
  EXPECT_THAT(log, Not(HasSubstr("class not found")));
  EXPECT_THAT(log, Not(HasSubstr("Error:")));
  EXPECT_EQ(occurrences(log, "Built-in probes not part of this agent, left out: .AsyncChannels, "), 1u) << log;
  EXPECT_THAT(log, HasSubstr("Successfully registered probes: 1\n  Registered: probes.StorePutProbe\n"));
  EXPECT_THAT(store.result.err, Not(HasSubstr("refused")));
}

// Each bad probe next to the store probe: its one line, the program's output
// and status as without it, and the store probe's rows all there.
struct BadProbe {
  const char* name;
  std::string options;
  std::string line;
  // A probe refused once its classes can be looked up: never listed as
  // registered.
  std::string refused = "";
};

void expectOneLineEach(const std::vector<BadProbe>& cases) {
  for (const BadProbe& c : cases) {
    SCOPED_TRACE(c.name);
    StoreRun store = runStore(c.options);
    ASSERT_EQ(store.result.exitCode, 0) << store.result.err << store.result.log;
    EXPECT_EQ(store.result.out, expectedOutput());
    EXPECT_EQ(store.result.err.find("Exception"), std::string::npos) << store.result.err;
    EXPECT_EQ(occurrences(store.result.log, c.line), 1u) << store.result.log;
    EXPECT_THAT(store.result.log, HasSubstr("Registered: probes.StorePutProbe"));
    if (!c.refused.empty()) {
      EXPECT_THAT(store.result.log, Not(HasSubstr("Registered: " + c.refused + "\n")));
    }
    EXPECT_THAT(store.result.log, Not(HasSubstr("Error: probe class com.tessaro")));
    expectEveryPutRecorded(store);
  }
}

TEST(UserProbesJvmTest, ProbesWhoseCallbacksDoNotFitTheirPatternAreRefused) {
  std::string notAJar = makeScratch() + "/probes.jar";
  std::ofstream(notAJar) << "not a zip archive\n";
  // The probe for every loader, packed with a copy of the class it probes.
  std::string bootPath = makeScratch() + "/boot-probes";
  std::filesystem::create_directories(bootPath + "/probes");
  std::filesystem::create_directories(bootPath + "/app");
  std::filesystem::copy_file(std::string(KPX_USER_PROBES) + "/probes/StorePutProbe.class",
                             bootPath + "/probes/StorePutProbe.class");
  std::filesystem::copy_file(std::string(KPX_TEST_CLASSES) + "/app/Store.class", bootPath + "/app/Store.class");
  std::string probeOnly = makeScratch() + "/boot-probe";
  std::filesystem::create_directories(probeOnly + "/probes");
  std::filesystem::copy_file(std::string(KPX_USER_PROBES) + "/probes/StorePutProbe.class",
                             probeOnly + "/probes/StorePutProbe.class");
  expectOneLineEach({
      {"parameter type", "probe_on=probes.WrongType",
       "Error: probe class probes.WrongType, method onEnter, parameter #1: type java.lang.Integer cannot take "
       "@Param(1) of method pattern app.Store:put(java.lang.String, byte[]), a java.lang.String; use that type or "
       "java.lang.Object\n"},
      {"parameter number", "probe_on=probes.Beyond",
       "Error: probe class probes.Beyond, method onEnter, parameter #1: @Param(5) names no parameter of method "
       "pattern app.Store:put(java.lang.String, byte[])\n"},
      {"missing class path element", "probeclasspath=/nonexistent/probes,probe_on=probes.Elsewhere",
       "Error: probe class probes.Elsewhere: class not found; probe class path element does not exist: "
       "/nonexistent/probes\n"},
      {"probe jar that is no jar", "probeclasspath=" + notAJar + ",probe_on=probes.Elsewhere",
       "Error: probe class probes.Elsewhere: class not found; probe class path element is neither a directory nor a "
       "JAR file: " +
           notAJar + "\n"},
      {"nested probe named again", "probe_on=probes.Twice,probe_on=probes.Twice$Inner",
       "Error: probe class probes/Twice$Inner: probe class with such name has already been registered\n"},
      {"pattern that matches nothing", "probe_on=probes.Nowhere", "  Registered: probes.Nowhere\n"},
      {"catch clause of an absent library", "probe_on=probes.CatchesOptional",
       "Error: probe class probes.CatchesOptional: class optional.LibraryException, named in a catch clause of "
       "onEnter, cannot be found by the probe's class loader, so the probe class cannot be loaded\n",
       "probes.CatchesOptional"},
      {"absent superclass", "probe_on=probes.MissingBase",
       "Error: probe class probes.MissingBase: class probes.GoneBase, named in its superclass, cannot be found by the "
       "probe's class loader, so the probe class cannot be loaded\n",
       "probes.MissingBase"},
      {"absent interface", "probe_on=probes.Listens",
       "Error: probe class probes.Listens: class optional.Listener, named in an interface it implements, cannot be "
       "found by the probe's class loader, so the probe class cannot be loaded\n",
       "probes.Listens"},
      {"absent type in a callback's signature", "probe_on=probes.TicketProbe",
       "Error: probe class probes.TicketProbe: class optional.Ticket, named in the signature of onEnter, cannot be "
       "found by the probe's class loader, so the probe class cannot be loaded\n",
       "probes.TicketProbe"},
      {"a class of the program's with the probe's name", "probe_on=probes.Shadowed",
       std::string("Error: probe class probes.Shadowed: the program has a class of that name (file:") +
           KPX_TEST_CLASSES +
           "/probes/Shadowed.class), which the system class loader finds first and would load in place of the "
           "probe\n",
       "probes.Shadowed"},
      {"a class of the program's on probebootclasspath=", "probebootclasspath=" + bootPath,
       "Warning: probebootclasspath= element " + bootPath +
           " holds classes the program has too, which the bootstrap loader now defines for the whole program: "
           "app.Store\n"},
      // The store probe on the boot path too, to reach the store there.
      {"the program's own class path as probebootclasspath=",
       std::string("probebootclasspath=") + KPX_TEST_CLASSES + ":" + probeOnly,
       std::string("Warning: probebootclasspath= element ") + KPX_TEST_CLASSES +
           " holds classes the program has too, which the bootstrap loader now defines for the whole program: "},
      {"two probes on one method", "probe_on=probes.Twice",
       "Probes probes.StorePutProbe, probes.Twice all apply to app.Store.put(java.lang.String, byte[]): the "
       "callbacks of each run around those of the ones before it\n"},
  });
}

// The probe's JAR is written over with a version whose callbacks differ
// while the program waits to start its work: the loader reads the new file,
// but the calls woven into the program expect the registered callbacks.
TEST(UserProbesJvmTest, AProbeJarReplacedWhileTheProgramRunsKeepsTheRegisteredProbe) {
  std::string scratch = makeScratch();
  std::string jar = scratch + "/probes.jar";
  std::filesystem::copy_file(std::string(KPX_USER_PROBES) + "-swapped-v1.jar", jar);
  JvmRun run;
  run.scratch = scratch;
  run.mainClass = "app.Store";
  run.arguments = {std::to_string(PUTS), "wait"};
  run.agentOptions = "probeclasspath=" + jar + ",probe_on=probes.Swapped";
  JvmProcess process(run);
  ASSERT_TRUE(process.waitForOutput("ready\n", 30));
  {
    // In place, as a copy over the file does it.
    std::ofstream out(jar, std::ios::binary | std::ios::trunc);
    out << readFileText(std::string(KPX_USER_PROBES) + "-swapped-v2.jar");
  }
  process.writeLine("go");
  JvmResult result = process.finish();
  ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
  EXPECT_EQ(result.out, "ready\n" + expectedOutput());
  EXPECT_EQ(occurrences(result.log, "Probe class probes.Swapped has changed on disk since it was registered; the "
                                    "registered class is loaded in its place\n"),
            1u)
      << result.log;
}

TEST(UserProbesJvmTest, AProbeWhoseOwnCodeFailsIsTurnedOffAndTheProgramRunsOn) {
  expectOneLineEach({
      {"callback throws", "probe_on=probes.Throwing",
       "Probe probes.Throwing failed in probes.Throwing.onEnter and is turned off: java.lang.IllegalStateException: "
       "no sevens: k"},
      {"static initialiser fails", "probe_on=probes.BadInit",
       "Probe probes.BadInit failed in probes.BadInit.<clinit> and is turned off: "
       "java.lang.UnsupportedOperationException: no map today\n"},
      {"exit callback standing in for the result", "probe_on=probes.ExitThrows",
       "Probe probes.ExitThrows failed in probes.ExitThrows.onExit and is turned off: "
       "java.lang.IllegalArgumentException: seven bytes\n"},
      {"return callback standing in for the result", "probe_on=probes.ReturnThrows",
       "Probe probes.ReturnThrows failed in probes.ReturnThrows.onReturn and is turned off: "
       "java.lang.IllegalStateException: empty value\n"},
      {"class it needs is missing", "probe_on=probes.NeedsMissing",
       "Probe probes.NeedsMissing failed in probes.NeedsMissing.onEnter and is turned off: "
       "java.lang.NoClassDefFoundError: probes/Gone\n"},
      {"return callback that reuses its value's parameter", "probe_on=probes.ReturnAssigns",
       "Probe probes.ReturnAssigns failed in probes.ReturnAssigns.onReturn and is turned off: "
       "java.lang.IllegalStateException: no value\n"},
      {"exit callback that reuses its parameters", "probe_on=probes.ExitAssigns",
       "Probe probes.ExitAssigns failed in probes.ExitAssigns.onExit and is turned off: "
       "java.lang.IllegalStateException: no value\n"},
  });
}

// Four pool threads run numbered jobs; the probe fails on job 300 and is
// turned off. The program notes how many numbers were taken when the line
// shows in the log: no job numbered above that, started after the line on
// whichever thread, has a row.
TEST(UserProbesJvmTest, AProbeTurnedOffRecordsNoCallStartedAfterItsLineOnAnyThread) {
  const std::string line = "Probe probes.JobProbe failed in probes.JobProbe.onEnter and is turned off: "
                           "java.lang.IllegalStateException: job 300\n";
  JvmRun run = snapshotRun("app.Jobs", {}, std::string("probeclasspath=") + KPX_USER_PROBES + ",probe_on=probes.JobProbe");
  run.arguments = {run.scratch + "/log", "probes.JobProbe", "100000"};
  JvmResult result = runJvm(run);
  ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
  std::smatch outcome;
  ASSERT_TRUE(std::regex_match(result.out, outcome, std::regex("jobs \\d+, noted (\\d+)\n"))) << result.out;
  long noted = std::stol(outcome[1]);
  EXPECT_EQ(occurrences(result.log, line), 1u) << result.log;

  EventRows rows = readEventRows(snapshotsOf(run.scratch), "Jobs");
  ASSERT_EQ(rows.fault, "") << result.log;
  // Slots: start (2), number (2).
  std::set<int64_t> numbers;
  int64_t last = 0;
  for (const EventRow& row : rows.rows) {
    int64_t number = EventRows::longAt(row, 2);
    numbers.insert(number);
    if (number > last) last = number;
  }
  EXPECT_EQ(numbers.size(), rows.rows.size());
  EXPECT_EQ(numbers.count(300), 0u);
  EXPECT_GE(numbers.size(), 1u);
  EXPECT_LE(last, noted) << "rows after the line: job " << last << ", noted " << noted;
}

// A program other than the store under the agent with `options` (none: the
// program alone).
JvmResult runProgram(const std::string& mainClass, const std::vector<std::string>& arguments,
                     const std::string& options, bool withAgent = true) {
  JvmRun run;
  run.mainClass = mainClass;
  run.arguments = arguments;
  run.withAgent = withAgent;
  run.agentOptions = std::string("probeclasspath=") + KPX_USER_PROBES + "," + options;
  return runJvm(run);
}

// Fault injection: the exception a callback declares reaches the caller of
// each probed method, and the probe stays on; a method that does not declare
// it is left alone with one warning.
TEST(UserProbesJvmTest, AnExceptionACallbackDeclaresReachesTheCaller) {
  JvmResult result = runProgram("app.Reader", {"100"}, "probe_on=probes.FaultInjector");
  ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
  // Each read adds the length twice (read and size); names ending in 7 fail.
  long total = 0;
  std::vector<std::string> messages;
  for (int i = 0; i < 100; i++) {
    if (i % 10 == 7) {
      messages.push_back("injected fault: d" + std::to_string(i));
    } else {
      total += 2 * (i % 10);
    }
  }
  // The program sorts them as text.
  std::sort(messages.begin(), messages.end());
  std::string expected = "read 90, failed 10, total " + std::to_string(total) + "\n";
  for (const std::string& message : messages) expected += message + "\n";
  EXPECT_EQ(result.out, expected);
  EXPECT_THAT(result.log, Not(HasSubstr("turned off"))) << result.log;
  EXPECT_EQ(occurrences(result.log, "Warning: app.Reader.size(java.lang.String) not instrumented by probe "
                                    "probes.FaultInjector because probe callbacks throw exceptions non-thrown in the "
                                    "method\n"),
            1u)
      << result.log;
}

// A host deploys its plugin through loaders of its own. One whose parent is
// the platform loader cannot see the probe on probeclasspath=: the probe
// leaves the plugin alone and says so once per loader name (once per
// loader for loaders without a name). A child-first loader whose plugin
// bundles a copy of the probe defines the probe class again: one line per
// loader name. The host runs as without the agent.
TEST(UserProbesJvmTest, PluginLoadersThatCannotSeeTheProbeOrBundleItGetOneLine) {
  struct Case {
    const char* what;
    std::string deploys;
    std::string loaderName;
    std::string mode;
    bool bundlesProbe;
    std::string line;
  };
  const std::string unseen = "that loader cannot see the probe class, which the system class loader holds; a probe on "
                             "probebootclasspath= reaches classes of every loader\n";
  const Case cases[] = {
      {"an isolated plugin", "1", "-", "isolated", false,
       "Probe probes.PluginProbe is not applied to plugin.Task or other classes of its loader java.net.URLClassLoader: " +
           unseen},
      {"an isolated plugin deployed 40 times by a named loader", "40", "plugins", "isolated", false,
       "Probe probes.PluginProbe is not applied to plugin.Task or other classes of its loader \"plugins\" "
       "(java.net.URLClassLoader): " +
           unseen},
      {"a child-first plugin that bundles the probe, deployed 40 times", "40", "plugins", "child-first", true,
       "Probe class probes.PluginProbe is defined again by the loader \"plugins\" (host.PluginHost$ChildFirstLoader) "
       "from a copy of its own: that loader's classes call the copy, which records apart from the registered probe, "
       "into event tables of its own\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string plugin = KPX_PLUGIN_CLASSES;
    if (c.bundlesProbe) {
      plugin = makeScratch() + "/plugin";
      std::filesystem::copy(KPX_PLUGIN_CLASSES, plugin, std::filesystem::copy_options::recursive);
      std::filesystem::create_directories(plugin + "/probes");
      std::filesystem::copy_file(std::string(KPX_USER_PROBES) + "/probes/PluginProbe.class",
                                 plugin + "/probes/PluginProbe.class");
    }
    std::vector<std::string> arguments = {plugin, "1000", c.deploys, c.loaderName, c.mode};
    JvmResult alone = runProgram("host.PluginHost", arguments, "", false);
    ASSERT_EQ(alone.exitCode, 0) << alone.err;
    ASSERT_THAT(alone.out, HasSubstr("failed calls 0\n"));
    JvmResult probed = runProgram("host.PluginHost", arguments, "probe_on=probes.PluginProbe");
    ASSERT_EQ(probed.exitCode, 0) << probed.err << probed.log;
    EXPECT_EQ(probed.out, alone.out);
    EXPECT_EQ(occurrences(probed.log, c.line), 1u) << probed.log;
    EXPECT_EQ(occurrences(probed.log, "probes.PluginProbe is "), 1u) << probed.log;
  }
}

TEST(UserProbesJvmTest, AnEventTableTheDatabaseCannotTakeIsNamedWithItsFault) {
  expectOneLineEach({
      {"no start-time column", "probe_on=probes.NoStartTime",
       "Error: probe class probes.NoStartTime: event table \"Put keys\": no \"uptime_ns\" column; every event table "
       "needs one, of type 1 (long), for the row's start\n"},
      {"unknown type code", "probe_on=probes.BadTypeCode",
       "Error: probe class probes.BadTypeCode: event table \"Put sizes\": column \"size\" has the type code 9; the "
       "codes are 0 to 5\n"},
  });
}

// A user counting calls by rows must learn that some were dropped.
TEST(UserProbesJvmTest, RowsPastTheTableLimitAreDroppedWithOneLine) {
  StoreRun store = runStore("probetablelengthlimit=1000");
  ASSERT_EQ(store.result.exitCode, 0) << store.result.err << store.result.log;
  EXPECT_EQ(store.result.out, expectedOutput());
  EXPECT_EQ(store.duplicateKeys, 0);
  EXPECT_EQ(store.rows.size(), 1000u);
  EXPECT_EQ(occurrences(store.result.log,
                        "Event table \"Store puts\" reached the row limit of 1000: further rows are dropped; the "
                        "option probetablelengthlimit= sets the limit\n"),
            1u)
      << store.result.log;
}

// The reasons are in the log alone; standard error says how many and where,
// next to the start-up notice, and standard output stays the program's.
TEST(UserProbesJvmTest, RefusedProbesAreCountedOnStandardError) {
  struct Case {
    std::string options;
    std::string count;
  };
  const Case cases[] = {
      {"probe_on=probes.WrongType", "1 probe refused"},
      {"probe_on=probes.WrongType,probe_on=probes.Nowhere,probe_on=probes.Beyond", "2 probes refused"},
  };
  const std::string prefix = "[Tessaro Java Profiler 2019.8-b126] ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    StoreRun store = runStore(c.options);
    const std::string& err = store.result.err;
    ASSERT_EQ(store.result.exitCode, 0) << err << store.result.log;
    EXPECT_EQ(store.result.out, expectedOutput());
    size_t logFile = err.find(prefix + "Log file: ");
    ASSERT_NE(logFile, std::string::npos) << err;
    size_t pathStart = logFile + prefix.size() + 10;
    std::string path = err.substr(pathStart, err.find('\n', pathStart) - pathStart);
    EXPECT_EQ(occurrences(err, prefix + c.count + ", see the log file: " + path + "\n"), 1u) << err;
    EXPECT_EQ(occurrences(err, "refused"), 1u) << err;
    expectEveryPutRecorded(store);
  }
}

}  // namespace
}  // namespace kpxtest
