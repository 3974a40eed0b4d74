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

// mkdir's mode passes through the umask; chmod's does not.
void makeDirectory(const std::string& path, mode_t mode) {
  mkdir(path.c_str(), 0700);
  chmod(path.c_str(), mode);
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

// A kpx-<uid> left from before is taken when only this user can change it,
// whoever may read it; anything else refuses the start.
TEST_F(RuntimeArchiveTest, PrivateSubdirectoryIsTakenOnlyWhenOthersCannotChangeIt) {
  struct Case {
    const char* name;
    void (*prepare)(const std::string& dir, const std::string& own);
    bool taken;
    std::string tmpDir;  // empty: the test's directory
  };
  const Case cases[] = {
      {"owner only", [](const std::string&, const std::string& own) { makeDirectory(own, 0700); }, true, ""},
      {"others can read", [](const std::string&, const std::string& own) { makeDirectory(own, 0755); }, true, ""},
      {"group can write", [](const std::string&, const std::string& own) { makeDirectory(own, 0775); }, false, ""},
      {"others can write", [](const std::string&, const std::string& own) { makeDirectory(own, 0757); }, false, ""},
      {"another owner",
       [](const std::string&, const std::string& own) {
         makeDirectory(own, 0700);
         if (chown(own.c_str(), geteuid() + 1, static_cast<gid_t>(-1)) != 0) ADD_FAILURE() << "chown";
       },
       false, ""},
      {"a link",
       [](const std::string& dir, const std::string& own) {
         mkdir((dir + "/elsewhere").c_str(), 0700);
         symlink((dir + "/elsewhere").c_str(), own.c_str());
       },
       false, ""},
      {"a file", [](const std::string&, const std::string& own) { writeAll(own, "x"); }, false, ""},
      {"missing directory", [](const std::string&, const std::string&) {}, false, "/nonexistent/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "another owner" && geteuid() != 0) continue;  // only root can give it away
    TearDown();
    SetUp();
    std::string own = myDir + "/kpx-" + std::to_string(geteuid());
    c.prepare(myDir, own);
    ASSERT_EQ(chmod(myDir.c_str(), 01777), 0);
    std::string tmpDir = c.tmpDir.empty() ? myDir : c.tmpDir;
    std::string log;
    std::string path = provide(tmpDir, BYTES, false, &log);
    if (c.taken) {
      EXPECT_EQ(path, own + "/" + ARCHIVE_NAME);
      EXPECT_EQ(readAll(path), BYTES);
      continue;
    }
    EXPECT_EQ(path, "");
    EXPECT_THAT(log, HasSubstr("Cannot start: failed to create jar file: " + tmpDir + "/" + ARCHIVE_NAME +
                               "; to set alternate location for the file, use startup option 'tmpdir=<directory>'. "
                               "To learn how to specify a startup option, read "));
  }
}

}  // namespace
}  // namespace kpxtest
