// Probes named at start on the JDK's own classes, by probebootclasspath=:
// the classes the JVM loaded before the agent could instrument any (HashMap,
// ArrayList) record every call as those loaded later do, and patterns over
// whole JDK packages, or over a class the agent never retransforms, cost one
// line while the program starts and runs as without them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "agent/probes/tests/jvm/EventRows.h"
#include "agent/startup/tests/jvm/JvmHarness.h"

namespace kpxtest {
namespace {

using testing::HasSubstr;
using testing::Not;

const char* const ITEMS = "500";

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) count++;
  return count;
}

// A directory for probebootclasspath= that holds these user probes only.
std::string bootProbes(const std::vector<std::string>& probes) {
  std::string path = makeScratch() + "/boot-probes";
  std::filesystem::create_directories(path + "/probes");
  for (const std::string& probe : probes) {
    std::filesystem::copy_file(std::string(KPX_USER_PROBES) + "/probes/" + probe + ".class",
                               path + "/probes/" + probe + ".class");
  }
  return path;
}

// The stock-taking program under the agent with `options`, with its exit
// snapshot.
JvmResult runInventory(const std::string& options, bool withAgent = true) {
  JvmRun run = snapshotRun("app.Inventory", {ITEMS}, options);
  run.withAgent = withAgent;
  return runJvm(run);
}

TEST(StartupProbesJvmTest, AProbeOnJdkClassesLoadedBeforeTheAgentRecordsEveryCall) {
  JvmResult result =
      runInventory("probebootclasspath=" + bootProbes({"JdkCollections"}) + ",probe_on=probes.JdkCollections");
  ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
  std::smatch counts;
  ASSERT_TRUE(std::regex_match(result.out, counts,
                               std::regex("HashMap puts (\\d+), ArrayList adds (\\d+), TreeMap puts (\\d+), items \\d+\n")))
      << result.out;
  // What the program made, by class.
  std::map<std::string, size_t> made = {{"java.util.HashMap", std::stoul(counts[1])},
                                        {"java.util.ArrayList", std::stoul(counts[2])},
                                        {"java.util.TreeMap", std::stoul(counts[3])}};

  EventRows rows = readEventRows(snapshotsOf(result.scratch), "Collection calls");
  ASSERT_EQ(rows.fault, "") << result.log;
  // Slots: start (2), class, value.
  std::map<std::string, size_t> recorded;
  for (const EventRow& row : rows.rows) {
    EXPECT_EQ(rows.text(row, 3).rfind("kpx:", 0), 0u) << rows.text(row, 3);
    recorded[rows.text(row, 2)]++;
  }
  EXPECT_EQ(recorded, made);
  // The control: loaded after the agent's start, it never needed the pass.
  EXPECT_THAT(result.log, HasSubstr("  java.util.ArrayList <<< probes.JdkCollections\n"
                                    "  java.util.HashMap <<< probes.JdkCollections\n"));
  EXPECT_THAT(result.log, Not(HasSubstr("java.util.TreeMap <<< ")));
}

TEST(StartupProbesJvmTest, APatternOverManyJdkClassesOrOneNeverRetransformedCostsOneLine) {
  struct Case {
    const char* what;
    const char* probe;
    std::string line;
  };
  const Case cases[] = {
      {"every class of java.util and its packages", "AllOfJavaUtil", "Classes to retransform: "},
      {"a class the agent never retransforms", "LambdaForms",
       "warning: special class will not be retransformed: java.lang.invoke.LambdaForm, which probe probes.LambdaForms "
       "applies to\n"},
  };
  JvmResult alone = runInventory("", false);
  ASSERT_EQ(alone.exitCode, 0) << alone.err;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JvmResult result =
        runInventory("probebootclasspath=" + bootProbes({c.probe}) + ",probe_on=probes." + std::string(c.probe));
    ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
    EXPECT_EQ(result.out, alone.out);
    EXPECT_EQ(occurrences(result.log, c.line), 1u) << result.log;
    EXPECT_THAT(result.log, Not(HasSubstr("exception caught")));
    EXPECT_THAT(result.log, Not(HasSubstr("turned off")));
    EXPECT_THAT(result.log, Not(HasSubstr("retransform failed")));
  }
}

}  // namespace
}  // namespace kpxtest
