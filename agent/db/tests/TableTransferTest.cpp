// Golden bytes of the table blocks, in both byte orders: little-endian as the
// front end receives them (FileBackedSocketWriter over a socketpair) and
// big-endian as snapshot files hold them (SnapshotWriter into a file).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/db/tests/DBTestSupport.h"
#include "db/EventTable.h"
#include "foundation/FileBackedSocketWriter.h"
#include "foundation/ParallelParts.h"
#include "foundation/SnapshotWriter.h"
#include "memory/Progress.h"
#include "memory/TableWriting.h"
#include "startup/Options.h"

namespace kpxtest {
namespace {

// Expected bytes as a byte-order-free list of values.
struct Golden {
  std::vector<std::pair<int, long> > items;  // (width, value)

  Golden& i(int v) {
    items.push_back({4, v});
    return *this;
  }
  Golden& l(long v) {
    items.push_back({8, v});
    return *this;
  }
  Golden& b(int v) {
    items.push_back({1, v});
    return *this;
  }
  Golden& s(const char* text) {
    if (text == nullptr) return i(-1);
    i(static_cast<int>(std::strlen(text)));
    for (const char* p = text; *p != 0; p++) b(static_cast<unsigned char>(*p));
    return *this;
  }

  std::string bytes(bool littleEndian) const {
    std::string out;
    for (const auto& [width, value] : items) {
      for (int k = 0; k < width; k++) {
        int shift = littleEndian ? 8 * k : 8 * (width - 1 - k);
        out.push_back(static_cast<char>(static_cast<unsigned long>(value) >> shift));
      }
    }
    return out;
  }
};

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
    out.push_back(' ');
  }
  return out;
}

std::string readAll(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// What `write` produces through the transfer's writer (little-endian).
std::string throughSocket(const std::function<void(AbstractWriter&)>& write) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::string bytes;
  // Read while sending: a large block does not fit the socket's buffer.
  std::thread reader([&bytes, &fds] { bytes = readAll(fds[1]); });
  auto finish = [&] {
    close(fds[0]);
    reader.join();
    close(fds[1]);
  };
  try {
    FileBackedSocketWriter writer(fds[0]);
    write(writer);
    EXPECT_TRUE(writer.sendToSocket());
  } catch (...) {
    finish();
    throw;
  }
  finish();
  return bytes;
}

// What `write` produces through the snapshot writer (big-endian).
std::string throughFile(const std::function<void(AbstractWriter&)>& write) {
  std::string path = logDirectory() + "/golden.bin";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  {
    SnapshotWriter writer(fd, AbstractWriter::BIG_ENDIAN_ORDER);
    write(writer);
    writer.flush();
  }
  lseek(fd, 0, SEEK_SET);
  std::string bytes = readAll(fd);
  close(fd);
  unlink(path.c_str());
  return bytes;
}

void expectBothOrders(const Golden& golden, const std::function<void(AbstractWriter&)>& write) {
  EXPECT_EQ(hex(throughSocket(write)), hex(golden.bytes(true))) << "little-endian";
  EXPECT_EQ(hex(throughFile(write)), hex(golden.bytes(false))) << "big-endian";
}

class TableTransferTest : public DBTest {
 protected:
  // Records written by a case carry stamp 10; readers ask since 9.
  void SetUp() override {
    DBTest::SetUp();
    db()->currentStamp = 10;
    // Long runs of chunks are shared between threads also on small machines.
    ParallelParts::start(3);
  }

  std::function<void(AbstractWriter&)> tableWriter(int id, int since, Progress* progress = nullptr) {
    return [this, id, since, progress](AbstractWriter& writer) {
      Progress none;
      db()->tables[id]->writeTable(writer, since, 0, 0, progress != nullptr ? progress : &none);
    };
  }
};

struct RecordCase {
  const char* what;
  int table;
  int since;
  std::function<void(DB*)> fill;
  std::function<Golden(DB*)> golden;
};

TEST_F(TableTransferTest, RecordOfEachTableAndSelection) {
  const RecordCase cases[] = {
      {"string", TABLE_STRING, 9, [](DB*) { StringPool::getStrIDImpl("golden", false); },
       [](DB*) {
         int id = StringPool::getStrIDImpl("golden", false);
         return Golden().i(1).i(id).i(10).s("golden");
       }},
      {"null string", TABLE_STRING, 9, [](DB* d) { d->stringTable->getRecord(700, true)->stamp = 10; },
       [](DB*) { return Golden().i(1).i(700).i(10).s(nullptr); }},
      {"thread", TABLE_THREAD, 9,
       [](DB* d) {
         ThreadRecord* r = d->threadTable->getRecord(300, true);
         *r = {10, 11, 12, 13, 14, 0x100000002L, 1, 0x300000004L, -5};
       },
       [](DB*) { return Golden().i(1).i(300).i(10).i(11).i(12).i(13).i(14).l(0x100000002L).i(1).l(0x300000004L).l(-5); }},
      {"method", TABLE_METHOD, 9,
       [](DB* d) { *d->methodTable->getRecord(9000, true) = {10, 1, 2, 3, 4, 5, 0x880}; },
       [](DB*) { return Golden().i(1).i(9000).i(10).i(1).i(2).i(3).i(4).i(5).i(0x880); }},
      {"thread_frame", TABLE_THREAD_FRAME, 9, [](DB* d) { *d->threadFrameTable->getRecord(3, true) = {10, 7, 8}; },
       [](DB*) { return Golden().i(1).i(3).i(10).i(7).i(8); }},
      {"monitor", TABLE_MONITOR, 9, [](DB* d) { *d->monitorTable->getRecord(1, true) = {10, 1, 2, 3, 4, 5, 6}; },
       [](DB*) { return Golden().i(1).i(1).i(10).i(1).i(2).i(3).i(4).l(5).l(6); }},
      {"cpu_profiling", TABLE_CPU_PROFILING, 9,
       [](DB* d) { *d->cpuProfilingTable->getRecord(2, true) = {10, 123456789012L, 3}; },
       [](DB*) { return Golden().i(1).i(2).i(10).l(123456789012L).l(3); }},
      {"instance_count", TABLE_INSTANCE_COUNT, 9,
       [](DB* d) { *d->instanceCountTable->getRecord(1, true) = {10, 4, 5, 6}; },
       [](DB*) { return Golden().i(1).i(1).i(10).i(4).i(5).l(6); }},
      {"frame", TABLE_FRAME, 9, [](DB* d) { d->frameTable->getRecord(5, true)->stamp = 10; },
       [](DB*) { return Golden().i(1).i(5).i(10).i(-1).i(0).i(-1).i(-1); }},
      {"table_generation", TABLE_TABLE_GENERATION, 9,
       [](DB* d) { d->tableGenerationTable->setRecordModificationStamp(5, 10); },
       [](DB*) { return Golden().i(1).i(5).i(10); }},
      {"snapshot", TABLE_SNAPSHOT, 9, [](DB* d) { *d->snapshotTable->getRecord(1, true) = {10, 3, 0x1011}; },
       [](DB*) { return Golden().i(1).i(1).i(10).i(3).l(0x1011); }},
      {"alloc_info", TABLE_ALLOC_INFO, 9, [](DB* d) { *d->allocInfoTable->getRecord(4, true) = {10, 1, 2, 3}; },
       [](DB*) { return Golden().i(1).i(4).i(10).l(1).l(2).l(3); }},
      {"generation", TABLE_GENERATION, 9, [](DB* d) { *d->generationTable->getRecord(1, true) = {10, 2, 77}; },
       [](DB*) { return Golden().i(1).i(1).i(10).i(2).l(77); }},
      {"properties", TABLE_PROPERTIES, 9, [](DB* d) { d->setProperty("golden.property", -3); },
       [](DB* d) {
         int name = StringPool::getStrIDImpl("golden.property", false);
         return Golden().i(1).i(d->findPropertyRecordIndex(name)).i(10).i(name).i(-3);
       }},
      {"exception", TABLE_EXCEPTION, 9, [](DB* d) { *d->exceptionTable->getRecord(1, true) = {10, 1, 2, 0, 4, 5}; },
       [](DB*) { return Golden().i(1).i(1).i(10).i(1).i(2).i(0).i(4).l(5); }},
      {"event with 3 slots", TABLE_EVENT, 9,
       [](DB* d) {
         EventRecord* r = d->eventTable->getRecord(1, true);
         r->stamp = 10;
         r->tableId = 32;
         r->eventId = 77;
         r->values = new XVector<int, 10>();
         for (int v : {7, -8, 9}) r->values->push(v);
       },
       [](DB*) { return Golden().i(1).i(1).i(10).i(32).i(77).i(3).i(7).i(-8).i(9); }},
      {"code_point", TABLE_CODE_POINT, 9, [](DB* d) { *d->codePointTable->getRecord(1, true) = {10, 2, 3}; },
       [](DB*) { return Golden().i(1).i(1).i(10).i(2).i(3); }},
      {"call count 10 minus 4", TABLE_CALL_COUNT, 9, [](DB* d) { *d->callCountTable->getRecord(4096, true) = {10, 10, 4}; },
       [](DB*) { return Golden().i(1).i(4096).i(10).l(6); }},
      {"alloc_point", TABLE_ALLOC_POINT, 9, [](DB* d) { *d->allocPointTable->getRecord(1, true) = {10, 5, 6}; },
       [](DB*) { return Golden().i(1).i(1).i(10).i(5).i(6); }},
      {"alloc_object_count", TABLE_ALLOC_OBJECT_COUNT, 9,
       [](DB* d) { *d->allocObjectCountTable->getRecord(1, true) = {10, 3, 1}; },
       [](DB*) { return Golden().i(1).i(1).i(10).l(2); }},
      {"deleted entries carry no body, also since 0", TABLE_SNAPSHOT, 0,
       [](DB* d) {
         *d->snapshotTable->getRecord(1, true) = {-10, 0, 0};
         *d->snapshotTable->getRecord(2, true) = {10, 3, 4};
       },
       [](DB*) { return Golden().i(2).i(1).i(-10).i(2).i(10).i(3).l(4); }},
      {"selection by stamp", TABLE_CODE_POINT, 9,
       [](DB* d) {
         *d->codePointTable->getRecord(1, true) = {9, 1, 1};
         *d->codePointTable->getRecord(2, true) = {-9, 0, 0};
         *d->codePointTable->getRecord(3, true) = {-10, 0, 0};
         *d->codePointTable->getRecord(1000, true) = {10, 2, 2};
       },
       [](DB*) { return Golden().i(2).i(3).i(-10).i(1000).i(10).i(2).i(2); }},
      {"empty table", TABLE_CPU_PROFILING, 0, [](DB*) {}, [](DB*) { return Golden().i(0); }},
      {"telemetry, nothing stored", TABLE_TELE, 0, [](DB*) {}, [](DB*) { return Golden().i(0); }},
      {"telemetry with 16 values, without states", TABLE_TELE, 9,
       [](DB* d) {
         TelemetryRecord& r = d->teleTable->appendSample(10);
         for (int v = 0; v < 12; v++) r.values.set(v, v + 100);
         for (int v : {1, 2, 3, 4}) r.values.push(v);
       },
       [](DB*) {
         Golden g;
         g.i(1).i(0).i(10).i(2).i(-1);
         for (int v = 0; v < 12; v++) g.i(v + 100);
         return g.i(1).i(2).i(3).i(4);
       }},
      {"telemetry with states", TABLE_TELE, 9,
       [](DB* d) {
         d->teleTable->appendSample(9);
         TelemetryRecord& r = d->teleTable->appendSample(10);
         r.hasThreadStates = true;
         r.threadStates.push({5, 6, 7, 0x123456789L});
         r.threadStates.push({8, 0, 2, 0});
       },
       [](DB*) {
         Golden g;
         g.i(1).i(1).i(10).i(0).i(2);
         for (int v = 0; v < 12; v++) g.i(0);
         return g.i(5).i(6).i(7).l(0x123456789L).i(8).i(0).i(2).l(0);
       }},
      {"telemetry sampled on, no live thread", TABLE_TELE, 9,
       [](DB* d) { d->teleTable->appendSample(10).hasThreadStates = true; },
       [](DB*) {
         Golden g;
         g.i(1).i(0).i(10).i(0).i(0);
         for (int v = 0; v < 12; v++) g.i(0);
         return g;
       }},
  };
  // A request buffer smaller than a chunk's entries takes the writer's own
  // calls and spills between entries: the same bytes.
  for (const char* bufferOption : {"", "_request_buf_size=64"}) {
    SCOPED_TRACE(bufferOption);
    ourOptions.internalOptions.clear();
    if (*bufferOption != 0) ourOptions.internalOptions.push(XStringImpl<char>(bufferOption));
    XStringImpl<char> savedTmpDir = ourOptions.tmpDir;
    ourOptions.tmpDir = logDirectory().c_str();
    for (const RecordCase& c : cases) {
      SCOPED_TRACE(c.what);
      TearDown();
      SetUp();
      c.fill(db());
      expectBothOrders(c.golden(db()), tableWriter(c.table, c.since));
    }
    ourOptions.tmpDir = savedTmpDir;
  }
  ourOptions.internalOptions.clear();
}

// Blocks that fit the buffer, spill in place, and pass a large buffer, which
// goes on in its ring of pieces while the writer's thread writes the file.
TEST_F(TableTransferTest, ManyEntriesAcrossChunksAndFlushes) {
  // Larger blocks last: a case's records hold the earlier cases' ones.
  const std::pair<int, const char*> cases[] = {
      {600, ""},
      {600, "_request_buf_size=8192"},
      {600, "_request_buf_size=100"},
      {300000, "_request_buf_size=2097152"},
      {300000, ""},
  };
  XStringImpl<char> savedTmpDir = ourOptions.tmpDir;
  ourOptions.tmpDir = logDirectory().c_str();
  for (const auto& [count, bufferOption] : cases) {
    SCOPED_TRACE(std::to_string(count) + " " + bufferOption);
    Golden golden;
    golden.i(count);
    for (int i = 100; i < 100 + count; i++) {
      *db()->codePointTable->getRecord(i, true) = {10, i, -i};
      golden.i(i).i(10).i(i).i(-i);
    }
    ourOptions.internalOptions.clear();
    if (*bufferOption != 0) ourOptions.internalOptions.push(XStringImpl<char>(bufferOption));
    if (count <= 600) {
      expectBothOrders(golden, tableWriter(TABLE_CODE_POINT, 9));
      continue;
    }
    // Compared whole: a mismatch would print megabytes as hex.
    EXPECT_TRUE(throughSocket(tableWriter(TABLE_CODE_POINT, 9)) == golden.bytes(true));
    EXPECT_TRUE(throughFile(tableWriter(TABLE_CODE_POINT, 9)) == golden.bytes(false));
  }
  ourOptions.internalOptions.clear();
  ourOptions.tmpDir = savedTmpDir;
}

// Tables with gaps, absent chunks, deletions and old stamps spread over many
// chunks (so the runs shared between threads close up), through
// request buffers that do not spill, spill in place, and spill in halves
// while the writer goes on (an odd size too): the bytes are those of
// writing each selected record in turn.
TEST_F(TableTransferTest, ScatteredTablesThroughSpillingBuffers) {
  unsigned int seed = 26;
  auto next = [&seed](int bound) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int>((seed >> 8) % static_cast<unsigned int>(bound));
  };
  // Stamp 0 leaves a slot absent; negative stamps are deletions.
  auto randomStamp = [&next] {
    int stamp = next(5) == 0 ? 0 : 5 + next(8);
    return next(6) == 0 ? -stamp : stamp;
  };
  Golden codePoints;
  Golden exceptions;
  int codePointCount = 0;
  int exceptionCount = 0;
  Golden codePointEntries;
  Golden exceptionEntries;
  for (int i = 1; i < 40000; i++) {
    int stamp = randomStamp();
    if (stamp == 0 || (i / 256) % 9 == 4) continue;
    CodePointRecord record = {stamp, next(1 << 30) - (1 << 29), next(100000)};
    *db()->codePointTable->getRecord(i, true) = record;
    if (x_abs(stamp) <= 9) continue;
    codePointCount++;
    codePointEntries.i(i).i(stamp);
    if (stamp > 0) codePointEntries.i(record.method).i(record.line);
  }
  for (int i = 1; i < 12000; i++) {
    int stamp = randomStamp();
    if (stamp == 0) continue;
    ExceptionRecord record = {stamp, next(50), next(1000), next(1000), next(300), (static_cast<long>(next(1 << 20)) << 24) - 5};
    *db()->exceptionTable->getRecord(i, true) = record;
    if (x_abs(stamp) <= 9) continue;
    exceptionCount++;
    exceptionEntries.i(i).i(stamp);
    if (stamp > 0) {
      exceptionEntries.i(record.trn).i(record.throwFrame).i(record.catchFrame).i(record.className).l(record.count);
    }
  }
  codePoints.i(codePointCount);
  codePoints.items.insert(codePoints.items.end(), codePointEntries.items.begin(), codePointEntries.items.end());
  exceptions.i(exceptionCount);
  exceptions.items.insert(exceptions.items.end(), exceptionEntries.items.begin(), exceptionEntries.items.end());
  ASSERT_GT(codePointCount, 10000);
  ASSERT_GT(exceptionCount, 3000);

  XStringImpl<char> savedTmpDir = ourOptions.tmpDir;
  ourOptions.tmpDir = logDirectory().c_str();
  for (const char* bufferOption :
       {"_request_buf_size=100000", "_request_buf_size=262144", "_request_buf_size=300007", ""}) {
    SCOPED_TRACE(bufferOption);
    ourOptions.internalOptions.clear();
    if (*bufferOption != 0) ourOptions.internalOptions.push(XStringImpl<char>(bufferOption));
    // Compared whole: a mismatch would print megabytes as hex.
    EXPECT_TRUE(throughSocket(tableWriter(TABLE_CODE_POINT, 9)) == codePoints.bytes(true));
    EXPECT_TRUE(throughFile(tableWriter(TABLE_CODE_POINT, 9)) == codePoints.bytes(false));
    EXPECT_TRUE(throughSocket(tableWriter(TABLE_EXCEPTION, 9)) == exceptions.bytes(true));
    EXPECT_TRUE(throughFile(tableWriter(TABLE_EXCEPTION, 9)) == exceptions.bytes(false));
  }
  ourOptions.internalOptions.clear();
  ourOptions.tmpDir = savedTmpDir;
}

// Entries go into the buffer a chunk at a time, but a block that fits the
// request buffer must not be flushed early: such a transfer never spills.
TEST_F(TableTransferTest, BlockThatFitsTheRequestBufferNeverSpills) {
  // 500 entries in three chunks: 4 + 500 * 16 = 8004 bytes, under 8192
  // though the last chunk's 256 slots could take 5120 more.
  for (int i = 100; i < 600; i++) *db()->codePointTable->getRecord(i, true) = {10, i, -i};
  XStringImpl<char> savedTmpDir = ourOptions.tmpDir;
  ourOptions.tmpDir = logDirectory().c_str();
  ourOptions.internalOptions.clear();
  ourOptions.internalOptions.push(XStringImpl<char>("_request_buf_size=8192"));
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  {
    FileBackedSocketWriter writer(fds[0]);
    tableWriter(TABLE_CODE_POINT, 9)(writer);
    EXPECT_EQ(writer.spillFd, -1);
    EXPECT_EQ(writer.used, 8004);
    EXPECT_TRUE(writer.sendToSocket());
  }
  close(fds[0]);
  EXPECT_EQ(readAll(fds[1]).size(), 8004u);
  close(fds[1]);
  ourOptions.internalOptions.clear();
  ourOptions.tmpDir = savedTmpDir;
}

TEST_F(TableTransferTest, TwoTableTransferIsFramedByIdsAndEndsWithMinusOne) {
  int stamps[TABLE_COUNT] = {};
  Progress progress;
  {
    LockHolder lock(&ourLock, "test");
    // A first transfer names the properties it sets, so the second adds no strings.
    throughSocket([&](AbstractWriter& w) { writeTables(lock, nullptr, nullptr, db(), w, 0x5, 0, 0, &progress, stamps, false); });
  }
  db()->currentStamp = 11;
  for (int& s : stamps) s = 10;
  int id = StringPool::getStrIDImpl("two", false);
  *db()->methodTable->getRecord(5, true) = {11, id, id, id, id, id, 1};
  auto write = [&](AbstractWriter& w) {
    LockHolder lock(&ourLock, "test");
    writeTables(lock, nullptr, nullptr, db(), w, (1 << TABLE_STRING) | (1 << TABLE_METHOD), 0, 0, &progress, stamps,
                false);
    w.writeInt(-1);
  };
  Golden golden;
  golden.i(0).i(1).i(id).i(11).s("two");
  golden.i(2).i(1).i(5).i(11).i(id).i(id).i(id).i(id).i(id).i(1);
  golden.i(-1);
  expectBothOrders(golden, write);
}

TEST_F(TableTransferTest, SnapshotSectionTagsEveryTable) {
  int stamps[TABLE_COUNT];
  for (int& s : stamps) s = 10;
  Progress progress;
  Golden golden;
  golden.b(2).i(TABLE_CPU_PROFILING).i(0).b(2).i(TABLE_FRAME).i(0);
  expectBothOrders(golden, [&](AbstractWriter& w) {
    LockHolder lock(&ourLock, "test");
    writeTables(lock, nullptr, nullptr, db(), w, (1 << TABLE_CPU_PROFILING) | (1 << TABLE_FRAME), 0, 0, &progress,
                stamps, true);
  });
}

TEST_F(TableTransferTest, NoTableSelectedWritesNothingAndSetsTheProperties) {
  Progress progress;
  std::string bytes = throughSocket([&](AbstractWriter& w) {
    LockHolder lock(&ourLock, "test");
    writeTables(lock, nullptr, nullptr, db(), w, 1 << 20, 10, 90, &progress, nullptr, false);
  });
  EXPECT_EQ(bytes.size(), 0u);
  int low = db()->findPropertyRecordIndex(StringPool::getStrIDImpl("kpx.uptime.ns.low", false));
  ASSERT_GT(low, 0);
  EXPECT_EQ(db()->propertiesTable->getRecord(low, false)->stamp, 10);
  int limit = db()->findPropertyRecordIndex(StringPool::getStrIDImpl("kpx.event.table.limit", false));
  EXPECT_EQ(db()->propertiesTable->getRecord(limit, false)->value, 100000);
}

// The 16-byte messages a progress socket received, as percentages.
std::vector<int> progressMessages(const std::string& bytes) {
  std::vector<int> out;
  for (size_t p = 0; p + 16 <= bytes.size(); p += 16) {
    const unsigned char* m = reinterpret_cast<const unsigned char*>(bytes.data() + p);
    out.push_back((m[12] << 24) | (m[13] << 16) | (m[14] << 8) | m[15]);
  }
  return out;
}

TEST_F(TableTransferTest, ProgressOverFourEntries) {
  for (int i = 1; i <= 4; i++) *db()->codePointTable->getRecord(i, true) = {10, i, i};
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Progress progress(fds[0], 10);
  throughSocket([&](AbstractWriter& w) { db()->codePointTable->writeTable(w, 9, 10, 30, &progress); });
  close(fds[0]);
  std::string bytes = readAll(fds[1]);
  close(fds[1]);
  EXPECT_EQ(progressMessages(bytes), (std::vector<int>{15, 20, 25}));
  EXPECT_EQ(progress.last, 25);
}

TEST(ProgressTest, MessageBytesAndRange) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Progress progress(fds[0], 0);
  progress.updateProgressImpl(42);
  EXPECT_AGENT_FAILURE(progress.updateProgressImpl(100), "assertion failed");
  EXPECT_AGENT_FAILURE(progress.updateProgressImpl(0), "assertion failed");
  close(fds[0]);
  EXPECT_EQ(hex(readAll(fds[1])), "00 00 00 00 07 5B CD 15 00 01 88 F8 00 00 00 2A ");
  close(fds[1]);
  Progress silent;
  silent.updateProgressImpl(42);
}

TEST_F(TableTransferTest, FailuresOfTheBlockWriters) {
  Progress progress;
  std::string report = failureReport([&] {
    throughSocket([&](AbstractWriter& w) { db()->threadTable->writeTable(w, 0, 0, 0, nullptr); });
  });
  EXPECT_NE(report.find("DB:143"), std::string::npos) << report;
  TelemetryRecord& short_ = db()->teleTable->appendSample(10);
  short_.values.clear();
  for (int v = 0; v < 10; v++) short_.values.push(v);
  report = failureReport([&] {
    throughSocket([&](AbstractWriter& w) { db()->teleTable->writeTable(w, 0, 0, 0, &progress); });
  });
  EXPECT_NE(report.find("DB:861"), std::string::npos) << report;
}

}  // namespace
}  // namespace kpxtest
