// Operating-system helpers: paths, environment, number and date texts, and
// the /proc readers with their odd inputs.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "foundation/OsSpecific.h"

using XS = XStringImpl<char>;

namespace {

std::string str(const XS& s) { return std::string(s.text, s.length); }

// Sets or clears an environment variable for the test's duration.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  ~ScopedEnv() {
    if (hadOld_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_, old_;
  bool hadOld_ = false;
};

TEST(OsSpecific, TempFilePath) {
  struct Case {
    const char *directory, *name, *path;
  } cases[] = {{"", "a.txt", "/tmp/a.txt"}, {"/var/x/", "a", "/var/x/a"}, {"/var/x", "a", "/var/x/a"}, {"/", "a", "/a"}};
  for (const Case& c : cases) EXPECT_EQ(str(getTempFilePath(c.directory, c.name)), c.path);
}

TEST(OsSpecific, SettingsDirectoryFollowsTessaroHome) {
  struct Case {
    const char *home, *path;
  } cases[] = {{"/opt/p", "/opt/p/.kpx/sampling.txt"}, {"/opt/p/", "/opt/p//.kpx/sampling.txt"}};
  for (const Case& c : cases) {
    ScopedEnv env("TESSARO_HOME", c.home);
    EXPECT_EQ(str(getFilePathInAppSettings("sampling.txt")), c.path);
  }
  for (const char* unsetOrEmpty : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv env("TESSARO_HOME", unsetOrEmpty);
    std::string home = str(getUserHome());
    EXPECT_FALSE(home.empty());
    EXPECT_EQ(str(getFilePathInAppSettings("sampling.txt")), home + "/.kpx/sampling.txt");
  }
}

TEST(OsSpecific, Environment) {
  {
    ScopedEnv env("KPX_TEST_VAR", nullptr);
    EXPECT_EQ(str(x_getenv("KPX_TEST_VAR")), "");
  }
  {
    ScopedEnv env("KPX_TEST_VAR", "");
    EXPECT_EQ(str(x_getenv("KPX_TEST_VAR")), "");
  }
  ScopedEnv env("KPX_TEST_VAR", nullptr);
  std::string logged = kpxtest::logAppendedBy([] { EXPECT_EQ(x_setenv("KPX_TEST_VAR", "v1"), 0); });
  EXPECT_NE(logged.find(": x_setenv: KPX_TEST_VAR=v1\n"), std::string::npos) << logged;
  EXPECT_EQ(x_setenv("KPX_TEST_VAR", "v2"), 0);
  EXPECT_EQ(str(x_getenv("KPX_TEST_VAR")), "v2");
}

TEST(OsSpecific, ParseLongSafe) {
  struct Case {
    const char* text;
    long value;
  } cases[] = {{"123abc", 123}, {"-45", -45}, {"-", 0}, {"", 0}, {"abc", 0}, {" 5", 0}, {"007", 7}};
  for (const Case& c : cases) EXPECT_EQ(parseLongSafe(c.text), c.value) << c.text;
}

TEST(OsSpecific, DoubleToString) {
  struct Case {
    double value;
    int digits;
    const char* text;
  } cases[] = {{2.5, 3, "2.500"}, {-0.0004, 3, "-0.000"}, {1.23456, 0, "1"}, {1e300, 3, nullptr}};
  for (const Case& c : cases) {
    XS text = doubleToString(c.value, c.digits);
    if (c.text != nullptr) {
      EXPECT_EQ(str(text), c.text);
    } else {
      EXPECT_EQ(text.length, 127);  // cut to the buffer
    }
  }
}

TEST(OsSpecific, DateTexts) {
  struct tm local = {};
  local.tm_year = 2021 - 1900;
  local.tm_mon = 1;
  local.tm_mday = 1;
  local.tm_hour = 9;
  local.tm_min = 5;
  local.tm_sec = 3;
  EXPECT_EQ(str(formatDateTimeVerbose(local, 7999)), "2021-02-01 09:05:03.007");
  EXPECT_EQ(str(formatDateAsYYYYMMDD(local)), "20210201");
  EXPECT_EQ(getCurrentDateAsYYYYMMDD().length, 8);
  EXPECT_EQ(getCurrentDateTimeVerbose().length, 23);
}

TEST(OsSpecific, StatFieldsCountFromTheLastParenthesis) {
  // Fields 23 (vsize) and 24 (rss) of a stat line whose name holds ") (".
  std::string fields;
  for (int field = 3; field <= 30; field++) fields += " " + std::to_string(field * 100);
  XS text((std::string("4711 (we ird) (x)") + fields + "\n").c_str());
  EXPECT_EQ(getStatFieldAfterName(text, 21), 2300);
  EXPECT_EQ(getStatFieldAfterName(text, 22), 2400);
  EXPECT_EQ(getStatFieldAfterName(XS("no parenthesis at all"), 21), -1);
  EXPECT_EQ(getStatFieldAfterName(XS("1 (short) S 2"), 21), 0);
  EXPECT_GT(getProcessMemoryUsage(), 0);
  EXPECT_GT(getProcessPhysicalMemoryUsage(), 0);
  EXPECT_GT(getSystemPhysicalMemorySize(), 0);
}

TEST(OsSpecific, CommandLineSplitting) {
  struct Case {
    std::string cmdline;
    std::vector<std::string> arguments;
  } cases[] = {
      {std::string("java\0-Xmx1g\0\0-jar\0x.jar\0", 24), {"java", "-Xmx1g", "-jar", "x.jar"}},
      {"", {}},
      {std::string("a\0", 2), {"a"}},
      {std::string("\0\0", 2), {}},
  };
  for (const Case& c : cases) {
    XVectorSafe<XS> out;
    splitCommandLine(XS(c.cmdline.data(), static_cast<int>(c.cmdline.size())), &out);
    std::vector<std::string> got;
    for (int i = 0; i < out.length; i++) got.push_back(str(out[i]));
    EXPECT_EQ(got, c.arguments);
  }
}

TEST(OsSpecific, OwnProcessFacts) {
  EXPECT_EQ(x_getpid(), getpid());
  XVectorSafe<XS> arguments;
  getCommandLineParameters(&arguments);
  ASSERT_GE(arguments.length, 1);
  EXPECT_NE(str(arguments[0]).find("test_agent_foundation"), std::string::npos);
  EXPECT_NE(str(getExecutablePath(getpid())).find("test_agent_foundation"), std::string::npos);
  EXPECT_EQ(str(getExecutablePath(0x7ffffff0)), "");
  EXPECT_FALSE(str(getProcessOwnerUnix(getpid())).empty());
  EXPECT_EQ(str(getProcessOwnerUnix(0x7ffffff0)), "");
  EXPECT_EQ(&getHostName(), &getHostName());
  EXPECT_EQ(str(getHostName()), str(getHostNameImpl()));
  EXPECT_NE(str(getAgentLibraryPath()), "");
  EXPECT_EQ(str(x_getcwd()), std::filesystem::current_path().string());
  EXPECT_EQ(str(getPresentablePlatformName()), "linux-x86-64");
  EXPECT_TRUE(is64BitMachine());
  EXPECT_EQ(x_sleep_ms(0), 0);
  EXPECT_EQ(str(x_strerror(2)), "No such file or directory");
  EXPECT_EQ(str(readLink("/nonexistent/link")), "");
}

TEST(OsSpecific, CommandLineNeedsAnEmptyList) {
  XVectorSafe<XS> arguments;
  arguments.push("already");
  EXPECT_AGENT_FAILURE(getCommandLineParameters(&arguments, getpid()), "error at OsSpecific:1041: assertion failed");
  EXPECT_EQ(arguments.length, 1);
}

}  // namespace
