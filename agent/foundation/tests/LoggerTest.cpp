// The agent log: file naming and creation, the header, line format, united
// log numbering and roll-over, console output, and failure reports with
// their place and native stack trace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "foundation/Logger.h"
#include "foundation/OsSpecific.h"
#include "foundation/StackTrace.h"
#include "foundation/UptimeProvider.h"

namespace fs = std::filesystem;

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each test gets its own log directory and session; the settings are put
// back and the next line starts a file in the program's directory again.
class LogFileTest : public testing::Test {
 protected:
  void SetUp() override {
    directory_ = kpxtest::logDirectory() + "/" + testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(directory_);
    Logger::ourCustomLogDirectory = directory_.c_str();
    Logger::ourSessionNameFromOptions = "S";
    Logger::ourLogFileCreated = false;
  }
  void TearDown() override {
    Logger::ourUnitedLog = false;
    Logger::ourLogFileSizeLimit = 1048576;
    Logger::ourWithSystemTime = false;
    Logger::ourSessionNameFromOptions = "";
    Logger::ourCustomLogDirectory = kpxtest::logDirectory().c_str();
    Logger::ourLogFileCreated = false;
  }
  std::string pid() const { return std::to_string(getpid()); }
  std::string directory_;
};

TEST_F(LogFileTest, FirstLineStartsAPrivateFileWithTheHeader) {
  Logger::ourSessionNameFromOptions = "my:app/1";
  Logger::message("first line");
  std::string path = directory_ + "/my-app-1-" + pid() + ".log";
  EXPECT_EQ(std::string(Logger::ourLogFilePath.text), path);
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  std::vector<std::string> lines = linesOf(readAll(path));
  std::vector<std::string> expectedStarts = {"Log file: " + path, "Command line:", "Executable: ", "uname:",
                                             "Linux; linux-x86-64; 64-bit process", "Today is ",
                                             "full_build_stamp: 2019.8.126 201911131815", "Agent library path: ",
                                             "getTimeNsInfo: \"", "first line"};
  std::regex prefix(R"(^19\.8-126 \d+\.\d{3}: (.*)$)");
  size_t next = 0;
  for (const std::string& line : lines) {
    std::smatch m;
    if (!std::regex_match(line, m, prefix)) continue;  // continuation of a multi-line entry
    if (m[1].str().rfind("warning: log file changed from ", 0) == 0) continue;  // an earlier test's file
    ASSERT_LT(next, expectedStarts.size()) << line;
    EXPECT_EQ(m[1].str().rfind(expectedStarts[next], 0), 0u) << line;
    next++;
  }
  EXPECT_EQ(next, expectedStarts.size());
  EXPECT_NE(readAll(path).find("\n  sysname: "), std::string::npos);
  EXPECT_EQ(lines.back().substr(lines.back().size() - 12), ": first line");
}

TEST_F(LogFileTest, EmptyTextWritesNothingAtAll) {
  Logger::message("");
  EXPECT_TRUE(fs::is_empty(directory_));
}

TEST_F(LogFileTest, LinesKeepNulBytesInTheFile) {
  const char bytes[] = {'a', 0, 'b'};
  Logger::message(XStringImpl<char>(bytes, 3));
  std::string content = readAll(Logger::ourLogFilePath.text);
  EXPECT_NE(content.find(std::string(": a\0b\n", 6)), std::string::npos);
}

TEST_F(LogFileTest, SystemTimeSuffix) {
  Logger::ourWithSystemTime = true;
  Logger::message("timed");
  std::string content = readAll(Logger::ourLogFilePath.text);
  std::regex line(R"((^|\n)19\.8-126 \d+\.\d{3} \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}: timed\n)");
  EXPECT_TRUE(std::regex_search(content, line)) << content;
}

TEST_F(LogFileTest, UnitedLogNumbering) {
  // `opened`: the file the start appends to; `current`: where lines go after
  // the header (a file filled to the limit rolls over during its header).
  struct Case {
    std::vector<std::pair<std::string, int>> existing;  // name, size
    std::string opened, current;
  } cases[] = {
      {{}, "S.1.log", "S.1.log"},
      {{{"S.3.log", 10}, {"S.7.log", 100}}, "S.7.log", "S.7.log"},
      {{{"S.3.log", 10}, {"S.7.log", 20000}}, "S.7.log", "S.8.log"},
      {{{"S.3.log", 10}, {"S.7.log", 20001}}, "S.8.log", "S.8.log"},
      {{{"S.x.log", 10}}, "S.1.log", "S.1.log"},
      {{{"S.-4.log", 10}, {"Other.9.log", 10}}, "S.1.log", "S.1.log"},
      {{{"S.12.txt", 10}, {"S.2.log", 0}}, "S.2.log", "S.2.log"},
  };
  int round = 0;
  for (const Case& c : cases) {
    std::string dir = directory_ + "/" + std::to_string(round++);
    fs::create_directories(dir);
    for (const auto& [name, size] : c.existing) {
      std::ofstream(dir + "/" + name) << std::string(size, 'x');
    }
    Logger::ourCustomLogDirectory = dir.c_str();
    Logger::ourUnitedLog = true;
    Logger::ourLogFileSizeLimit = 20000;
    Logger::ourLogFileCreated = false;
    Logger::message("united");
    EXPECT_EQ(std::string(Logger::ourLogFilePath.text), dir + "/" + c.current);
    std::string opened = dir + "/" + c.opened;
    EXPECT_NE(readAll(opened).find(pid() + " 19.8-126 "), std::string::npos);
    EXPECT_NE(readAll(opened).find(": Log file: " + opened + "\n"), std::string::npos) << opened;
  }
}

TEST_F(LogFileTest, UnitedLogRollsOverOnlyPastTheLimit) {
  Logger::ourUnitedLog = true;
  Logger::ourLogFileSizeLimit = 20000;
  Logger::message("start");
  std::string first = Logger::ourLogFilePath.text;
  ASSERT_EQ(first, directory_ + "/S.1.log");
  EXPECT_NE(readAll(first).find(pid() + " 19.8-126 "), std::string::npos);

  // Fill the file to exactly the limit: still appended to. The prefix
  // length is taken from the line just written.
  std::vector<std::string> lines = linesOf(readAll(first));
  size_t prefixLength = lines.back().size() - std::string("start").size();
  long size = static_cast<long>(fs::file_size(first));
  std::string filler(20000 - size - prefixLength - 1, 'f');
  Logger::message(filler.c_str());
  ASSERT_EQ(fs::file_size(first), 20000u);
  Logger::message("at the limit");
  EXPECT_EQ(std::string(Logger::ourLogFilePath.text), first);
  EXPECT_NE(readAll(first).find("at the limit"), std::string::npos);

  Logger::message("past the limit");
  EXPECT_EQ(std::string(Logger::ourLogFilePath.text), directory_ + "/S.2.log");
  std::string old = readAll(first);
  EXPECT_NE(old.find("warning: log file will be changed\n"), std::string::npos);
  EXPECT_EQ(old.find("past the limit"), std::string::npos);
  std::string fresh = readAll(directory_ + "/S.2.log");
  EXPECT_NE(fresh.find("warning: log file changed from " + first), std::string::npos);
  EXPECT_NE(fresh.find("past the limit"), std::string::npos);
}

TEST_F(LogFileTest, UnitedLogInAnUnusableDirectoryGivesUp) {
  // The directory is a plain file: no number can ever be created.
  std::string notADirectory = directory_ + "/plain";
  std::ofstream(notADirectory) << "x";
  Logger::ourCustomLogDirectory = notADirectory.c_str();
  Logger::ourUnitedLog = true;
  Logger::message("nowhere to go");
  EXPECT_EQ(std::string(Logger::ourLogFilePath.text), notADirectory + "/S.1.log");
  Logger::message("still answering");
}

TEST_F(LogFileTest, ThreadsLoggingThroughRollOversLoseNoLine) {
  Logger::ourUnitedLog = true;
  Logger::ourLogFileSizeLimit = 10241;
  const int threads = 4, perThread = 400;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; t++) {
    workers.emplace_back([t] {
      for (int i = 0; i < perThread; i++) {
        XStringImpl<char> line("worker ");
        line.appendLong(t * perThread + i);
        Logger::message(line);
      }
    });
  }
  for (std::thread& w : workers) w.join();
  std::vector<bool> seen(threads * perThread, false);
  int files = 0;
  for (const auto& entry : fs::directory_iterator(directory_)) {
    files++;
    for (const std::string& line : linesOf(readAll(entry.path()))) {
      size_t at = line.find(": worker ");
      if (at == std::string::npos) continue;
      int n = std::stoi(line.substr(at + 9));
      EXPECT_FALSE(seen[n]) << n;
      seen[n] = true;
    }
  }
  EXPECT_GT(files, 2);
  for (int n = 0; n < threads * perThread; n++) EXPECT_TRUE(seen[n]) << n;
}

TEST(Logger, FailedCheckReportsPlaceMessageAndNativeStack) {
  std::string report = kpxtest::failureReport([] {
    XStringImpl<char> s("abc");
    s.substring(3, 2);
    ADD_FAILURE() << "the failing check returned";
  });
  std::vector<std::string> lines = linesOf(report);
  ASSERT_GE(lines.size(), 3u) << report;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(^19\.8-126 \d+\.\d{3}: error at XString:311: assertion failed$)")))
      << lines[0];
  int frames = 0;
  for (size_t i = 1; i < lines.size(); i++) {
    EXPECT_EQ(lines[i].rfind("  ", 0), 0u) << lines[i];
    frames++;
  }
  EXPECT_GE(frames, 3);
  EXPECT_EQ(report.find("not supported"), std::string::npos) << report;
  EXPECT_NE(report.find("test_agent_foundation"), std::string::npos) << report;
  EXPECT_NE(p_backtrace, nullptr);
  EXPECT_NE(p_backtrace_symbols, nullptr);
}

TEST(Logger, ErrorWithItsOwnPlace) {
  struct Case {
    const char* file;
    int line;
    const char* expected;
  } cases[] = {{"CoreNatives", 37, "error at CoreNatives:37: M"},
               {"X", 0, "error at X:0: M"},
               {"X", -4, "error at X:-4: M"}};
  for (const Case& c : cases) EXPECT_AGENT_FAILURE(Logger::error("M", c.file, c.line), c.expected);
  EXPECT_AGENT_FAILURE(Logger::error("M", nullptr, 1), "error at XString:222: assertion failed");
  EXPECT_AGENT_FAILURE(Logger::error(static_cast<const char*>(nullptr), "X", 1),
                       "error at XString:108: assertion failed");
}

TEST(Logger, DumpStackAndExceptionCaught) {
  std::string dump = kpxtest::logAppendedBy([] { Logger::dumpStack(""); });
  EXPECT_TRUE(std::regex_search(dump, std::regex(R"(: Stack dump\n  )"))) << dump;
  std::string named = kpxtest::logAppendedBy([] { Logger::dumpStack("why"); });
  EXPECT_NE(named.find(": Stack dump: why\n  "), std::string::npos) << named;

  std::string caught = kpxtest::logAppendedBy([] { Logger::exceptionCaught("CoreNatives", 1042); });
  EXPECT_TRUE(std::regex_search(
      caught, std::regex(R"(^19\.8-126 \d+\.\d{3}: \[m: -?\d+ -?\d+\] error: exception caught at CoreNatives:1042\n$)")))
      << caught;

  std::string stats = kpxtest::logAppendedBy([] { Logger::messageWithStats("hello"); });
  EXPECT_TRUE(std::regex_search(stats, std::regex(R"(: \[m: \d+ \d+\] hello\n$)"))) << stats;
}

TEST(Logger, ConsoleOutputMakesNulsPrintable) {
  struct Case {
    std::string text, printed;
  } cases[] = {
      {std::string("a\0b", 3), "a.b"},
      {"x\xC0\x80y", "x.y"},
      {std::string("\xC0\x80\xC0\x80\0", 5), "..."},
      {"\xC0\xC0\x80", "\xC0."},
      {"plain", "plain"},
  };
  for (const Case& c : cases) {
    FILE* stream = tmpfile();
    ASSERT_NE(stream, nullptr);
    Logger::printToConsole(stream, XStringImpl<char>(c.text.data(), static_cast<int>(c.text.size())));
    rewind(stream);
    char buffer[64] = {};
    size_t n = fread(buffer, 1, sizeof(buffer), stream);
    fclose(stream);
    EXPECT_EQ(std::string(buffer, n), c.printed);
  }
}

TEST(Logger, FileNamePart) {
  struct Case {
    std::string text, part;
  } cases[] = {
      {"my:app/1", "my-app-1"},
      {"a\\b<c>d|e\"f:g?h*i", "a-b-c-d-e-f-g-h-i"},
      {"tab\there\x1f", "tab-here-"},
      {"caf\xC3\xA9 \x7F", "caf\xC3\xA9 \x7F"},
      {"Main", "Main"},
  };
  for (const Case& c : cases) {
    XStringImpl<char> part = toFileNamePart(XStringImpl<char>(c.text.c_str()));
    EXPECT_EQ(std::string(part.text, part.length), c.part);
  }
}

TEST(Logger, DebugPSMessage) {
  XStringImpl<char> ps = getDebugPSMessage();
  std::string expectedStart = "DebugPS: PID=" + std::to_string(getpid()) + "\n* " + std::to_string(getpid()) + " ";
  EXPECT_EQ(std::string(ps.text).rfind(expectedStart, 0), 0u) << ps.text;
  EXPECT_EQ(ps.text[ps.length - 1], '\n');
  EXPECT_FALSE(shouldLogToStdErr());
}

// The lock type comes with the locks module; the holder is only a proof
// that is never read.
const LockHolder& anyLockHolder() {
  static char proof;
  return *reinterpret_cast<const LockHolder*>(&proof);
}

TEST(UptimeProvider, CorrectionMovesOnlyForward) {
  for (long offset : {500L, -500L}) {
    UptimeProvider provider;
    long before = provider.getUptimeMs();
    long etalon = before + offset;
    std::string logged = kpxtest::logAppendedBy([&] { provider.correctUptimeMs(anyLockHolder(), etalon); });
    long after = provider.getUptimeMs();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(logged, m, std::regex(R"(Uptime corrected: etalon=(-?\d+)ms diff=(-?\d+)ms\n)")))
        << logged;
    EXPECT_NE(logged.find("Uptime correction will be performed (it's the last log entry with non-corrected "
                          "timestamp)...\n"),
              std::string::npos);
    EXPECT_EQ(std::stol(m[1]), etalon);
    long diff = std::stol(m[2]);
    EXPECT_LE(diff, offset);
    if (offset > 0) {
      EXPECT_GT(diff, 0);
      EXPECT_GE(after, etalon);
    } else {
      EXPECT_LT(diff, 0);
      EXPECT_GE(after, before);
    }
  }
}

}  // namespace
