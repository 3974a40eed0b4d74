// A program runs under the agent on each JDK the agent is tested on (17 and
// 25) as it runs without it: the same output and exit status, with every
// kind of recording, at start-up and by attach, and the snapshots written.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include "agent/memory/tests/SnapshotReader.h"
#include "agent/startup/tests/jvm/JvmHarness.h"

namespace kpxtest {
namespace {

using testing::HasSubstr;

enum class Jdk { J17, J25 };

std::string nameOf(Jdk jdk) { return jdk == Jdk::J17 ? "Jdk17" : "Jdk25"; }
void PrintTo(Jdk jdk, std::ostream* os) { *os << nameOf(jdk); }

// The java binary, or empty with the reason to skip.
std::string javaOf(Jdk jdk, std::string* skip) {
  if (jdk == Jdk::J17) return KPX_JAVA;
  std::string java = java25();
  if (java.empty()) *skip = javaMissingReason("Java 25 case");
  return java;
}

std::vector<std::string> filesIn(const std::string& directory) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(directory.c_str())) {
    while (struct dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  return names;
}

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::vector<std::string> filesEndingIn(const std::string& directory, const std::string& end) {
  std::vector<std::string> found;
  for (const std::string& name : filesIn(directory)) {
    if (endsWith(name, end)) found.push_back(directory + "/" + name);
  }
  return found;
}

// A program's own run without the agent, once per JDK and arguments.
const JvmResult& plainRun(const std::string& java, const std::vector<std::string>& arguments) {
  static std::map<std::string, JvmResult> runs;
  std::string key = java;
  for (const std::string& argument : arguments) key += " " + argument;
  auto found = runs.find(key);
  if (found != runs.end()) return found->second;
  JvmRun run;
  run.java = java;
  run.withAgent = false;
  run.mainClass = "Jobs";
  run.arguments = arguments;
  return runs[key] = runJvm(run);
}

// The snapshot directory of a run in its scratch directory.
std::string snapshotsOf(const std::string& scratch) { return scratch + "/snapshots"; }

std::string withSnapshotDir(const std::string& scratch, const std::string& options) {
  return options + (options.empty() ? "" : ",") + "dir=" + snapshotsOf(scratch);
}

// Every .snp file reads as a snapshot with records; the number of them.
int checkSnapshots(const std::string& directory) {
  std::vector<std::string> files = filesEndingIn(directory, ".snp");
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    try {
      SnapshotFile snapshot = SnapshotFile::read(file);
      EXPECT_FALSE(snapshot.records.empty());
    } catch (const std::exception& e) {
      ADD_FAILURE() << "unreadable snapshot: " << e.what();
    }
  }
  return static_cast<int>(files.size());
}

struct StartCase {
  std::string name;
  std::string options;
  // What ends up in the snapshot directory: ".snp" or ".hprof" files.
  std::string snapshotEnd;
  // The program waits for its first periodic file before it works.
  bool waitForFile = false;
};

const StartCase START_CASES[] = {
    {"Defaults", "onexit=snapshot", ".snp"},
    {"Sampling", "sampling,onexit=snapshot", ".snp"},
    {"AsyncSampling", "async_sampling_cpu,onexit=snapshot", ".snp"},
    {"Tracing", "tracing,onexit=snapshot", ".snp"},
    {"CallCounting", "call_counting,onexit=snapshot", ".snp"},
    {"CallCountingWithObjects", "call_counting,alloc_object_counting,onexit=snapshot", ".snp"},
    {"Allocations", "alloceach=1,onexit=memory", ".snp"},
    {"SiteAllocations", "alloceach=10,disable_heap_sampling,onexit=memory", ".snp"},
    {"Monitors", "monitors,onexit=snapshot", ".snp"},
    {"Exceptions", "exceptions=on,onexit=snapshot", ".snp"},
    {"Probes", "probe_on=.ClassLoading,onexit=snapshot", ".snp"},
    {"Everything", "async_sampling_cpu,monitors,alloceach=1,exceptions=on,onexit=memory", ".snp"},
    {"PeriodicSnapshots", "sampling,periodicperf=1", ".snp", true},
    {"PeriodicHprof", "periodichprof=1", ".hprof", true},
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartUpOnEachJdk : public testing::TestWithParam<std::tuple<Jdk, StartCase>> {};

TEST_P(StartUpOnEachJdk, TheProgramPrintsAndExitsAsWithoutTheAgentAndTheSnapshotsAreWritten) {
  const Jdk jdk = std::get<0>(GetParam());
  const StartCase& c = std::get<1>(GetParam());
  std::string skip;
  std::string java = javaOf(jdk, &skip);
  if (java.empty()) GTEST_SKIP() << skip;
  // A worker ends the program with status 3; the periodic cases wait for
  // their first file on standard input.
  std::vector<std::string> arguments = {"3"};
  if (c.waitForFile) arguments.push_back("wait");
  const JvmResult& plain = plainRun(java, arguments);
  ASSERT_EQ(plain.exitCode, 3) << plain.err;

  JvmRun run;
  run.java = java;
  run.scratch = makeScratch();
  run.mainClass = "Jobs";
  run.arguments = arguments;
  run.agentOptions = withSnapshotDir(run.scratch, c.options);
  JvmProcess process(run);
  if (c.waitForFile) {
    ASSERT_TRUE(process.waitForOutput("ready", 60));
    for (int i = 0; i < 600 && filesEndingIn(snapshotsOf(run.scratch), c.snapshotEnd).empty(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    process.writeLine("go");
  }
  JvmResult result = process.finish();
  EXPECT_EQ(result.exitCode, 3) << result.err << result.log;
  EXPECT_EQ(result.out, plain.out) << result.err;
  EXPECT_THAT(result.err, testing::Not(HasSubstr("StackOverflowError")));
  EXPECT_THAT(result.err, testing::Not(HasSubstr("Exception in thread")));
  std::vector<std::string> files = filesEndingIn(snapshotsOf(run.scratch), c.snapshotEnd);
  EXPECT_FALSE(files.empty()) << result.err << result.log;
  checkSnapshots(snapshotsOf(run.scratch));
}

INSTANTIATE_TEST_SUITE_P(Options, StartUpOnEachJdk,
                         testing::Combine(testing::Values(Jdk::J17, Jdk::J25), testing::ValuesIn(START_CASES)),
                         [](const testing::TestParamInfo<std::tuple<Jdk, StartCase>>& info) {
                           return nameOf(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

// A user's "disable_natives.txt" of an older JDK, without the classes that
// bind natives: the program still runs, and the other natives are wrapped.
TEST(DisableNativesFileOnEachJdk, AnOldListStillLeavesTheNativeBindingAlone) {
  for (Jdk jdk : {Jdk::J17, Jdk::J25}) {
    SCOPED_TRACE(nameOf(jdk));
    std::string skip;
    std::string java = javaOf(jdk, &skip);
    if (java.empty()) {
      std::cout << skip << "\n";
      continue;
    }
    const JvmResult& plain = plainRun(java, {"3"});
    ASSERT_EQ(plain.exitCode, 3) << plain.err;
    JvmRun run;
    run.java = java;
    run.scratch = makeScratch();
    mkdir((run.scratch + "/home/.kpx").c_str(), 0700);
    {
      std::ofstream list(run.scratch + "/home/.kpx/disable_natives.txt");
      list << "java/lang/ClassLoader\njava/lang/Throwable\nsun/reflect/\njava/lang/invoke/\njava/lang/Class\n";
    }
    run.mainClass = "Jobs";
    run.arguments = {"3"};
    run.agentOptions = withSnapshotDir(run.scratch, "onexit=snapshot");
    JvmResult result = runJvm(run);
    EXPECT_EQ(result.exitCode, 3) << result.err << result.log;
    EXPECT_EQ(result.out, plain.out) << result.err;
    EXPECT_THAT(result.err, testing::Not(HasSubstr("StackOverflowError")));
    EXPECT_EQ(checkSnapshots(snapshotsOf(run.scratch)), 1) << result.err << result.log;
  }
}

struct AttachCase {
  std::string name;
  std::string options;
};

const AttachCase ATTACH_CASES[] = {
    {"Defaults", "onexit=snapshot"},
    {"Sampling", "async_sampling_cpu,onexit=snapshot"},
    {"Tracing", "tracing,onexit=snapshot"},
    {"CallCounting", "call_counting,onexit=snapshot"},
    {"AllocationsAndMonitors", "alloceach=1,monitors,onexit=memory"},
};

void PrintTo(const AttachCase& c, std::ostream* os) { *os << c.name; }

class AttachOnEachJdk : public testing::TestWithParam<std::tuple<Jdk, AttachCase>> {};

TEST_P(AttachOnEachJdk, TheProgramPrintsAndExitsAsWithoutTheAgentAndTheSnapshotIsWritten) {
  const Jdk jdk = std::get<0>(GetParam());
  const AttachCase& c = std::get<1>(GetParam());
  std::string skip;
  std::string java = javaOf(jdk, &skip);
  if (java.empty()) GTEST_SKIP() << skip;
  const JvmResult& plain = plainRun(java, {"3", "wait"});
  ASSERT_EQ(plain.exitCode, 3) << plain.err;

  JvmRun run;
  run.java = java;
  run.withAgent = false;
  run.scratch = makeScratch();
  run.mainClass = "Jobs";
  run.arguments = {"3", "wait"};
  JvmProcess process(run);
  ASSERT_TRUE(process.waitForOutput("ready", 60));
  std::string jcmd = attachAgent(process, privateAgentOptions(run.scratch, withSnapshotDir(run.scratch, c.options)));
  EXPECT_THAT(jcmd, HasSubstr("return code: 0"));
  process.writeLine("go");
  JvmResult result = process.finish();
  EXPECT_EQ(result.exitCode, 3) << result.err << result.log;
  EXPECT_EQ(result.out, plain.out) << result.err;
  EXPECT_THAT(result.err, testing::Not(HasSubstr("StackOverflowError")));
  EXPECT_THAT(result.err, testing::Not(HasSubstr("Exception in thread")));
  EXPECT_EQ(checkSnapshots(snapshotsOf(run.scratch)), 1) << result.err << result.log;
}

INSTANTIATE_TEST_SUITE_P(Options, AttachOnEachJdk,
                         testing::Combine(testing::Values(Jdk::J17, Jdk::J25), testing::ValuesIn(ATTACH_CASES)),
                         [](const testing::TestParamInfo<std::tuple<Jdk, AttachCase>>& info) {
                           return nameOf(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

class FlightRecordingOnEachJdk : public testing::TestWithParam<Jdk> {};

// The recorder takes an event's stack a fixed number of frames above its
// own natives: under the agent it still names the method that placed it.
TEST_P(FlightRecordingOnEachJdk, EventsKeepTheStackOfTheirPlace) {
  std::string skip;
  std::string java = javaOf(GetParam(), &skip);
  if (java.empty()) GTEST_SKIP() << skip;
  for (const char* options : {"", "tracing", "call_counting"}) {
    SCOPED_TRACE(std::string("options: ") + options);
    JvmRun run;
    run.java = java;
    run.scratch = makeScratch();
    run.mainClass = "Orders";
    run.arguments = {run.scratch + "/orders.jfr"};
    run.agentOptions = withSnapshotDir(run.scratch, options);
    JvmResult result = runJvm(run);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out,
              "order 0 placed in Orders.place\n"
              "order 1 placed in Orders.place\n"
              "order 2 placed in Orders.place\n")
        << result.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Jdks, FlightRecordingOnEachJdk, testing::Values(Jdk::J17, Jdk::J25),
                         [](const testing::TestParamInfo<Jdk>& info) { return nameOf(info.param); });

}  // namespace
}  // namespace kpxtest
