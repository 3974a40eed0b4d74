// Capture work folders in a real JVM: a start removes only the folders no
// capture holds locked (and, without a lock file, only old ones of ended
// processes), a process killed during a capture leaves its folder to the
// next start, and a start in another pid namespace leaves a capture in
// flight whole.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/memory/tests/SnapshotReader.h"
#include "agent/startup/tests/jvm/JvmHarness.h"
#include "agent/startup/tests/triggers/TriggersTestSupport.h"

namespace kpxtest {
namespace {

const std::string REMOVED = "Removed the capture work folder of ended process ";

// Holds a whole-file write lock, as a capture does, until destroyed.
class HeldLock {
 public:
  explicit HeldLock(const std::string& path) : myFd(open(path.c_str(), O_RDWR)) {
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    myLocked = myFd >= 0 && fcntl(myFd, F_SETLK, &lock) == 0;
  }
  ~HeldLock() {
    if (myFd >= 0) close(myFd);
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  bool locked() const { return myLocked; }

 private:
  int myFd;
  bool myLocked = false;
};

std::string endedPid() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return std::to_string(child);
}

// A program whose periodic captures each take 12 s in their native.
JvmRun slowCapturing(std::string* dir) {
  JvmRun run = runWithSnapshotFolder("Holder", dir);
  run.agentOptions = "periodicperf=1,dir=" + *dir;
  run.environment = {std::string("LD_PRELOAD=") + KPX_INJECTED_FAULT_LIBRARY,
                     "KPX_INJECTED_FAULT=snapshot capture is slow"};
  return run;
}

// Whether /proc/locks has a lock on the file's inode.
bool lockHeld(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino);
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 6 && fields >> field; i++) {
    }
    if (field.size() > inode.size() && field.compare(field.size() - inode.size(), inode.size(), inode) == 0) {
      return true;
    }
  }
  return false;
}

// The capture is in flight, held up in its native, once its work folder
// is there and its lock file locked: the folder is made a moment before.
bool waitForCaptureInFlight(JvmProcess& process, const std::string& dir) {
  if (!process.waitForOutput("waiting", 30)) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto locked = [&] {
    std::vector<std::string> names = filesIn(dir);
    return names.size() == 1 && lockHeld(dir + "/" + names[0] + "/lock");
  };
  while (!locked() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return locked();
}

void setAge(const std::string& path, long seconds) {
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// A start judges each work folder by its lock where it has a lock file: a
// lock held (whatever process the name gives) keeps it, one it can take
// removes it. Without a lock file the folder goes only when its process
// has ended and it is older than the margin; a clock set back makes a
// folder young. A link in place of the folder or of its lock file, another
// user's folder and a name without a process id stay; what links point to
// is never touched.
TEST(WorkFolderJvmTest, AStartRemovesOnlyTheWorkFoldersNoCaptureHolds) {
  const std::string dead = endedPid();
  const std::string live = std::to_string(getpid());
  const long HOUR = 3600;
  std::string dir;
  JvmRun run = runWithSnapshotFolder("ExitWays", &dir);
  std::string outside = run.scratch + "/outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  writeFile(outside + "/keep.hprof", "not a dump of ours");
  struct Entry {
    std::string name;
    enum { LOCKED, UNLOCKED, LOCKLESS, LOCK_LINK, FOLDER_LINK, OTHER_USERS } kind;
    long ageSeconds;  // negative: in the future
    bool removed;
    const char* said;  // the log line's reason when kept with one
  };
  const std::vector<Entry> entries = {
      {".snapshot-" + dead + "-1", Entry::LOCKED, HOUR, false, nullptr},
      {".snapshot-" + live + "-2", Entry::LOCKED, 0, false, nullptr},
      {".snapshot-" + dead + "-3", Entry::UNLOCKED, 0, true, nullptr},
      {".snapshot-" + live + "-4", Entry::UNLOCKED, 0, true, nullptr},
      {".snapshot-" + dead + "-5", Entry::LOCKLESS, HOUR, true, nullptr},
      {".snapshot-" + dead + "-6", Entry::LOCKLESS, 0, false, nullptr},
      {".snapshot-" + live + "-7", Entry::LOCKLESS, HOUR, false, nullptr},
      {".snapshot-" + dead + "-8", Entry::LOCKLESS, -HOUR, false, nullptr},
      {".snapshot-" + dead + "-9", Entry::LOCK_LINK, HOUR, false, "its lock file is not a regular file"},
      {".snapshot-" + dead + "-10", Entry::FOLDER_LINK, HOUR, false, nullptr},
      {".snapshot-" + dead + "-11", Entry::OTHER_USERS, HOUR, false, "of another user"},
      {".snapshot-12", Entry::UNLOCKED, HOUR, false, nullptr},
  };
  bool canGiveAway = geteuid() == 0;
  std::vector<std::unique_ptr<HeldLock>> locks;
  for (const Entry& e : entries) {
    std::string path = dir + "/" + e.name;
    if (e.kind == Entry::FOLDER_LINK) {
      ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0);
      continue;
    }
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    writeFile(path + "/app.snp", "cut short");
    if (e.kind == Entry::LOCK_LINK) {
      ASSERT_EQ(symlink((outside + "/keep.hprof").c_str(), (path + "/lock").c_str()), 0);
    } else if (e.kind != Entry::LOCKLESS) {
      writeFile(path + "/lock", "");
    }
    if (e.kind == Entry::LOCKED) {
      locks.push_back(std::make_unique<HeldLock>(path + "/lock"));
      ASSERT_TRUE(locks.back()->locked()) << path;
    }
    if (e.kind == Entry::OTHER_USERS && canGiveAway) {
      ASSERT_EQ(chown((path + "/app.snp").c_str(), 4242, 4242), 0);
      ASSERT_EQ(chown((path + "/lock").c_str(), 4242, 4242), 0);
      ASSERT_EQ(chown(path.c_str(), 4242, 4242), 0);
    }
    setAge(path, e.ageSeconds);
  }
  run.agentOptions = "dir=" + dir;
  JvmResult result = runJvm(run);
  ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
  EXPECT_EQ(result.out, "main ran\n");

  for (const Entry& e : entries) {
    SCOPED_TRACE(e.name);
    if (e.kind == Entry::OTHER_USERS && !canGiveAway) continue;
    std::string path = dir + "/" + e.name;
    struct stat info;
    EXPECT_EQ(lstat(path.c_str(), &info) == 0, !e.removed) << joined(filesIn(dir)) << result.log;
    std::string pid = e.name.substr(10, e.name.rfind('-') - 10);
    bool logged = result.log.find(REMOVED + pid + ": " + path + "\n") != std::string::npos;
    EXPECT_EQ(logged, e.removed) << result.log;
    if (e.said != nullptr) {
      EXPECT_EQ(linesWith(result.log, "Capture work folder left: " + path + ": " + e.said).size(), 1u) << result.log;
    }
  }
  EXPECT_EQ(readFileText(outside + "/keep.hprof"), "not a dump of ours");
  EXPECT_EQ(result.err.find("work folder"), std::string::npos) << "the log's only";
}

// A process killed in the middle of a capture leaves nothing under a
// snapshot's name, only its hidden work folder, which the next start that
// uses the snapshot folder removes.
TEST(WorkFolderJvmTest, AProcessKilledDuringACaptureLeavesNoSnapshotBehind) {
  std::string dir;
  JvmRun run = slowCapturing(&dir);
  JvmProcess process(run);
  ASSERT_TRUE(waitForCaptureInFlight(process, dir)) << readLogs(run.scratch + "/log");
  ASSERT_EQ(kill(process.pid(), SIGKILL), 0);
  const std::string killed = std::to_string(process.pid());
  process.finish();
  std::vector<std::string> names = filesIn(dir);
  ASSERT_EQ(names.size(), 1u) << joined(names);
  EXPECT_EQ(names[0].rfind(".snapshot-" + killed + "-", 0), 0u) << names[0];

  JvmRun next;
  next.mainClass = "ExitWays";
  next.agentOptions = "dir=" + dir;
  JvmResult result = runJvm(next);
  ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
  EXPECT_EQ(filesIn(dir).size(), 0u) << joined(filesIn(dir));
  EXPECT_NE(result.log.find(REMOVED + killed + ": " + dir + "/" + names[0]), std::string::npos) << result.log;
}

// A program in a pid namespace of its own (a container) shares the
// snapshot folder with one outside it that is capturing: its start sees
// no process of the capture's id, and still leaves the capture whole.
TEST(WorkFolderJvmTest, AStartInAnotherPidNamespaceLeavesACaptureInFlightWhole) {
  const std::vector<std::string> unshare = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child"};
  std::string said;
  std::vector<std::string> probe = unshare;
  probe.push_back("/bin/true");
  if (access(unshare[0].c_str(), X_OK) != 0 || runTool(probe, &said) != 0) {
    GTEST_SKIP() << "no new pid namespace here (unshare needs root): " << said;
  }
  std::string dir;
  JvmRun capturing = slowCapturing(&dir);
  JvmProcess process(capturing);
  ASSERT_TRUE(waitForCaptureInFlight(process, dir)) << readLogs(capturing.scratch + "/log");

  JvmRun starting;
  starting.launcher = unshare;
  starting.mainClass = "ExitWays";
  starting.agentOptions = "dir=" + dir;
  JvmResult started = runJvm(starting);
  ASSERT_EQ(started.exitCode, 0) << started.err << started.log;
  EXPECT_EQ(started.out, "main ran\n");
  EXPECT_EQ(started.log.find(REMOVED), std::string::npos) << started.log;

  EXPECT_TRUE(waitForLog(capturing.scratch, "Snapshot captured: ", 50));
  process.writeLine("end");
  JvmResult result = process.finish();
  ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
  EXPECT_EQ(result.log.find("Snapshot capture failed"), std::string::npos) << result.log;
  std::vector<std::string> captured = linesWith(result.log, "Snapshot captured: ");
  ASSERT_FALSE(captured.empty()) << result.log;
  std::string path = namedPath(captured[0], "Snapshot captured: ");
  EXPECT_NO_THROW(SnapshotFile::read(path).tables(1)) << path;
}

}  // namespace
}  // namespace kpxtest
