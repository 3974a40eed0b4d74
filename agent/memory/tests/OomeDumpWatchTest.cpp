// The detector's choice of heap dump file: the java_pid file inside a
// directory, the path itself, and files that existed or vanish.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "memory/OomeSnapshotDetector.h"

namespace kpxtest {
namespace {

std::string freshDirectory() {
  char pattern[] = "/tmp/kpx-oome-test-XXXXXX";
  return mkdtemp(pattern);
}

void writeBytes(const std::string& path, int n) { std::ofstream(path) << std::string(static_cast<size_t>(n), 'x'); }

std::string changed(const OomeDumpWatch& watch) { return watch.changedFile().text; }

TEST(OomeDumpWatchTest, ThePidFileInADirectoryIsChosenWhateverItsSize) {
  std::string dir = freshDirectory();
  OomeDumpWatch watch(dir.c_str(), 4242);
  EXPECT_EQ(std::string(watch.pidFile.text), dir + "/java_pid4242.hprof");
  EXPECT_EQ(changed(watch), "");
  writeBytes(dir + "/java_pid4242.hprof", 0);
  EXPECT_EQ(changed(watch), dir + "/java_pid4242.hprof");
}

TEST(OomeDumpWatchTest, AFileNamedByThePathIsChosenWhenItAppears) {
  std::string dir = freshDirectory();
  std::string path = dir + "/x.hprof";
  OomeDumpWatch watch(path.c_str(), 1);
  EXPECT_EQ(changed(watch), "");
  writeBytes(path, 10);
  EXPECT_EQ(changed(watch), path);
}

TEST(OomeDumpWatchTest, AnOldPidFileCountsOnlyWhenItsSizeChanges) {
  std::string dir = freshDirectory();
  std::string pidFile = dir + "/java_pid7.hprof";
  writeBytes(pidFile, 5);
  OomeDumpWatch watch(dir.c_str(), 7);
  writeBytes(pidFile, 5);
  EXPECT_EQ(changed(watch), "");
  writeBytes(pidFile, 6);
  EXPECT_EQ(changed(watch), pidFile);
}

TEST(OomeDumpWatchTest, ADeletedFileDoesNotCount) {
  std::string dir = freshDirectory();
  std::string path = dir + "/y.hprof";
  writeBytes(path, 3);
  OomeDumpWatch watch(path.c_str(), 1);
  unlink(path.c_str());
  EXPECT_EQ(changed(watch), "");
}

}  // namespace
}  // namespace kpxtest
