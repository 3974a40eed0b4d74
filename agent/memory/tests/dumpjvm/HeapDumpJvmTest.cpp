// Memory snapshots captured by a real JVM (HeapShapes) and read back: the
// order of the records, the header's flags and object count, the layout
// example's class dump and field block, an int array, an Object[] over
// both, a named stack-local root, the instance count of Foo against the
// JVM's own class histogram, two snapshots in one run, and the fields of
// objects that the JVM maps from its class archive without loading their
// classes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/memory/tests/HeapDumpReader.h"
#include "agent/memory/tests/SnapshotReader.h"
#include "agent/startup/tests/jvm/JvmHarness.h"

namespace kpxtest {
namespace {

const int STRING = 0, METHOD = 2, FRAME = 7, GENERATION = 11, CODE_POINT = 16;

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string text;
  for (unsigned char c : bytes) {
    if (!text.empty()) text += ' ';
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

int be32(const std::string& bytes, size_t at) {
  int value = 0;
  for (int i = 0; i < 4; i++) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The rows of both table records, later ones winning.
SnapshotTables allTables(const SnapshotFile& file) {
  SnapshotTables merged;
  for (size_t i = 1; i < file.records.size(); i++) {
    if (file.records[i].tag != 0x25) continue;
    SnapshotTables t;
    try {
      t = file.tables(i);
    } catch (const std::exception&) {
      continue;  // the appended class references
    }
    for (auto& [table, rows] : t) {
      for (auto& [index, row] : rows) merged[table][index] = row;
    }
  }
  return merged;
}

std::string text(SnapshotTables& t, int64_t id) {
  auto found = t[STRING].find(static_cast<int>(id));
  return found == t[STRING].end() ? "<absent " + std::to_string(id) + ">" : found->second.text;
}

std::string methodNameOfFrame(SnapshotTables& t, int frame) {
  auto row = t[FRAME].find(frame);
  if (row == t[FRAME].end()) return "<no frame>";
  int codePoint = static_cast<int>(row->second.fields[1]);
  int method = codePoint;
  if (codePoint < 0) {
    if ((codePoint & 0x40000000) != 0) {
      method = codePoint & 0x7FFFF;
    } else {
      auto cp = t[CODE_POINT].find(codePoint & 0x3FFFFFFF);
      method = cp == t[CODE_POINT].end() ? 0 : static_cast<int>(cp->second.fields[0]);
    }
  }
  auto m = t[METHOD].find(method);
  return m == t[METHOD].end() ? "<no method>" : text(t, m->second.fields[0]);
}

struct Captured {
  JvmResult result;
  long histogramFoo = -1;
};

Captured captureHeapShapes(const std::vector<std::string>& paths, const std::string& options = "") {
  JvmRun run;
  run.agentOptions = options;
  run.mainClass = "HeapShapes";
  run.arguments = paths;
  JvmProcess process(run);
  Captured captured;
  if (process.waitForOutput("ready", 30)) {
    std::string histogram;
    runTool({std::string(KPX_JAVA_HOME) + "/bin/jcmd", std::to_string(process.pid()), "GC.class_histogram"},
            &histogram);
    std::istringstream lines(histogram);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string rank, instances, bytes, name;
      if (words >> rank >> instances >> bytes >> name && name == "Foo") captured.histogramFoo = std::stol(instances);
    }
  }
  process.writeLine("go");
  captured.result = process.finish();
  return captured;
}

TEST(HeapDumpJvmTest, AMemorySnapshotHoldsTheWholeHeapInOrder) {
  std::string scratch = makeScratch();
  std::string first = scratch + "/first.snp";
  std::string second = scratch + "/second.snp";
  Captured captured = captureHeapShapes({first, second});
  const JvmResult& result = captured.result;
  ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
  ASSERT_EQ(result.out, "ready\nresult: null\nresult: null\nheld 3 10000 195948557\n") << result.log;
  EXPECT_EQ(result.log.find("exception caught"), std::string::npos) << result.log;
  EXPECT_EQ(result.log.find("warning: unknown class tag"), std::string::npos) << result.log;

  for (const std::string& path : {first, second}) {
    SCOPED_TRACE(path);
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    SnapshotFile file = SnapshotFile::read(path);
    EXPECT_EQ(file.value("snapshot_flags"), "33281");

    // 0x25 header, 0x25 tables, 0x01..., 0x02..., 0x1C..., 0x2C, 0x25, 0x25.
    std::string shape;
    for (const SnapshotRecordInfo& record : file.records) {
      char code = record.tag == 0x25 ? 'T' : record.tag == 0x01 ? 'U' : record.tag == 0x02 ? 'L'
                : record.tag == 0x1C ? 'S' : record.tag == 0x2C ? 'E' : '?';
      if (shape.empty() || shape.back() != code || code == 'T' || code == 'E') shape += code;
    }
    EXPECT_EQ(shape, "TTULSETT");
    const SnapshotRecordInfo& last = file.records.back();
    EXPECT_EQ(last.bodyOffset + last.length, file.bytes.size());
    for (const SnapshotRecordInfo& record : file.records) {
      if (record.tag == 0x2C) {
        EXPECT_EQ(record.length, 0u);
      }
    }
    // The rows changed during the dump carry stamps above every row written before it.
    size_t end = 0;
    for (size_t i = 0; i < file.records.size(); i++) {
      if (file.records[i].tag == 0x2C) end = i;
    }
    ASSERT_EQ(end + 3, file.records.size());
    SnapshotTables before = file.tables(1);
    SnapshotTables during = file.tables(end + 1);
    int highest = 0;
    for (auto& [table, rows] : before) {
      for (auto& [index, row] : rows) highest = std::max(highest, std::abs(row.stamp));
    }
    size_t changed = 0;
    for (auto& [table, rows] : during) {
      for (auto& [index, row] : rows) {
        EXPECT_GT(std::abs(row.stamp), highest) << "table " << table << " row " << index;
        changed++;
      }
    }
    EXPECT_GT(changed, 0u) << "the dump's strings and frames";

    HeapDump dump = HeapDump::read(file);
    std::string count = file.value("oid_count");
    ASSERT_EQ(count.size(), 10u);
    int n = std::stoi(count);
    EXPECT_GT(n, 10000);
    std::set<int> ids;
    for (const auto& [id, c] : dump.classes) ids.insert(id);
    for (const ObjectDump& o : dump.objects) EXPECT_TRUE(ids.insert(o.id).second) << "object " << o.id << " twice";
    EXPECT_GE(*ids.begin(), 1);
    EXPECT_LE(*ids.rbegin(), n);

    EXPECT_EQ(dump.classNamed("java.lang.Class"), 1);
    int lastObject = 0;
    for (const ObjectDump& o : dump.objects) lastObject = std::max(lastObject, o.id);
    for (const auto& [id, c] : dump.classes) {
      if (id != 1) {
        EXPECT_GT(id, lastObject) << "class objects are numbered after ordinary objects";
      }
    }
    for (size_t i = 0; i < dump.loads.size(); i++) {
      EXPECT_EQ(dump.loads[i].serial, static_cast<int>(i + 1));
      EXPECT_EQ(dump.loads[i].stackSerial, 0);
      EXPECT_EQ(dump.classes.count(dump.loads[i].classId), 1u);
    }
    EXPECT_EQ(dump.loads.size(), dump.classes.size());
    int foo = dump.classNamed("Foo");
    int fooCount = 0;
    for (const ObjectDump& o : dump.objects) {
      if (o.tag != 0x23) {
        EXPECT_EQ(dump.classes.count(o.classId), 1u) << "object " << o.id;
      }
      if (o.tag == 0x21 && o.classId == foo) fooCount++;
      EXPECT_EQ(o.info.flags & ~0x01, 0x04) << "no allocation data without allocation recording";
    }
    EXPECT_EQ(fooCount, 10000);
    EXPECT_EQ(captured.histogramFoo, 10000);

    // The layout example.
    int c2 = dump.classNamed("C2");
    ASSERT_NE(c2, 0);
    const ClassDump& c2Dump = dump.classes[c2];
    EXPECT_EQ(c2Dump.superclass, dump.classNamed("C1"));
    EXPECT_EQ(c2Dump.instanceSize, 8);
    ASSERT_EQ(c2Dump.statics.size(), 1u);
    EXPECT_EQ(dump.utf8[c2Dump.statics[0].name], "q");
    EXPECT_EQ(c2Dump.statics[0].type, 10);
    EXPECT_EQ(c2Dump.statics[0].value, 0x12345678);
    ASSERT_EQ(c2Dump.instanceFields.size(), 1u);
    EXPECT_EQ(dump.utf8[c2Dump.instanceFields[0].name], "r");
    EXPECT_EQ(c2Dump.instanceFields[0].type, 10);
    EXPECT_EQ(dump.interfaces[c2], std::vector<int>{dump.classNamed("I2")});
    const ObjectDump* instance = nullptr;
    for (const ObjectDump& o : dump.objects) {
      if (o.tag == 0x21 && o.classId == c2) instance = &o;
    }
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(hex(instance->block), "0B AD F0 0D 00 00 00 07");

    const ObjectDump* holder = nullptr;
    for (const ObjectDump& o : dump.objects) {
      if (o.tag == 0x22 && o.length == 3 && be32(o.block, 0) == instance->id) holder = &o;
    }
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(holder->classId, dump.classNamed("java.lang.Object[]"));
    EXPECT_EQ(be32(holder->block, 4), 0);
    int arrayId = be32(holder->block, 8);
    const ObjectDump* array = nullptr;
    for (const ObjectDump& o : dump.objects) {
      if (o.id == arrayId) array = &o;
    }
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array->tag, 0x23);
    EXPECT_EQ(array->elementType, 10);
    EXPECT_EQ(array->length, 3);
    EXPECT_EQ(hex(array->block), "00 00 00 01 00 00 00 02 00 00 00 03");

    SnapshotTables t = allTables(file);
    bool keepRoot = false;
    for (const RootDump& root : dump.roots) {
      if (root.id != instance->id || text(t, root.name) != "keep") continue;
      keepRoot = true;
      EXPECT_EQ(text(t, root.kind), "JVMTI_HEAP_ROOT_STACK_LOCAL");
      EXPECT_GT(root.thread, 0);
      EXPECT_NE(root.threadObject, 0);
      EXPECT_EQ(methodNameOfFrame(t, root.frame), "main");
    }
    EXPECT_TRUE(keepRoot);
    for (const RootDump& root : dump.roots) EXPECT_EQ(text(t, root.kind).rfind("JVMTI_HEAP_ROOT_", 0), 0u);

    std::vector<std::string> captures;
    for (const auto& [index, row] : t[GENERATION]) {
      std::string description = text(t, row.fields[0]);
      if (row.stamp > 0 && description.rfind("Captured snapshot ", 0) == 0) captures.push_back(description);
    }
    std::vector<std::string> expected = {"Captured snapshot first.snp"};
    if (path == second) expected.push_back("Captured snapshot second.snp");
    EXPECT_EQ(captures, expected);
  }
}

// The byte offset of an instance field in the class's own part of a field
// block (the first part); -1 when the class dump has no such field.
int fieldOffset(const HeapDump& dump, const ClassDump& c, const std::string& name) {
  int offset = 0;
  for (const DumpField& field : c.instanceFields) {
    if (dump.utf8.at(field.name) == name) return offset;
    offset += HeapDump::hprofWidth(field.type);
  }
  return -1;
}

// The JVM maps the archived names of manifest attributes without loading
// their class, which HeapShapes never needs: each keeps its String name.
TEST(HeapDumpJvmTest, ArchivedObjectsOfClassesNeverLoadedKeepTheirFields) {
  std::string path = makeScratch() + "/archived.snp";
  Captured captured = captureHeapShapes({path});
  const JvmResult& result = captured.result;
  ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
  EXPECT_EQ(result.log.find("invalid field index"), std::string::npos) << result.log;
  HeapDump dump = HeapDump::read(SnapshotFile::read(path));
  int attributeName = dump.classNamed("java.util.jar.Attributes$Name");
  ASSERT_NE(attributeName, 0);
  const ClassDump& layout = dump.classes[attributeName];
  int nameOffset = fieldOffset(dump, layout, "name");
  ASSERT_GE(nameOffset, 0);
  EXPECT_GE(fieldOffset(dump, layout, "hashCode"), 0);
  std::map<int, const ObjectDump*> byId;
  for (const ObjectDump& o : dump.objects) byId[o.id] = &o;
  int string = dump.classNamed("java.lang.String");
  int instances = 0;
  for (const ObjectDump& o : dump.objects) {
    if (o.tag != 0x21 || o.classId != attributeName) continue;
    instances++;
    ASSERT_EQ(static_cast<int>(o.block.size()), layout.instanceSize);
    int referee = be32(o.block, nameOffset);
    ASSERT_EQ(byId.count(referee), 1u) << "instance " << o.id << " names object " << referee;
    EXPECT_EQ(byId[referee]->classId, string);
  }
  EXPECT_GT(instances, 0);
}

// With _old_ibm every loaded class is numbered again at the class step
// (after every object); the ids the heap passes gave them are left unused,
// and the dump still reads back whole.
TEST(HeapDumpJvmTest, WithOldIbmClassesAreNumberedAtTheClassStep) {
  std::string path = makeScratch() + "/ibm.snp";
  Captured captured = captureHeapShapes({path}, "_old_ibm");
  const JvmResult& result = captured.result;
  ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
  ASSERT_EQ(result.out, "ready\nresult: null\nheld 3 10000 195948557\n") << result.log;
  SnapshotFile file = SnapshotFile::read(path);
  HeapDump dump = HeapDump::read(file);
  int n = std::stoi(file.value("oid_count"));
  std::set<int> used;
  int lastObject = 0;
  for (const ObjectDump& o : dump.objects) {
    used.insert(o.id);
    lastObject = std::max(lastObject, o.id);
  }
  for (const auto& [id, c] : dump.classes) used.insert(id);
  for (const char* loaded : {"java.lang.Class", "java.lang.String", "C2", "Foo"}) {
    EXPECT_GT(dump.classNamed(loaded), lastObject) << loaded;
  }
  EXPECT_LT(used.size(), static_cast<size_t>(n)) << "the heap passes' class ids are not used";
  EXPECT_NE(dump.classNamed("java.lang.Class"), 1);
  int c2 = dump.classNamed("C2");
  int instances = 0;
  for (const ObjectDump& o : dump.objects) {
    if (o.tag == 0x21 && o.classId == c2) {
      instances++;
      EXPECT_EQ(hex(o.block), "0B AD F0 0D 00 00 00 07");
    }
  }
  EXPECT_EQ(instances, 1);
}

}  // namespace
}  // namespace kpxtest
