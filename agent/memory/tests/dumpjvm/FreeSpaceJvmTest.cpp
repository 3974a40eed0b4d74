// Memory snapshots of a heap with free space in it (Leftovers): dead
// arrays that a mark-compact collection leaves in place, and the unused end
// of a churning thread's allocation buffer, which the JVM covers with an
// int[] filler while it walks the heap. None of it is written as an
// object, under each collector: the snapshot holds exactly the arrays the
// program kept, and every int[] in it is named by an object, a class or a
// root, but for the empty ones that class objects hold (their
// initialisation locks).
#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "agent/memory/tests/HeapDumpReader.h"
#include "agent/memory/tests/SnapshotReader.h"
#include "agent/startup/tests/jvm/JvmHarness.h"
#include "agent/startup/tests/triggers/TriggersTestSupport.h"

namespace kpxtest {
namespace {

const std::string CAPTURED = "Snapshot captured: ";
const int HPROF_INT = 10;

struct FreeSpaceCase {
  const char* name;
  std::vector<std::string> jvmArguments;
};

void PrintTo(const FreeSpaceCase& c, std::ostream* out) { *out << c.name; }

class FreeSpace : public ::testing::TestWithParam<FreeSpaceCase> {};

TEST_P(FreeSpace, IsNotWrittenAsAnObject) {
  const FreeSpaceCase& c = GetParam();
  JvmRun run;
  run.scratch = makeScratch();
  run.mainClass = "Leftovers";
  run.jvmArguments = c.jvmArguments;
  run.jvmArguments.push_back("-Xmx256m");
  run.agentOptions = "onexit=memory,dir=" + run.scratch + "/tmp";
  JvmResult result = runJvm(run);
  ASSERT_FALSE(result.timedOut);
  ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
  EXPECT_EQ(result.out, "kept 10000 99990000\n");
  std::vector<std::string> captured = linesWith(result.log, CAPTURED);
  ASSERT_EQ(captured.size(), 1u) << result.log;

  HeapDump dump = HeapDump::read(SnapshotFile::read(namedPath(captured[0], CAPTURED)));
  std::set<int> named;
  for (const HeapDump::Reference& r : dump.references()) named.insert(r.id);
  int hundreds = 0;
  std::vector<std::string> unnamed;
  for (const ObjectDump& o : dump.objects) {
    if (o.tag != 0x23 || o.elementType != HPROF_INT) continue;
    if (o.length == 100) hundreds++;
    if (o.length > 0 && named.count(o.id) == 0) {
      unnamed.push_back("int[" + std::to_string(o.length) + "] " + std::to_string(o.id));
    }
  }
  EXPECT_EQ(hundreds, 10000);
  EXPECT_TRUE(unnamed.empty()) << unnamed.size() << " int arrays nothing names, e.g. " << unnamed.front();
}

// G1 maps the JVM's class-data archive into regions it never collects; the
// filler that pads the last of them is left out of this case.
INSTANTIATE_TEST_SUITE_P(
    HeapDumpJvmTest, FreeSpace,
    ::testing::Values(FreeSpaceCase{"serial", {"-XX:+UseSerialGC"}},
                      FreeSpaceCase{"parallel", {"-XX:+UseParallelGC"}},
                      FreeSpaceCase{"g1", {"-XX:+UseG1GC", "-Xshare:off"}}),
    [](const ::testing::TestParamInfo<FreeSpaceCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kpxtest
