// Settings files: the file named by a path or found in the per-user
// settings directory, the default when it cannot be read, and the lines
// that count after trimming and dropping comments.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "agent/foundation/tests/LogCapture.h"
#include "startup/SettingsText.h"
#include "startup/tests/OptionsTestSupport.h"

namespace {

using kpxtest::str;
using kpxtest::strings;
using kpxtest::xs;

class SettingsFiles : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kpxsettingstestXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
    const char* home = getenv("TESSARO_HOME");
    hadHome_ = home != nullptr;
    if (hadHome_) oldHome_ = home;
    setenv("TESSARO_HOME", directory_.c_str(), 1);
  }
  void TearDown() override {
    if (hadHome_) {
      setenv("TESSARO_HOME", oldHome_.c_str(), 1);
    } else {
      unsetenv("TESSARO_HOME");
    }
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  std::string write(const std::string& relative, const std::string& content) {
    std::filesystem::path path = std::filesystem::path(directory_) / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  std::string directory_;
  bool hadHome_ = false;
  std::string oldHome_;
};

// A file that an option names and that cannot be read is told of, in the
// log and on standard error: a mistyped path would otherwise go unnoticed.
// A settings file missing from the settings directory is the usual case.
TEST_F(SettingsFiles, PathOrSettingsDirectoryElseDefault) {
  const char* const defaultText = "sampling_period_ms=20\n";
  std::string named = write("named.txt", "a=1\nb=2");
  std::string empty = write("empty.txt", "");
  std::string binary = write("binary.txt", std::string("x\0y\r\n\xff", 6));
  write(".kpx/sampling.txt", "from settings directory\n");
  const std::string told = "Cannot read the file of sampling_settings_path= (the built-in defaults apply): ";
  struct Case {
    std::string path;
    const char* fileName;
    std::string content;
    std::string message;  // "" for none
  } cases[] = {
      {named, "sampling.txt", "a=1\nb=2", ""},
      {empty, "sampling.txt", "", ""},  // an empty file is not the default
      {binary, "sampling.txt", std::string("x\0y\r\n\xff", 6), ""},
      {directory_ + "/missing.txt", "sampling.txt", defaultText,
       told + directory_ + "/missing.txt: No such file or directory"},
      {directory_, "sampling.txt", defaultText, told + directory_ + ": Is a directory"},
      {"", "sampling.txt", "from settings directory\n", ""},
      {"", "tracing.txt", defaultText, ""},
  };
  // The log file's own notice comes with its first line.
  Logger::message("settings files test");
  bool quiet = Logger::ourQuiet;
  Logger::ourQuiet = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.fileName);
    testing::internal::CaptureStderr();
    std::string log = kpxtest::logAppendedBy([&] {
      EXPECT_EQ(str(readConfigFromFile(xs(c.path), c.fileName, defaultText, "sampling_settings_path=")), c.content);
    });
    std::string err = testing::internal::GetCapturedStderr();
    if (c.message.empty()) {
      EXPECT_EQ(log, "");
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(log.find(": " + c.message + "\n"), std::string::npos) << log;
      EXPECT_EQ(err, "[Tessaro Java Profiler 2019.8-b126] " + c.message + "\n");
    }
  }
  Logger::ourQuiet = quiet;
  EXPECT_EQ(str(readConfigFromFile("", "triggers.txt", "")), "");
}

TEST_F(SettingsFiles, UnreadableFileGivesTheDefault) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  std::string locked = write("locked.txt", "secret");
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  std::string log = kpxtest::logAppendedBy(
      [&] { EXPECT_EQ(str(readConfigFromFile(xs(locked), "x.txt", "default", "triggers=")), "default"); });
  EXPECT_NE(log.find("Cannot read the file of triggers= (the built-in defaults apply): " + locked +
                     ": Permission denied\n"),
            std::string::npos)
      << log;
}

TEST_F(SettingsFiles, NullArgumentsAreProgrammingErrors) {
  EXPECT_AGENT_FAILURE(readConfigFromFile("", nullptr, ""), "error at XString:108: assertion failed");
  EXPECT_AGENT_FAILURE(readConfigFromFile("", "sampling.txt", nullptr), "error at XString:108: assertion failed");
}

TEST(SplitConfigFile, MeaningfulLines) {
  using Lines = std::vector<std::string>;
  struct Case {
    std::string text;
    Lines lines;
  } cases[] = {
      {"a\r\n\n  b  \r\n# c\n\t#d\nlast", {"a", "b", "last"}},
      {"x # y", {"x # y"}},
      {"   #comment\n#\n#x=1", {}},
      {"  \n \r\n\t\r", {}},
      {"", {}},
      {"\n\n\r\r", {}},
      {"one", {"one"}},
      {"one\r", {"one"}},
      {"\rone\rtwo\r", {"one", "two"}},
      {"\x01\x1f value \x7f", {"value \x7f"}},
      {"a\x0b\x0c" "b", {"a\x0b\x0c" "b"}},
      {std::string("\0 ", 2), {std::string("\0", 1)}},
      {std::string(" a\0b ", 5), {std::string("a\0b", 3)}},
      {"\xc3\xa9t\xc3\xa9 \n", {"\xc3\xa9t\xc3\xa9"}},
      {"key = value\n  nested=1  ", {"key = value", "nested=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    XVectorSafe<XStringImpl<char> > lines;
    lines.push("left over");
    splitConfigFile(&lines, xs(c.text));
    EXPECT_EQ(strings(lines), c.lines);
  }
  splitConfigFile(nullptr, "a\nb");  // does nothing
}

}  // namespace
