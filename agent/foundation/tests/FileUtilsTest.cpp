// File helpers: opening modes, whole-file reads, directory listing, class
// search, directory creation, sizes, names and the buffered byte reader.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "foundation/FileUtils.h"

namespace fs = std::filesystem;
using XS = XStringImpl<char>;

namespace {

std::string str(const XS& s) { return std::string(s.text, s.length); }

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::vector<std::string> sorted(const XVectorSafe<XS>& v) {
  std::vector<std::string> out;
  for (int i = 0; i < v.length; i++) out.push_back(str(v[i]));
  std::sort(out.begin(), out.end());
  return out;
}

class FileUtilsTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kpxfiletestXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  XS path(const std::string& name) const { return XS((dir_ + "/" + name).c_str()); }
  std::string dir_;
};

TEST_F(FileUtilsTest, OpeningModes) {
  EXPECT_EQ(openFileForAppend(path("missing")), -1);
  EXPECT_EQ(openFileForRead(path("missing")), -1);

  writeFile(dir_ + "/existing", "0123456789");
  int fd = openFileForAppend(path("existing"));
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "ab", 2), 2);  // from offset 0, nothing cut
  close(fd);
  EXPECT_EQ(readAll(dir_ + "/existing"), "ab23456789");

  EXPECT_EQ(openFileForWriteExclusive(path("existing")), -1);
  fd = openFileForWriteExclusive(path("fresh"));
  ASSERT_GE(fd, 0);
  close(fd);

  fd = openFileForWrite(path("existing"));
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(getFileSize(path("existing")), 0);

  fd = openFileForReadAndWrite(path("rw"));
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(setFileSize(fd, 4096));
  close(fd);
  EXPECT_EQ(getFileSize(path("rw")), 4096);
  EXPECT_TRUE(x_deleteFile(path("rw")));
  EXPECT_FALSE(x_deleteFile(path("rw")));
}

TEST_F(FileUtilsTest, WholeFileReads) {
  std::string bytes("a\0b\0\xff", 5);
  std::string big(30000, 'z');
  writeFile(dir_ + "/bytes", bytes);
  writeFile(dir_ + "/big", big);
  writeFile(dir_ + "/empty", "");

  XS text = readTextFileContentOrEmpty(path("bytes"));
  EXPECT_EQ(text.length, 5);
  EXPECT_EQ(str(text), bytes);
  EXPECT_EQ(str(readTextFileContentOrEmpty(path("missing"))), "");
  EXPECT_EQ(readTextFileContentOrEmpty(path("big")).length, 30000);

  XVector<unsigned char, 10> v;
  v.push('!');
  readFile(path("missing"), &v);
  readFile(path("empty"), &v);
  EXPECT_EQ(v.length, 1);
  readFile(path("big"), &v);
  EXPECT_EQ(v.length, 30001);

  XVector<unsigned char, 10> fromDescriptor;
  int fd = openFileForRead(path("bytes"));
  readFile(fd, &fromDescriptor);
  close(fd);
  ASSERT_EQ(fromDescriptor.length, 5);
  EXPECT_EQ(fromDescriptor.get(4), 0xff);

  EXPECT_AGENT_FAILURE(readFile(static_cast<FILE*>(nullptr)), "error at FileUtils:69: assertion failed: value is NULL");
  FILE* stream = fopen((dir_ + "/bytes").c_str(), "rb");
  EXPECT_AGENT_FAILURE(readFile(stream, nullptr), "error at FileUtils:70: assertion failed: value is NULL");
  fclose(stream);
  EXPECT_AGENT_FAILURE(readFile(0, nullptr), "error at FileUtils:87: assertion failed: value is NULL");
}

TEST_F(FileUtilsTest, ListingAndDirectories) {
  fs::create_directory(dir_ + "/d");
  writeFile(dir_ + "/d/a", "");
  writeFile(dir_ + "/d/b", "");
  XVectorSafe<XS> names;
  FileSearch::listFiles(path("d"), &names);
  EXPECT_EQ(sorted(names), (std::vector<std::string>{".", "..", "a", "b"}));
  XVectorSafe<XS> none;
  FileSearch::listFiles(path("missing"), &none);
  EXPECT_EQ(none.length, 0);
  EXPECT_AGENT_FAILURE(FileSearch::listFiles(path("d"), nullptr),
                       "error at FileUtils:337: assertion failed: value is NULL");

  EXPECT_TRUE(FileSearch::isDirectory(path("d")));
  EXPECT_TRUE(FileSearch::isDirectory(path("d/")));
  EXPECT_FALSE(FileSearch::isDirectory(path("d/a")));
  EXPECT_EQ(getFileSize(path("d")), -1);
  EXPECT_EQ(getFileSize(path("d/a")), 0);
  EXPECT_EQ(getFileSize(path("missing")), -1);
}

TEST_F(FileUtilsTest, FindClasses) {
  fs::create_directories(dir_ + "/a/b");
  for (const char* name : {"Probe.class", "Probe$1.class", "Probe$Inner.class", "ProbeX.class", "Probes.class",
                           "Probe$1.txt", "Other.class"}) {
    writeFile(dir_ + "/a/b/" + name, "");
    writeFile(dir_ + "/" + name, "");
  }
  struct Case {
    std::string root, className;
    std::vector<std::string> found;
  } cases[] = {
      {dir_, "a.b.Probe", {dir_ + "/a/b/Probe$1.class", dir_ + "/a/b/Probe$Inner.class", dir_ + "/a/b/Probe.class"}},
      {dir_ + "/", "a/b/Probe", {dir_ + "/a/b/Probe$1.class", dir_ + "/a/b/Probe$Inner.class", dir_ + "/a/b/Probe.class"}},
      {dir_, "Probe", {dir_ + "/Probe$1.class", dir_ + "/Probe$Inner.class", dir_ + "/Probe.class"}},
      {dir_, "x.Missing", {}},
  };
  for (const Case& c : cases) {
    XVectorSafe<XS> paths;
    FileSearch::findClasses(c.root.c_str(), c.className.c_str(), &paths);
    EXPECT_EQ(sorted(paths), c.found) << c.className;
  }
  EXPECT_AGENT_FAILURE(FileSearch::findClasses(dir_.c_str(), "Probe", nullptr),
                       "error at FileUtils:231: assertion failed: value is NULL");
}

TEST_F(FileUtilsTest, MakeDirectories) {
  x_mkdirs(path("x/y"));
  EXPECT_TRUE(fs::is_directory(dir_ + "/x/y"));
  x_mkdirs(XS((dir_ + "//p///q/").c_str()));
  EXPECT_TRUE(fs::is_directory(dir_ + "/p/q"));
  x_mkdirs(path("x/y"));  // already there
  x_mkdirs("/kpx-single-component-is-taken-to-exist");
  EXPECT_FALSE(fs::exists("/kpx-single-component-is-taken-to-exist"));
  EXPECT_AGENT_FAILURE(x_mkdirs(""), "error at FileUtils:190: assertion failed");
}

TEST_F(FileUtilsTest, Names) {
  struct Case {
    const char *path, *name;
  } cases[] = {{"dir/sub/", ""}, {"C:\\dir\\file.log", "file.log"}, {"bare", "bare"}, {"/a/b\\c", "c"}, {"", ""}};
  for (const Case& c : cases) EXPECT_EQ(str(getFileName(c.path)), c.name) << c.path;
  EXPECT_EQ(str(getAbsoluteFilePath("/no/such/path/x")), "/no/such/path/x");
  fs::create_directory(dir_ + "/real");
  EXPECT_EQ(str(getAbsoluteFilePath(path("real/../real/."))), fs::canonical(dir_ + "/real").string());
}

TEST_F(FileUtilsTest, BufferedByteReader) {
  writeFile(dir_ + "/r", std::string("\x01\x00\xfe\x05\x06", 5));
  int fd = openFileForRead(path("r"));
  ASSERT_GE(fd, 0);
  unsigned char buffer[2];
  FileReader reader{2, buffer, 0, 0, fd};
  std::vector<int> bytes;
  for (int i = 0; i < 5; i++) bytes.push_back(reader.readByte());
  EXPECT_EQ(bytes, (std::vector<int>{1, 0, 0xfe, 5, 6}));
  reader.seek(2);
  EXPECT_EQ(reader.readByte(), 0xfe);
  reader.seek(4);
  EXPECT_EQ(reader.readByte(), 6);
  EXPECT_EQ(reader.readByte(), 0);  // the end
  EXPECT_EQ(reader.readByte(), 0);
  reader.seek(0);  // no rewind after the end
  EXPECT_EQ(reader.readByte(), 0);
  close(fd);
}

}  // namespace
