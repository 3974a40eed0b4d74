// Snapshot capture against the fake heap: the performance snapshot file
// (owner-only, header and one table record), a path that cannot be opened,
// an existing name that is not our own single file, threads resumed in
// reverse order also when capture fails half-way, a write error that
// deletes the file, a memory snapshot on a full disk that walks no heap,
// and findSnapshot.
#include <gtest/gtest.h>
#include <pthread.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "agent/memory/tests/MemoryTestSupport.h"
#include "agent/memory/tests/SnapshotReader.h"
#include "cpu/CpuProfilingState.h"
#include "db/Clearing.h"
#include "memory/HeapDumpWriter.h"
#include "memory/SnapshotCapture.h"

namespace kpxtest {
namespace {

class SnapshotCaptureTest : public MemoryTest {
 protected:
  std::string directory;

  void SetUp() override {
    MemoryTest::SetUp();
    char pattern[] = "/tmp/kpx-capture-test-XXXXXX";
    directory = mkdtemp(pattern);
    int klass = heap.addClass("Ljava/lang/String;");
    for (int i = 0; i < 4; i++) heap.addObject(klass, 24);
  }

  // The error text, or "" for success.
  std::string capture(const std::string& path, long flags = 0) {
    size_t before = heap.newStrings.size();
    jstring result = captureSnapshotJVMTI(heap.jni(), heap.javaString(path), 0, flags);
    if (result == nullptr) return "";
    EXPECT_EQ(heap.newStrings.size(), before + 1);
    return heap.newStrings.back();
  }

  static std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static bool globalLockIsFree() {
    bool free = false;
    std::thread other([&] {
      free = pthread_mutex_trylock(&ourLock.mutex) == 0;
      if (free) pthread_mutex_unlock(&ourLock.mutex);
    });
    other.join();
    return free;
  }
};

TEST_F(SnapshotCaptureTest, APerformanceSnapshotIsTheHeaderAndOneTableRecord) {
  std::string path = directory + "/perf.snp";
  ASSERT_EQ(capture(path), "");
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  SnapshotFile file = SnapshotFile::read(path);
  ASSERT_EQ(file.records.size(), 2u);
  EXPECT_EQ(file.records[1].tag, 0x25);
  EXPECT_EQ(file.records[1].bodyOffset + file.records[1].length, file.bytes.size());
  EXPECT_EQ(file.value("oid_count"), "         0");
  EXPECT_EQ(file.value("snapshot_flags"), "33280");
  SnapshotTables tables = file.tables(1);
  EXPECT_EQ(tables.size(), 20u);
  bool counted = false;
  for (const auto& [index, row] : tables[6]) {
    const SnapshotRow& name = tables[0][static_cast<int>(row.fields[0])];
    if (name.text == "java.lang.String") counted = row.fields[1] == 4 && row.fields[2] == 96;
  }
  EXPECT_TRUE(counted);
  EXPECT_FALSE(CpuTracingPseudoLock::ourLocked);
  EXPECT_TRUE(globalLockIsFree());
}

TEST_F(SnapshotCaptureTest, AnExistingFileIsReplacedAndMadeOwnerOnly) {
  std::string path = directory + "/again.snp";
  FILE* old = fopen(path.c_str(), "w");
  fputs("old content that is longer than nothing", old);
  fclose(old);
  chmod(path.c_str(), 0644);
  ASSERT_EQ(capture(path), "");
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(SnapshotFile::read(path).records.size(), 2u);
  std::string link = directory + "/link.snp";
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  EXPECT_EQ(capture(link), "Cannot open file to write snapshot") << "a symbolic link is not followed";
}

// A name reserved for the capture may be swapped before the agent opens
// it: only a regular file of ours with no other name is written.
TEST_F(SnapshotCaptureTest, AnExistingNameThatIsNotOurOwnSingleFileIsNotWritten) {
  const std::string kept = "another file's data";
  struct Case {
    const char* name;
    std::function<bool(const std::string& path, const std::string& other)> make;  // false: not here
  };
  const Case cases[] = {
      {"hard link", [](const std::string& path, const std::string& other) {
         return link(other.c_str(), path.c_str()) == 0;
       }},
      {"fifo", [](const std::string& path, const std::string&) { return mkfifo(path.c_str(), 0600) == 0; }},
      {"another owner's file", [&](const std::string& path, const std::string&) {
         FILE* file = fopen(path.c_str(), "w");
         fputs(kept.c_str(), file);
         fclose(file);
         // Only where the test may give a file away.
         return chown(path.c_str(), 4242, 4242) == 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string other = directory + "/other-" + c.name;
    FILE* file = fopen(other.c_str(), "w");
    fputs(kept.c_str(), file);
    fclose(file);
    std::string path = directory + "/swapped-" + c.name + ".snp";
    if (!c.make(path, other)) continue;
    EXPECT_EQ(capture(path), "Cannot open file to write snapshot");
    EXPECT_EQ(readText(other), kept);
    struct stat info;
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    if (S_ISREG(info.st_mode)) {
      EXPECT_EQ(readText(path), kept);
    }
    EXPECT_TRUE(globalLockIsFree());
  }
}

TEST_F(SnapshotCaptureTest, AMissingDirectorySuspendsNothingAndMakesNoFile) {
  heap.addThread("A", &heap);
  std::string path = directory + "/missing/x.snp";
  EXPECT_EQ(capture(path), "Cannot open file to write snapshot");
  EXPECT_TRUE(heap.threadCalls.empty());
  EXPECT_EQ(heap.heapWalks, 0) << "instances counted for a file that cannot be written";
  EXPECT_NE(access((directory + "/missing").c_str(), F_OK), 0);
  EXPECT_TRUE(globalLockIsFree());
}

TEST_F(SnapshotCaptureTest, OtherThreadsAreResumedInReverseOrder) {
  heap.addThread("A", &heap);
  heap.addThread("caller", nullptr);
  heap.addThread("B", &heap.threads);
  heap.addThread("C", &heap.objects);
  ASSERT_EQ(capture(directory + "/threads.snp"), "");
  EXPECT_EQ(heap.threadCalls,
            (std::vector<std::string>{"suspend A", "suspend B", "suspend C", "resume C", "resume B", "resume A"}));
}

TEST_F(SnapshotCaptureTest, AFailureHalfWayStillResumesUnlocksAndDeletesTheFile) {
  heap.addThread("A", &heap);
  heap.addThread("B", &heap.threads);
  heap.threads[heap.addThread("broken", &heap.objects)].failStorage = true;
  std::string path = directory + "/failed.snp";
  std::string log = failureReport([&] { capture(path); });
  EXPECT_EQ(heap.threadCalls, (std::vector<std::string>{"suspend A", "suspend B", "resume B", "resume A"}));
  EXPECT_FALSE(CpuTracingPseudoLock::ourLocked);
  EXPECT_TRUE(globalLockIsFree());
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  EXPECT_NE(log.find("deleting broken snapshot file " + path + " - OK"), std::string::npos) << log;
}

TEST_F(SnapshotCaptureTest, TheWritersFirstErrorIsTheResult) {
  int fd = open("/dev/full", O_WRONLY);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  XStringImpl<char> result;
  std::string log = logAppendedBy([&] {
    LockHolder lock(&ourLock, "test");
    result = writeSnapshotNew(lock, heap.jni(), fd, 0, "/dev/full", 0, nullptr);
  });
  EXPECT_EQ(std::string(result.text), "No space left on device");
  EXPECT_NE(log.find("WSN: write error: No space left on device"), std::string::npos) << log;
  EXPECT_NE(fcntl(fd, F_GETFD), 0) << "the descriptor is closed";
}

// On a full disk a memory snapshot ends with its first write: no
// generation is added and the heap is not walked.
TEST_F(SnapshotCaptureTest, AMemorySnapshotOnAFullDiskWalksNoHeap) {
  int fd = open("/dev/full", O_WRONLY);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  int generation = Generations::ourCurrentGenerationID;
  XStringImpl<char> result;
  std::string log = logAppendedBy([&] {
    LockHolder lock(&ourLock, "test");
    result = writeSnapshotNew(lock, heap.jni(), fd, 0, "/dev/full", 1, nullptr);
  });
  EXPECT_STREQ(result.text, "No space left on device");
  EXPECT_EQ(heap.heapWalks, 0);
  EXPECT_EQ(Generations::ourCurrentGenerationID, generation);
  EXPECT_EQ(log.find("WSN: starting heap"), std::string::npos) << log;
  EXPECT_NE(log.find("WSN: write error: No space left on device"), std::string::npos) << log;
}

TEST_F(SnapshotCaptureTest, ANullPathIsAnAssertion) {
  EXPECT_AGENT_FAILURE(captureSnapshotJVMTI(heap.jni(), nullptr, 0, 0), "assertion failed: value is NULL");
  EXPECT_TRUE(globalLockIsFree());
}

TEST_F(SnapshotCaptureTest, FindSnapshotMatchesPathsExactly) {
  addSnapshotInfo("/tmp/a.snp", 1);
  addSnapshotInfo("/tmp/a.snp", 2);
  addSnapshotInfo("/tmp/b.hprof", 0x1011);
  LockHolder lock(&ourLock, "test");
  struct Case {
    const char* path;
    bool found;
  };
  for (Case c : {Case{"/tmp/a.snp", true}, Case{"/tmp/b.hprof", true}, Case{"/tmp/A.snp", false},
                 Case{"/tmp/a.snp ", false}, Case{"", false}}) {
    EXPECT_EQ(findSnapshot(lock, c.path), c.found) << c.path;
  }
}

}  // namespace
}  // namespace kpxtest
