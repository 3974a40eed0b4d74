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

namespace kpxtest {
namespace {

const std::string CAPTURED = "Snapshot captured: ";
const int HPROF_INT = 10;

int be32(const std::string& bytes, size_t at) {
  int value = 0;
  for (int i = 0; i < 4; i++) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The ids that instance fields, array elements, static fields and roots name.
std::set<int> namedIds(const HeapDump& dump) {
  std::set<int> ids;
  for (const ObjectDump& o : dump.objects) {
    if (o.tag == 0x22) {
      for (int i = 0; i < o.length; i++) ids.insert(be32(o.block, 4 * i));
    } else if (o.tag == 0x21) {
      size_t at = 0;
      for (int c = o.classId; c != 0 && dump.classes.count(c) != 0; c = dump.classes.at(c).superclass) {
        for (const DumpField& f : dump.classes.at(c).instanceFields) {
          if (f.type == 2) ids.insert(be32(o.block, at));
          at += HeapDump::hprofWidth(f.type);
        }
      }
    }
  }
  for (const auto& [id, c] : dump.classes) {
    for (const DumpField& f : c.statics) {
      if (f.type == 2) ids.insert(static_cast<int>(f.value));
    }
  }
  for (const auto& [id, refs] : dump.constantPool) {
    for (const auto& [index, named] : refs) ids.insert(named);
  }
  for (const RootDump& r : dump.roots) ids.insert(r.id);
  return ids;
}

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
  size_t at = result.log.find(CAPTURED);
  ASSERT_NE(at, std::string::npos) << result.log;
  std::string path = result.log.substr(at + CAPTURED.size(), result.log.find('\n', at) - at - CAPTURED.size());

  HeapDump dump = HeapDump::read(SnapshotFile::read(path));
  std::set<int> named = namedIds(dump);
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
