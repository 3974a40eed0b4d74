// Test support for the agent log; see LogCapture.h.
#include "LogCapture.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kpxtest {
namespace {

std::string ourDirectory;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

class LogEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/kpxlogtestXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    ourDirectory = pattern;
    Logger::ourCustomLogDirectory = pattern;
    Logger::ourQuiet = true;
    Logger::ourLogFileCreated = false;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(ourDirectory, ignored);
  }
};

[[maybe_unused]] testing::Environment* const ourEnvironment = testing::AddGlobalTestEnvironment(new LogEnvironment);

}  // namespace

const std::string& logDirectory() { return ourDirectory; }

std::string logAppendedBy(const std::function<void()>& action) {
  // Start the file first, so that the header is not part of the answer.
  Logger::message("-- test mark --");
  std::string before = readAll(Logger::ourLogFilePath.text);
  action();
  std::string after = readAll(Logger::ourLogFilePath.text);
  return after.size() >= before.size() ? after.substr(before.size()) : after;
}

std::string failureReport(const std::function<void()>& action) {
  bool thrown = false;
  std::string report = logAppendedBy([&] {
    try {
      action();
    } catch (const KPXRuntimeException&) {
      thrown = true;
    }
  });
  EXPECT_TRUE(thrown) << "no KPXRuntimeException";
  return report;
}

}  // namespace kpxtest
