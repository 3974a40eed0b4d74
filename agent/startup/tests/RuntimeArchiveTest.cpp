// Writing the runtime archive: reuse of an identical file, healing of a
// changed one, and the safe form around foreign directories and planted
// links.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/foundation/tests/LogCapture.h"
#include "startup/RuntimeArchive.h"

namespace kpxtest {
namespace {

using testing::HasSubstr;

const std::string ARCHIVE_NAME = "kpx201911131815.jar";
const std::string BYTES = "PK\x03\x04 an archive of some length 0123456789";

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class RuntimeArchiveTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kpxarchivetestXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    myDir = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(myDir, ignored);
  }

  std::string provide(const std::string& tmpDir, const std::string& bytes, bool skip, std::string* log) {
    std::string path;
    *log = logAppendedBy([&] {
      XStringImpl<char> result = provideArchiveFile(
          tmpDir.c_str(), reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<long>(bytes.size()), skip);
      path = result.text;
    });
    return path;
  }

  std::string myDir;
};

TEST_F(RuntimeArchiveTest, WritesReusesAndHeals) {
  std::string log;
  std::string path = provide(myDir, BYTES, false, &log);
  ASSERT_EQ(path, myDir + "/" + ARCHIVE_NAME);
  EXPECT_THAT(log, HasSubstr("Jar file created: " + path));
  EXPECT_EQ(readAll(path), BYTES);
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Back-date the file so that any rewrite shows in its time.
  struct timespec old[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  EXPECT_EQ(provide(myDir, BYTES, false, &log), path);
  EXPECT_THAT(log, HasSubstr("Reusing existing jar file: " + path));
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mtim.tv_sec, 1000000);

  const std::string damaged[] = {BYTES.substr(0, BYTES.size() - 1), BYTES + "x", std::string(BYTES).replace(10, 1, "#"),
                                 ""};
  for (const std::string& bytes : damaged) {
    writeAll(path, bytes);
    EXPECT_EQ(provide(myDir, BYTES, false, &log), path);
    EXPECT_THAT(log, HasSubstr("Jar file exists but has wrong size or content: " + path));
    EXPECT_THAT(log, HasSubstr("Jar file created: " + path));
    EXPECT_EQ(readAll(path), BYTES);
  }
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(myDir), std::filesystem::directory_iterator()), 1);
}

TEST_F(RuntimeArchiveTest, SkippedVerificationUsesADifferentFileButNeverAMissingOne) {
  std::string log;
  std::string path = provide(myDir, BYTES, true, &log);
  EXPECT_THAT(log, HasSubstr("Jar file created: " + path));
  writeAll(path, "other bytes");
  EXPECT_EQ(provide(myDir, BYTES, true, &log), path);
  EXPECT_THAT(log, HasSubstr("_skip_callback_jar_verification specified, using provided jar file: " + path));
  EXPECT_EQ(readAll(path), "other bytes");
}

TEST_F(RuntimeArchiveTest, APlantedLinkIsReplacedNotFollowed) {
  std::string victim = myDir + "/victim";
  writeAll(victim, BYTES);
  std::string path = myDir + "/" + ARCHIVE_NAME;
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  std::string log;
  EXPECT_EQ(provide(myDir, BYTES, false, &log), path);
  EXPECT_THAT(log, HasSubstr("Jar file exists but has wrong size or content: " + path));
  struct stat info;
  ASSERT_EQ(lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(readAll(victim), BYTES);

  // A planted link to an identical file is not reused either.
  writeAll(victim, "victim");
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  EXPECT_EQ(provide(myDir, BYTES, true, &log), path);
  EXPECT_EQ(readAll(victim), "victim");
  EXPECT_EQ(readAll(path), BYTES);
}

TEST_F(RuntimeArchiveTest, ADirectoryOthersCanWriteGetsAPrivateSubdirectory) {
  ASSERT_EQ(chmod(myDir.c_str(), 01777), 0);
  std::string own = myDir + "/kpx-" + std::to_string(geteuid());
  std::string log;
  EXPECT_EQ(provide(myDir, BYTES, false, &log), own + "/" + ARCHIVE_NAME);
  struct stat info;
  ASSERT_EQ(lstat(own.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(provide(myDir, BYTES, false, &log), own + "/" + ARCHIVE_NAME);
  EXPECT_THAT(log, HasSubstr("Reusing existing jar file: "));
}

TEST_F(RuntimeArchiveTest, UnsafeOrMissingDirectoriesRefuse) {
  struct Case {
    const char* name;
    void (*prepare)(const std::string& dir, const std::string& own);
    std::string tmpDir;
  };
  const Case cases[] = {
      {"subdirectory others can read", [](const std::string&, const std::string& own) { mkdir(own.c_str(), 0755); },
       ""},
      {"subdirectory is a link",
       [](const std::string& dir, const std::string& own) {
         mkdir((dir + "/elsewhere").c_str(), 0700);
         symlink((dir + "/elsewhere").c_str(), own.c_str());
       },
       ""},
      {"subdirectory is a file", [](const std::string&, const std::string& own) { writeAll(own, "x"); }, ""},
      {"missing directory", [](const std::string&, const std::string&) {}, "/nonexistent/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    std::string own = myDir + "/kpx-" + std::to_string(geteuid());
    c.prepare(myDir, own);
    ASSERT_EQ(chmod(myDir.c_str(), 01777), 0);
    std::string tmpDir = c.tmpDir.empty() ? myDir : c.tmpDir;
    std::string log;
    EXPECT_EQ(provide(tmpDir, BYTES, false, &log), "");
    EXPECT_THAT(log, HasSubstr("Cannot start: failed to create jar file: " + tmpDir + "/" + ARCHIVE_NAME +
                               "; to set alternate location for the file, use startup option 'tmpdir=<directory>'. "
                               "To learn how to specify a startup option, read "));
  }
}

}  // namespace
}  // namespace kpxtest
