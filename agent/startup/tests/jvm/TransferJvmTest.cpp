// The table transfer from a real JVM: the Java side hands the native a
// socketpair end and the test reads the little-endian stream from the other
// end: framing, start-up properties, stamps, and the name of a thread that
// ended before a later transfer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent/startup/tests/jvm/JvmHarness.h"

namespace kpxtest {
namespace {

struct Entry {
  int index;
  int stamp;
  std::vector<int> ints;  // body ints; a string body is in text
  std::string text;
  bool nullText = false;
};

struct Transfer {
  std::map<int, std::vector<Entry> > tables;
  std::vector<int> order;
  size_t start = 0;
};

class Reader {
 public:
  explicit Reader(const std::string& bytes) : myBytes(bytes) {}
  bool more() const { return myPos < myBytes.size(); }
  size_t position() const { return myPos; }
  int i() {
    if (myPos + 4 > myBytes.size()) throw std::runtime_error("short stream");
    const unsigned char* p = reinterpret_cast<const unsigned char*>(myBytes.data() + myPos);
    myPos += 4;
    return static_cast<int>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<unsigned>(p[3]) << 24);
  }
  std::string bytes(int n) {
    if (n < 0 || myPos + n > myBytes.size()) throw std::runtime_error("short stream");
    std::string out = myBytes.substr(myPos, n);
    myPos += n;
    return out;
  }

 private:
  const std::string& myBytes;
  size_t myPos = 0;
};

// Body widths in ints of the tables the program transfers.
int bodyInts(int table) {
  switch (table) {
    case 1:
      return 11;  // 4 ints, long, int, 2 longs
    case 12:
      return 2;
    default:
      throw std::runtime_error("table not expected: " + std::to_string(table));
  }
}

std::vector<Transfer> parse(const std::string& bytes) {
  std::vector<Transfer> transfers;
  Reader in(bytes);
  while (in.more()) {
    Transfer t;
    t.start = in.position();
    for (int id = in.i(); id != -1; id = in.i()) {
      t.order.push_back(id);
      int n = in.i();
      std::vector<Entry>& entries = t.tables[id];
      for (int k = 0; k < n; k++) {
        Entry e;
        e.index = in.i();
        e.stamp = in.i();
        if (e.stamp > 0) {
          if (id == 0) {
            int length = in.i();
            e.nullText = length == -1;
            if (length >= 0) e.text = in.bytes(length);
          } else {
            for (int w = bodyInts(id); w > 0; w--) e.ints.push_back(in.i());
          }
        }
        entries.push_back(e);
      }
    }
    transfers.push_back(t);
  }
  return transfers;
}

const Entry* findByIndex(const std::vector<Entry>& entries, int index) {
  for (const Entry& e : entries) {
    if (e.index == index) return &e;
  }
  return nullptr;
}

TEST(TransferJvmTest, StreamsFromTheNativeOverASocketpair) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::string bytes;
  std::thread reader([&] {
    char buffer[65536];
    for (;;) {
      ssize_t n = read(fds[1], buffer, sizeof(buffer));
      if (n <= 0) break;
      bytes.append(buffer, static_cast<size_t>(n));
    }
  });
  JvmRun run;
  run.mainClass = "Transfer";
  run.arguments = {std::to_string(fds[0])};
  JvmResult result;
  {
    JvmProcess jvm(run);
    close(fds[0]);
    result = jvm.finish();
  }
  reader.join();
  close(fds[1]);
  ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
  EXPECT_EQ(result.out, "worker caught\ntransferred\n");

  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\0\0\0\0", 4));
  EXPECT_EQ(bytes.substr(bytes.size() - 4), "\xFF\xFF\xFF\xFF");
  std::vector<Transfer> transfers = parse(bytes);
  ASSERT_EQ(transfers.size(), 3u);

  // The first transfer: everything.
  const Transfer& first = transfers[0];
  EXPECT_EQ(first.order, (std::vector<int>{0, 12}));
  EXPECT_NE(bytes.find(std::string("\x0C\0\0\0", 4), first.start), std::string::npos);
  std::map<int, std::string> strings;
  for (const Entry& e : first.tables.at(0)) strings[e.index] = e.text;
  const std::vector<Entry>& properties = first.tables.at(12);
  const char* telemetryNames[] = {"telec.non.heap.memory.max.kb", "telec.unloaded.class.count",
                                  "telec.peak.thread.count", "telec.total.started.thread.count",
                                  "telec.deadlock.found", "telec.heap.memory.max.kb"};
  for (int r = 1; r <= 6; r++) {
    SCOPED_TRACE(r);
    const Entry* e = findByIndex(properties, r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stamp, 1);
    EXPECT_EQ(strings[e->ints[0]], telemetryNames[r - 1]);
    EXPECT_EQ(e->ints[1], 0);
  }
  long physicalMb = (sysconf(_SC_PHYS_PAGES) * sysconf(_SC_PAGESIZE)) >> 20;
  bool memoryFound = false;
  for (const Entry& e : properties) {
    if (strings[e.ints[0]] != "tq.system.physical.memory.mb") continue;
    memoryFound = true;
    EXPECT_EQ(e.ints[1], static_cast<int>(physicalMb));
  }
  EXPECT_TRUE(memoryFound);

  // The second: only what changed since stamp 1, the uptime among it.
  const Transfer& second = transfers[1];
  bool uptimeFound = false;
  for (const auto& [table, entries] : second.tables) {
    for (const Entry& e : entries) {
      EXPECT_GT(e.stamp > 0 ? e.stamp : -e.stamp, 1) << "table " << table << " index " << e.index;
      if (table == 12 && strings[e.ints[0]] == "kpx.uptime.ns.low") {
        uptimeFound = true;
        EXPECT_EQ(e.stamp, 2);
      }
    }
  }
  EXPECT_TRUE(uptimeFound);

  // The third: the ended thread's row names it.
  const Transfer& third = transfers[2];
  EXPECT_EQ(third.order, (std::vector<int>{0, 1}));
  for (const Entry& e : third.tables.at(0)) strings[e.index] = e.text;
  bool workerFound = false;
  for (const Entry& e : third.tables.at(1)) {
    if (e.stamp > 0 && strings[e.ints[0]] == "worker-1") {
      workerFound = true;
      EXPECT_EQ(e.stamp, 3);
      EXPECT_NE(e.ints[9] | e.ints[10], 0) << "end time";
    }
  }
  EXPECT_TRUE(workerFound) << result.log;
}

}  // namespace
}  // namespace kpxtest
