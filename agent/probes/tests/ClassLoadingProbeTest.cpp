// The class-loading probe's unload path over a real database: names handed
// back by freed classes become "unloaded" rows at the next flush, as the
// probe's mode at unloading and at the flush allows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "ProbeTestSupport.h"
#include "db/DB.h"
#include "db/EventTable.h"
#include "db/StringPool.h"
#include "foundation/LockHolder.h"
#include "foundation/SnapshotWriter.h"
#include "memory/Progress.h"
#include "memory/TableWriting.h"
#include "probes/ClassLoadingProbe.h"
#include "probes/TopProbe.h"
#include "startup/AgentFlags.h"
#include "startup/JvmtiUtils.h"

namespace kpxtest {
namespace {

class ClassLoadingProbeTest : public ProbeRegistryTest {
 protected:
  void SetUp() override {
    ProbeRegistryTest::SetUp();
    DB::createAndInitializeDB(3600);
    ClassLoadingProbe::createTopProbeByName("com.tessaro.probes.builtin.ClassLoading");
    ASSERT_NE(ClassLoadingProbe::ourTopProbe, nullptr);
  }
  void TearDown() override {
    destroyTestDatabase();
    ProbeRegistryTest::TearDown();
  }

  int rows() { return findEventTable(ourDB, ClassLoadingProbe::ourTableIndex)->rowCount; }

  void flush() {
    LockHolder lock(&ourLock, "ClassLoadingProbeTest:1");
    ClassLoadingProbe::flushUnloadedClassesToDB(lock);
  }

  void unload(const char* name) {
    ClassLoadingProbe::onClassUnload(reinterpret_cast<jlong>(new XStringImpl<char>(name)));
  }
};

// Registrations by name on two threads at once: one table, listed once.
TEST_F(ClassLoadingProbeTest, ConcurrentRegistrationsCreateOneTable) {
  for (int round = 0; round < 20; round++) {
    TopProbe* probe = ClassLoadingProbe::ourTopProbe;
    probe->eventTableIndexes.clear();
    ClassLoadingProbe::ourTopProbe = nullptr;
    ClassLoadingProbe::ourTableIndex = -1;
    std::atomic<int> ready(0);
    auto registration = [&] {
      ready++;
      while (ready.load() < 2) std::this_thread::yield();
      ClassLoadingProbe::createTopProbeByName("com.tessaro.probes.builtin.ClassLoading");
    };
    std::thread first(registration);
    std::thread second(registration);
    first.join();
    second.join();
    ASSERT_EQ(ClassLoadingProbe::ourTopProbe, probe);
    ASSERT_EQ(probe->eventTableIndexes.length, 1) << "round " << round;
    EXPECT_EQ(probe->eventTableIndexes[0], ClassLoadingProbe::ourTableIndex);
  }
}

TEST_F(ClassLoadingProbeTest, UnloadedRowsFollowTheModeAtUnloadingAndAtTheFlush) {
  struct Case {
    const char* name;
    PROBE_ACTIVITY_MODE atUnload;
    PROBE_ACTIVITY_MODE atFlush;
    long status;
    int rows;
  };
  const long autoActive = 0x4;
  const Case cases[] = {
      {"on", PROBE_ACTIVITY_MODE_ON, PROBE_ACTIVITY_MODE_ON, 0, 1},
      {"off at unloading", PROBE_ACTIVITY_MODE_OFF, PROBE_ACTIVITY_MODE_ON, 0, 0},
      {"off at the flush", PROBE_ACTIVITY_MODE_ON, PROBE_ACTIVITY_MODE_OFF, 0, 0},
      {"auto while sampling", PROBE_ACTIVITY_MODE_AUTO, PROBE_ACTIVITY_MODE_AUTO, autoActive, 1},
      {"auto while stopped", PROBE_ACTIVITY_MODE_AUTO, PROBE_ACTIVITY_MODE_AUTO, 0, 0},
  };
  for (const Case& c : cases) {
    int before = rows();
    ourStatus = c.status;
    ClassLoadingProbe::ourTopProbe->activityMode = c.atUnload;
    unload("demo.Gone");
    ClassLoadingProbe::onClassUnload(0);
    ClassLoadingProbe::ourTopProbe->activityMode = c.atFlush;
    flush();
    EXPECT_EQ(rows() - before, c.rows) << c.name;
  }
  // The names were all written or freed: nothing is left for a later flush.
  ClassLoadingProbe::ourTopProbe->activityMode = PROBE_ACTIVITY_MODE_ON;
  int before = rows();
  flush();
  EXPECT_EQ(rows(), before);
  EXPECT_GT(StringPool::getStrIDImpl("demo.Gone", false), 0);
}

// Transfers and snapshots write the pending "unloaded" rows before the
// tables, without waiting for a telemetry point.
TEST_F(ClassLoadingProbeTest, WritingTheTablesFlushesUnloadedNames) {
  ClassLoadingProbe::ourTopProbe->activityMode = PROBE_ACTIVITY_MODE_ON;
  unload("demo.GoneBeforeTransfer");
  int before = rows();
  int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(sink, 0);
  {
    SnapshotWriter writer(sink, AbstractWriter::LITTLE_ENDIAN_ORDER);
    Progress progress;
    LockHolder lock(&ourLock, "ClassLoadingProbeTest:2");
    writeTables(lock, nullptr, nullptr, ourDB, writer, 0, 0, 0, &progress, nullptr, false);
  }
  close(sink);
  EXPECT_EQ(rows(), before + 1);
  EXPECT_GT(StringPool::getStrIDImpl("demo.GoneBeforeTransfer", false), 0);
}

TEST_F(ClassLoadingProbeTest, RowCellsGoThroughTheTablesSlots) {
  // No record, or no table: nothing to fill, nothing thrown.
  LockHolder lock(&ourLock, "ClassLoadingProbeTest:2");
  fillRow(lock, nullptr, 1, 2);
  int table = ClassLoadingProbe::ourTableIndex;
  EventRecord* record = createEventTableRecord(lock, table, 900001, 5, 0, 0);
  ASSERT_NE(record, nullptr);
  fillRow(lock, record, 11, 12);
  EventTable* events = findEventTable(ourDB, table);
  EXPECT_EQ(record->values->get(events->intSlot(3)), 11);
  EXPECT_EQ(record->values->get(events->intSlot(4)), 12);
  EXPECT_EQ(record->stamp, ourDB->currentStamp);
}

TEST(ClassLoadingProbeNames, PreparedClassNamesEqualTheGeneralConversion) {
  // The one-copy conversion of the preparation path gives the same bytes as
  // the general one for every "L<name>;" signature, and leaves the others to
  // it.
  const char* const converted[] = {
      "Ldemo/Loaded;",
      "LNoPackage;",
      "Ljava/lang/String;",
      "Lcom/example/deeply/nested/pkg/Outer$Inner$1;",
      "Lcom/example/Owner$$Lambda$14.0x0000000800c03000;",
      "Lcom/example/\xc3\xa9t\xc3\xa9/Caf\xc3\xa9;",
      "L;",
  };
  for (const char* signature : converted) {
    XStringImpl<char>* name = newDottedClassName(signature);
    ASSERT_NE(name, nullptr) << signature;
    XStringImpl<char> expected = classSignatureToJavaName(XStringImpl<char>(signature));
    EXPECT_EQ(std::string(name->text, name->length), std::string(expected.text, expected.length)) << signature;
    EXPECT_EQ(name->text[name->length], '\0') << signature;
    delete name;
  }
  const char* const general[] = {"[Ljava/lang/String;", "[I", "I", "Ljava/lang/String", "java/lang/String;", "L", ""};
  for (const char* signature : general) EXPECT_EQ(newDottedClassName(signature), nullptr) << signature;
}

}  // namespace
}  // namespace kpxtest
