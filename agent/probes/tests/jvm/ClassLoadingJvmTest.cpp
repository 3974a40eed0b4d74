// The "Class Loading" table against the JVM's own list of the classes it
// loads (-Xlog:class+load), at start-up and after an attach, for a program
// whose work loads many classes it never prepares (class literals,
// instanceof targets, a lookup by name without initialisation) besides
// lambdas, a stream, a pool and a plugin with a loader of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "agent/probes/tests/jvm/EventRows.h"
#include "agent/startup/tests/jvm/JvmHarness.h"

namespace kpxtest {
namespace {

// The class names of a -Xlog:class+load file without decorations, in load
// order, with the '/' of a hidden class's name as the '.' of its signature.
std::vector<std::string> jvmLoads(const std::string& path) {
  std::vector<std::string> names;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    std::string name = line.substr(0, line.find(' '));
    for (char& c : name) c = c == '/' ? '.' : c;
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

TEST(ClassLoadingJvmTest, EveryClassTheJvmLoadsWhileRecordingHasItsRow) {
  struct Case {
    const char* name;
    bool attach;
  } cases[] = {{"at start-up", false}, {"after an attach", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JvmRun run = snapshotRun("catalog.Catalog", {KPX_PLUGIN_CLASSES}, "");
    std::string loads = run.scratch + "/class-load.txt";
    run.jvmArguments = {"-Xlog:class+load:file=" + loads + ":none"};
    JvmResult result;
    if (c.attach) {
      std::string options = privateAgentOptions(run.scratch, run.agentOptions);
      run.withAgent = false;
      run.arguments.push_back("wait");
      JvmProcess process(run);
      ASSERT_TRUE(process.waitForOutput("ready", 30));
      EXPECT_THAT(attachAgent(process, options), testing::HasSubstr("return code: 0"));
      process.writeLine("go");
      result = process.finish();
      result.log = readLogs(run.scratch + "/log");
    } else {
      result = runJvm(run);
    }
    ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
    EXPECT_THAT(result.out, testing::EndsWith("plugin: 40\nfiled 20, unknown 10, titles book, Leaflet, "
                                              "CatalogBegin-CatalogEnd\n"));

    EventRows rows = readEventRows(snapshotsOf(run.scratch), "Class Loading");
    ASSERT_EQ(rows.fault, "") << result.log;
    std::map<std::string, int> recorded;
    for (const EventRow& row : rows.rows) {
      if (rows.text(row, 5) == "loaded") recorded[rows.text(row, 4)]++;
    }
    std::vector<std::string> jvm = jvmLoads(loads);
    auto begin = std::find(jvm.begin(), jvm.end(), "catalog.Catalog$CatalogBegin");
    auto end = std::find(jvm.begin(), jvm.end(), "catalog.Catalog$CatalogEnd");
    ASSERT_NE(end, jvm.end());
    ASSERT_LT(begin, end);
    std::string missing;
    int between = 0;
    for (auto it = begin; it <= end; ++it, ++between) {
      if (recorded.count(*it) == 0) missing += *it + "\n";
    }
    EXPECT_EQ(missing, "") << between << " loads while the program worked";
    // The table names nothing the JVM did not load while the agent recorded
    // (it loads its runtime's Core as it starts), each class once; the
    // classes loaded earlier, that further loaders ask for, have no row.
    auto core = std::find(jvm.begin(), jvm.end(), "com.tessaro.runtime.Core");
    ASSERT_LT(core, begin);
    std::map<std::string, int> loaded;
    for (auto it = core; it != jvm.end(); ++it) loaded[*it]++;
    std::string extra;
    for (const auto& [name, count] : recorded) {
      if (count != loaded[name]) extra += name + " " + std::to_string(count) + "\n";
    }
    EXPECT_EQ(extra, "");
  }
}

}  // namespace
}  // namespace kpxtest
