// The marker table on private keys, whose segments are removed afterwards:
// the slot layout, names cut to the slot, stale markers and who removes
// them, free ports, a full table, a segment too small, forged slots.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "OptionsTestSupport.h"
#include "agent/foundation/tests/LogCapture.h"
#include "startup/Markers.h"

namespace {

using kpxtest::str;
using kpxtest::xs;

bool keyInUse(int key) { return shmget(key, 0, 0) != -1 || errno != ENOENT; }

// A table on two unused keys; both segments go when the test ends.
class PrivateTable {
 public:
  PrivateTable() {
    for (int n = 0; n < 128; n++) {
      int base = static_cast<int>((static_cast<unsigned int>(getpid()) << 8 | static_cast<unsigned int>(n * 2)) &
                                  0x7ffffffe);
      if (!keyInUse(base) && !keyInUse(base + 1)) {
        segmentKey = base;
        mutexKey = base + 1;
        break;
      }
    }
    EXPECT_NE(segmentKey, 0);
    table = std::make_unique<MarkerTable>(segmentKey, mutexKey);
  }
  ~PrivateTable() {
    for (int key : {segmentKey, mutexKey}) {
      int id = shmget(key, 0, 0);
      if (id != -1) shmctl(id, IPC_RMID, nullptr);
    }
  }
  // Attached by an operation that changes nothing.
  Marker* slots() {
    XVector<int, 10> ignored;
    table->fillMarked(0, ignored);
    return table->slots();
  }
  std::vector<int> marked(int mask) {
    XVector<int, 10> out;
    EXPECT_TRUE(table->fillMarked(mask, out));
    return std::vector<int>(out.items, out.items + out.length);
  }
  std::vector<int> freePorts(int from, int to, bool skip = false) {
    XVector<int, 10> ports;
    table->fillFreePorts(&ports, from, to, skip);
    return std::vector<int>(ports.items, ports.items + ports.length);
  }
  int slotsOf(int pid) {
    int count = 0;
    Marker* memory = table->slots();
    for (int i = 0; i < MarkerTable::SLOT_COUNT; i++) count += memory[i].pid == pid;
    return count;
  }

  int segmentKey = 0;
  int mutexKey = 0;
  std::unique_ptr<MarkerTable> table;
};

int deadPid() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

void forge(Marker* slot, int pid, int port, int flags, const char* name) {
  slot->pid = pid;
  slot->port = port;
  slot->flags = flags;
  std::strncpy(slot->sessionName, name, sizeof(slot->sessionName));
}

int occurrences(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) count++;
  return count;
}

// The helper program standing for an agent: it writes its marker into the
// private table and waits to be killed.
class MarkedChild {
 public:
  MarkedChild(const PrivateTable& t, int port, int flags, const char* name) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    std::string arguments[] = {std::to_string(port), std::to_string(flags), name, std::to_string(t.segmentKey),
                               std::to_string(t.mutexKey)};
    pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      setenv("TESSARO_HOME", kpxtest::logDirectory().c_str(), 1);
      execl(KPX_MARKER_HELPER, KPX_MARKER_HELPER, arguments[0].c_str(), arguments[1].c_str(), arguments[2].c_str(),
            arguments[3].c_str(), arguments[4].c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    char line[6] = {0};
    EXPECT_EQ(read(out[0], line, 6), 6);
    EXPECT_STREQ(std::string(line, 5).c_str(), "ready");
    close(out[0]);
  }
  void kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -pid;
  }
  ~MarkedChild() { kill(); }

  int pid = 0;
};

TEST(MarkerTable, MarkerLandsInItsSlotWithTheSharedLayout) {
  PrivateTable t;
  std::string log = kpxtest::logAppendedBy([&] { t.table->createMarker(47001, 5, "acc-marker"); });
  char prefix[64];
  snprintf(prefix, sizeof(prefix), "shmem %08X: OK", static_cast<unsigned int>(t.segmentKey));
  EXPECT_NE(log.find(prefix), std::string::npos) << log;

  // The segment as other processes see it: created 0666, exactly the slots.
  struct shmid_ds info;
  ASSERT_EQ(shmctl(shmget(t.segmentKey, 0, 0), IPC_STAT, &info), 0);
  EXPECT_EQ(info.shm_segsz, 1075740u);
  EXPECT_EQ(info.shm_perm.mode & 0777, 0666u);

  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(t.table->slots());
  const unsigned char* slot = bytes + (getpid() % 17929) * 60;
  int field = 0;
  std::memcpy(&field, slot + 0, 4);
  EXPECT_EQ(field, 47001);
  std::memcpy(&field, slot + 4, 4);
  EXPECT_EQ(field, 5);
  EXPECT_STREQ(reinterpret_cast<const char*>(slot + 8), "acc-marker");
  std::memcpy(&field, slot + 56, 4);
  EXPECT_EQ(field, getpid());

  EXPECT_EQ(t.marked(1), (std::vector<int>{getpid(), 47001, 5}));
  EXPECT_EQ(t.marked(4), (std::vector<int>{getpid(), 47001, 5}));
  EXPECT_EQ(t.marked(2), std::vector<int>());
  EXPECT_EQ(str(t.table->getSessionNameFromMarker(getpid())), "acc-marker");
  for (int pid : {0, -1, deadPid()}) EXPECT_EQ(str(t.table->getSessionNameFromMarker(pid)), "") << pid;
}

TEST(MarkerTable, NamesAreCutToTheSlotAndALaterMarkerReusesIt) {
  PrivateTable t;
  std::string n46(46, 'a');
  std::string n47 = std::string(44, 'b') + "xyz";
  struct Case {
    std::string name;
    std::string stored;
  } cases[] = {
      {"", ""},
      {n46, n46},
      {n47, std::string(44, 'b') + "..."},
      {std::string(300, 'c'), std::string(44, 'c') + "..."},
      {"short", "short"},
  };
  int port = 47100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    port++;
    t.table->createMarker(port, port % 3, xs(c.name));
    EXPECT_EQ(str(t.table->getSessionNameFromMarker(getpid())), c.stored);
    EXPECT_EQ(t.slotsOf(getpid()), 1);
    Marker* own = t.table->slots() + getpid() % 17929;
    EXPECT_EQ(own->port, port);
    EXPECT_EQ(own->flags, port % 3);
  }
}

TEST(MarkerTable, AgentsAreListedInSlotOrderEachOnce) {
  PrivateTable t;
  MarkedChild first(t, 47201, 1, "first");
  MarkedChild second(t, 47202, 3, "second");
  Marker* slots = t.slots();
  int a = first.pid % 17929;
  int b = second.pid % 17929;
  std::vector<int> one = {first.pid, 47201, 1};
  std::vector<int> two = {second.pid, 47202, 3};
  std::vector<int> both = a < b ? one : two;
  both.insert(both.end(), (a < b ? two : one).begin(), (a < b ? two : one).end());
  EXPECT_EQ(t.marked(-1), both);
  EXPECT_EQ(t.marked(2), two);

  // A forged second slot of the same pid is listed once, the first wins.
  Marker* spare = slots + (b + 1) % 17929;
  if (spare->pid != 0) spare = slots + (b + 2) % 17929;
  forge(spare, second.pid, 47299, 3, "forged");
  EXPECT_EQ(t.marked(2), b < (spare - slots) ? two : (std::vector<int>{second.pid, 47299, 3}));
}

TEST(MarkerTable, DeadAgentsAreRemovedByEveryOperationButTheNameLookup) {
  struct Case {
    const char* operation;
    std::function<void(PrivateTable&)> run;
    bool removes;
  } cases[] = {
      {"fillMarked", [](PrivateTable& t) { t.marked(-1); }, true},
      {"createMarker", [](PrivateTable& t) { t.table->createMarker(47301, 1, "me"); }, true},
      {"fillFreePorts", [](PrivateTable& t) { t.freePorts(47300, 47302); }, true},
      {"fillFreePorts skipping the table", [](PrivateTable& t) { t.freePorts(47300, 47302, true); }, false},
      {"getSessionNameFromMarker", [](PrivateTable& t) { t.table->getSessionNameFromMarker(1); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    PrivateTable t;
    Marker* slots = t.slots();
    int dead = deadPid();
    Marker* ghost = slots + 100;
    forge(ghost, dead, 47300, 1, "ghost-of-agent");
    // Pid 1 stands for any living process, also one that reused a pid.
    forge(slots + 200, 1, 47302, 1, "reused");
    c.run(t);
    EXPECT_EQ(str(t.table->getSessionNameFromMarker(dead)), c.removes ? "" : "ghost-of-agent");
    if (c.removes) {
      EXPECT_EQ(ghost->pid, 0);
      EXPECT_EQ(ghost->port, 0);
      EXPECT_EQ(ghost->flags, 0);
      EXPECT_EQ(ghost->sessionName[0], 0);
      // The rest of the name stays as it was.
      EXPECT_STREQ(ghost->sessionName + 1, "host-of-agent");
    }
    EXPECT_EQ(slots[200].pid, 1);
  }

  // A killed agent's slot goes at the next touch.
  PrivateTable t;
  MarkedChild child(t, 47310, 1, "killed");
  ASSERT_EQ(t.marked(1), (std::vector<int>{child.pid, 47310, 1}));
  int pid = child.pid;
  child.kill();
  EXPECT_EQ(str(t.table->getSessionNameFromMarker(pid)), "killed");
  EXPECT_EQ(t.marked(1), std::vector<int>());
  EXPECT_EQ(t.slotsOf(pid), 0);
}

TEST(MarkerTable, RunningOutOfDescriptorsRemovesNoMarker) {
  PrivateTable t;
  Marker* slots = t.slots();
  forge(slots + 7, 1, 47400, 1, "alive");
  pid_t child = fork();
  if (child == 0) {
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 64;
    setrlimit(RLIMIT_NOFILE, &limit);
    while (open("/dev/null", O_RDONLY) >= 0) {
    }
    XVector<int, 10> out;
    t.table->fillMarked(1, out);
    _exit(slots[7].pid == 1 ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(MarkerTable, FreePortsLeaveOutThePortsOfLiveAgents) {
  PrivateTable t;
  Marker* slots = t.slots();
  forge(slots + 1, 1, 47501, 1, "live");
  forge(slots + 2, 1, 0, 1, "no port");
  forge(slots + 3, deadPid(), 47503, 1, "dead");
  forge(slots + 4, 1, 47505, 0, "no flags");
  struct Case {
    int from, to;
    bool skip;
    std::vector<int> ports;
  } cases[] = {
      {47500, 47502, false, {47500, 47502}},
      {47500, 47502, true, {47500, 47501, 47502}},
      {47501, 47501, false, {}},
      {47503, 47505, false, {47503, 47504}},
      {47502, 47500, false, {}},
      {0, 2, false, {0, 1, 2}},  // the port-0 marker removes nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to) + (c.skip ? " skip" : ""));
    EXPECT_EQ(t.freePorts(c.from, c.to, c.skip), c.ports);
  }

  // The output list is emptied first.
  XVector<int, 10> ports;
  ports.push(1);
  t.table->fillFreePorts(&ports, 47502, 47502, false);
  EXPECT_EQ(ports.length, 1);
  EXPECT_EQ(ports.get(0), 47502);
}

TEST(MarkerTable, SkipAdvancedPortCheckLeavesTheMachineTableAlone) {
  bool saved = ourOptions.skipAdvancedPortCheck;
  ourOptions.skipAdvancedPortCheck = true;
  XVector<int, 10> ports;
  fillFreePorts(&ports, 47000, 47002);
  ourOptions.skipAdvancedPortCheck = saved;
  EXPECT_EQ(ports.length, 3);
  EXPECT_EQ(ourMarkerTable.slots(), nullptr);
}

TEST(MarkerTable, FullTableStoresNothing) {
  PrivateTable t;
  Marker* slots = t.slots();
  for (int i = 0; i < MarkerTable::SLOT_COUNT; i++) forge(slots + i, 1, 40000, 1, "init");
  std::string log = kpxtest::logAppendedBy([&] { t.table->createMarker(47601, 1, "late"); });
  EXPECT_EQ(occurrences(log, "warning: findMarkerByPid: no free slots in 0\n"), 1) << log;
  EXPECT_EQ(t.slotsOf(getpid()), 0);
  EXPECT_EQ(str(t.table->getSessionNameFromMarker(getpid())), "");
}

TEST(MarkerTable, SmallerOldSegmentLeavesTheTableUnavailable) {
  PrivateTable t;
  ASSERT_NE(shmget(t.segmentKey, 100, IPC_CREAT | IPC_EXCL | 0600), -1);
  std::string log = kpxtest::logAppendedBy([&] {
    XVector<int, 10> out;
    EXPECT_FALSE(t.table->fillMarked(-1, out));
    EXPECT_EQ(out.length, 0);
    t.table->createMarker(47701, 1, "nowhere");
    EXPECT_EQ(str(t.table->getSessionNameFromMarker(getpid())), "");
    EXPECT_EQ(t.freePorts(47700, 47701), (std::vector<int>{47700, 47701}));
    EXPECT_FALSE(t.table->fillMarked(-1, out));
  });
  char line[64];
  snprintf(line, sizeof(line), "shmem %08X: shmget(): errno=%d ", static_cast<unsigned int>(t.segmentKey), EINVAL);
  EXPECT_EQ(occurrences(log, line), 1) << log;
  EXPECT_EQ(occurrences(log, "shmget()"), 1) << log;
  EXPECT_EQ(t.table->slots(), nullptr);
}

TEST(MarkerTable, NameWithoutTerminatorEndsInItsSlot) {
  PrivateTable t;
  Marker* slots = t.slots();
  Marker* slot = slots + 10;
  std::memset(slot, 'x', sizeof(Marker));
  slot->pid = 1;
  // The next slot's bytes must not join the name.
  std::memset(slots + 11, 'y', sizeof(Marker));
  slots[11].pid = 0;
  EXPECT_EQ(str(t.table->getSessionNameFromMarker(1)), std::string(47, 'x'));
}

TEST(MarkerTable, ThreadsMeetingAtFirstUseAttachOnce) {
  PrivateTable t;
  std::string log = kpxtest::logAppendedBy([&] {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++) {
      threads.emplace_back([&] { EXPECT_EQ(str(t.table->getSessionNameFromMarker(getpid())), ""); });
    }
    for (std::thread& thread : threads) thread.join();
  });
  EXPECT_EQ(occurrences(log, ": OK\n"), 1) << log;
}

TEST(MarkerTable, ProgrammingErrorsAreAssertions) {
  EXPECT_AGENT_FAILURE(findMarkerByPid(-1, 1, false), "assertion failed");
  EXPECT_AGENT_FAILURE(findMarkerByPid(1, 1, false), "assertion failed");
  EXPECT_AGENT_FAILURE(findMarkerByPid(0, 1, false), "assertion failed");
  EXPECT_AGENT_FAILURE(fillFreePorts(nullptr, 1, 2), "assertion failed: value is NULL");
  std::string report = kpxtest::failureReport([] { findMarkerByPid(1, 1, false); });
  EXPECT_NE(report.find("MarkersOnSharedMemory:557"), std::string::npos) << report;
}

}  // namespace
