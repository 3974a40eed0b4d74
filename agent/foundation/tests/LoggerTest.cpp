// The agent log: file naming and creation, the header, line format, united
// log numbering and roll-over, console output, and failure reports with
// their place and native stack trace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <cctype>
#include <cstdio>
#include <optional>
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

// Every run of digits replaced by N, so line shapes compare exactly.
std::string maskDigits(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (isdigit(static_cast<unsigned char>(text[i]))) {
      if (out.empty() || out.back() != 'N') out += 'N';
    } else {
      out += text[i];
    }
  }
  return out;
}

// The text after a "19.8-126 <seconds>.<mmm><suffix>: " prefix, or nothing
// when the line has no such prefix.
std::optional<std::string> lineBody(const std::string& line, std::string* suffix = nullptr) {
  const std::string tag = "19.8-126 ";
  if (line.rfind(tag, 0) != 0) return std::nullopt;
  size_t p = tag.size();
  size_t start = p;
  while (p < line.size() && isdigit(static_cast<unsigned char>(line[p]))) p++;
  if (p == start || p >= line.size() || line[p] != '.') return std::nullopt;
  p++;
  for (int i = 0; i < 3; i++, p++) {
    if (p >= line.size() || !isdigit(static_cast<unsigned char>(line[p]))) return std::nullopt;
  }
  size_t colon = line.find(": ", p);
  if (colon == std::string::npos) return std::nullopt;
  if (suffix != nullptr) *suffix = line.substr(p, colon - p);
  if (suffix == nullptr && colon != p) return std::nullopt;
  return line.substr(colon + 2);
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
  size_t next = 0;
  for (const std::string& line : lines) {
    std::optional<std::string> body = lineBody(line);
    if (!body) continue;  // continuation of a multi-line entry
    if (body->rfind("warning: log file changed from ", 0) == 0) continue;  // an earlier test's file
    ASSERT_LT(next, expectedStarts.size()) << line;
    EXPECT_EQ(body->rfind(expectedStarts[next], 0), 0u) << line;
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
  std::string suffix;
  std::optional<std::string> body = lineBody(linesOf(content).back(), &suffix);
  ASSERT_TRUE(body) << content;
  EXPECT_EQ(*body, "timed");
  EXPECT_EQ(suffix.size(), 24u) << suffix;
  EXPECT_EQ(maskDigits(suffix), " N-N-N N:N:N.N") << suffix;
}

TEST_F(LogFileTest, UnitedLogNumbering) {
  // `opened`: the file the start appends to; `current`: where the line goes
  // (a file filled to the limit keeps its header and that line).
  struct Case {
    std::vector<std::pair<std::string, int>> existing;  // name, size
    std::string opened, current;
  } cases[] = {
      {{}, "S.1.log", "S.1.log"},
      {{{"S.3.log", 10}, {"S.7.log", 100}}, "S.7.log", "S.7.log"},
      {{{"S.3.log", 10}, {"S.7.log", 20000}}, "S.7.log", "S.7.log"},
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

TEST_F(LogFileTest, UnitedLogHeaderLongerThanTheLimitStaysInItsFile) {
  Logger::ourUnitedLog = true;
  Logger::ourLogFileSizeLimit = 64;  // far below any header
  Logger::message("first");
  Logger::message("second");
  std::string first = directory_ + "/S.1.log", second = directory_ + "/S.2.log";
  EXPECT_EQ(std::string(Logger::ourLogFilePath.text), second);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory_)) names.push_back(entry.path().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{first, second}));

  // Each file holds one whole header and one line; the first ends handing over.
  struct Expected {
    std::string path, line;
  } files[] = {{first, "first"}, {second, "second"}};
  for (const Expected& f : files) {
    SCOPED_TRACE(f.path);
    std::vector<std::string> bodies;
    for (const std::string& line : linesOf(readAll(f.path))) {
      size_t at = line.find(" 19.8-126 ");
      if (at != std::string::npos && line.compare(0, at, pid()) == 0) bodies.push_back(*lineBody(line.substr(at + 1)));
    }
    auto count = [&](const std::string& start) {
      return std::count_if(bodies.begin(), bodies.end(), [&](const std::string& b) { return b.rfind(start, 0) == 0; });
    };
    EXPECT_EQ(count("Log file: " + f.path), 1);
    EXPECT_EQ(count("getTimeNsInfo: "), 1);
    EXPECT_EQ(count("first"), f.line == "first" ? 1 : 0);
    EXPECT_EQ(count("second"), f.line == "second" ? 1 : 0);
    ASSERT_GE(bodies.size(), 2u);
    EXPECT_EQ(bodies[bodies.size() - (f.line == "first" ? 2 : 1)], f.line);
  }
  std::string old = readAll(first);
  EXPECT_EQ(linesOf(old).back().substr(linesOf(old).back().find(": ") + 2), "warning: log file will be changed");
  EXPECT_NE(readAll(second).find(": warning: log file changed from " + first + "\n"), std::string::npos);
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
  EXPECT_EQ(lineBody(lines[0]).value_or(""), "error at XString:311: assertion failed") << lines[0];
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
  EXPECT_EQ(lineBody(linesOf(dump)[0]).value_or(""), "Stack dump") << dump;
  EXPECT_EQ(linesOf(dump)[1].rfind("  ", 0), 0u) << dump;
  std::string named = kpxtest::logAppendedBy([] { Logger::dumpStack("why"); });
  EXPECT_NE(named.find(": Stack dump: why\n  "), std::string::npos) << named;

  std::string caught = kpxtest::logAppendedBy([] { Logger::exceptionCaught("CoreNatives", 1042); });
  ASSERT_EQ(linesOf(caught).size(), 1u) << caught;
  std::string body = lineBody(linesOf(caught)[0]).value_or("");
  EXPECT_EQ(maskDigits(body), "[m: N N] error: exception caught at CoreNatives:N") << caught;
  EXPECT_EQ(body.substr(body.size() - 16), "CoreNatives:1042") << caught;

  std::string stats = kpxtest::logAppendedBy([] { Logger::messageWithStats("hello"); });
  EXPECT_EQ(maskDigits(lineBody(linesOf(stats)[0]).value_or("")), "[m: N N] hello") << stats;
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
    size_t at = logged.find("Uptime corrected: ");
    ASSERT_NE(at, std::string::npos) << logged;
    long loggedEtalon = 0, diff = 0;
    ASSERT_EQ(sscanf(logged.c_str() + at, "Uptime corrected: etalon=%ldms diff=%ldms\n", &loggedEtalon, &diff), 2)
        << logged;
    EXPECT_NE(logged.find("Uptime correction will be performed (it's the last log entry with non-corrected "
                          "timestamp)...\n"),
              std::string::npos);
    EXPECT_EQ(loggedEtalon, etalon);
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
