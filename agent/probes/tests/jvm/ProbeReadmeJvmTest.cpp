// The README's probe example, run as a user would follow it: its Java files
// and command lines taken from the README, the build's runtime archive and
// agent in place of build-release/, and what the README says the program
// prints and the snapshot holds checked against the program's own counts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "agent/probes/tests/jvm/EventRows.h"
#include "agent/startup/tests/jvm/JvmHarness.h"

namespace kpxtest {
namespace {

// The section "## Write a probe" of the README.
struct Readme {
  // Path -> text of every indented block that begins with "// <path>".
  std::map<std::string, std::string> files;
  // The indented lines that begin with "javac " or "java ".
  std::vector<std::string> commands;
  std::string text;
};

Readme readReadme() {
  Readme readme;
  std::string whole = readFileText(KPX_README);
  size_t start = whole.find("\n## Write a probe\n");
  if (start == std::string::npos) return readme;
  readme.text = whole.substr(start, whole.find("\n## ", start + 1) - start);
  std::istringstream lines(readme.text);
  std::string line;
  std::string* file = nullptr;
  while (std::getline(lines, line)) {
    bool indented = line.rfind("    ", 0) == 0;
    if (indented && line.rfind("    // ", 0) == 0 && line.find(".java") != std::string::npos) {
      file = &readme.files[line.substr(7)];
      continue;
    }
    if (indented && (line.rfind("    javac ", 0) == 0 || line.rfind("    java ", 0) == 0)) {
      readme.commands.push_back(line.substr(4));
    }
    if (file == nullptr) continue;
    if (!indented && !line.empty()) {
      file = nullptr;
      continue;
    }
    *file += (indented ? line.substr(4) : "") + "\n";
  }
  return readme;
}

std::vector<std::string> words(const std::string& command) {
  std::istringstream in(command);
  std::vector<std::string> result;
  for (std::string word; in >> word;) result.push_back(word);
  return result;
}

// "2,000" -> 2000.
int number(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), ','), text.end());
  return std::stoi(text);
}

TEST(ProbeReadmeJvmTest, TheReadmeProbeRecordsEveryCallOfItsProgram) {
  Readme readme = readReadme();
  ASSERT_EQ(readme.files.count("app/Shop.java"), 1u);
  ASSERT_EQ(readme.files.count("probes/OrderProbe.java"), 1u);
  std::string scratch = makeScratch();
  for (const auto& [path, text] : readme.files) {
    std::filesystem::create_directories(std::filesystem::path(scratch + "/" + path).parent_path());
    std::ofstream(scratch + "/" + path) << text;
  }

  // The javac lines as written, in the scratch directory.
  std::vector<std::string> javaLine;
  for (const std::string& command : readme.commands) {
    std::vector<std::string> argv = words(command);
    if (argv[0] == "java") {
      javaLine = argv;
      continue;
    }
    if (argv[0] != "javac") continue;
    argv[0] = std::string(KPX_JAVA_HOME) + "/bin/javac";
    for (size_t i = 1; i < argv.size(); i++) {
      if (argv[i] == "build-release/kpx-runtime/kpx-runtime.jar") {
        argv[i] = KPX_RUNTIME_JAR;
      } else if (argv[i][0] != '-') {
        argv[i] = scratch + "/" + argv[i];
      }
    }
    std::string output;
    ASSERT_EQ(runTool(argv, &output), 0) << command << "\n" << output;
  }

  // java -cp <classes> -agentpath:$PWD/build-release/libKPXAgent.so=<options> <main>
  ASSERT_EQ(javaLine.size(), 5u) << "the README's java line";
  ASSERT_EQ(javaLine[1], "-cp");
  const std::string agentPrefix = "-agentpath:$PWD/build-release/libKPXAgent.so=";
  ASSERT_EQ(javaLine[3].rfind(agentPrefix, 0), 0u) << javaLine[3];
  JvmRun run;
  run.scratch = scratch;
  run.workingDirectory = scratch;
  run.rawAgentOptions = true;
  run.agentOptions = std::regex_replace(javaLine[3].substr(agentPrefix.size()), std::regex("\\$PWD"), scratch);
  run.classPath = javaLine[2];
  run.mainClass = javaLine[4];
  JvmResult result = runJvm(run);
  std::string log = readLogs(scratch + "/home/.kpx/log");
  ASSERT_EQ(result.exitCode, 0) << result.err << log;

  // What the program counted, and what the README says it prints.
  std::smatch counts;
  ASSERT_TRUE(std::regex_match(result.out, counts, std::regex("orders placed: (\\d+), refused: (\\d+)\n"))) << result.out;
  int placed = std::stoi(counts[1]);
  int refused = std::stoi(counts[2]);
  EXPECT_THAT(readme.text, testing::HasSubstr("The program prints `" + result.out.substr(0, result.out.size() - 1) + "`"));
  std::smatch claim;
  ASSERT_TRUE(std::regex_search(readme.text, claim,
                                std::regex("holds the table \"(\\w+)\" with ([\\d,]+) rows, ([\\d,]+) of them")));
  EXPECT_EQ(number(claim[2]), placed + refused);
  EXPECT_EQ(number(claim[3]), refused);

  EventRows table = readEventRows(scratch + "/snapshots", claim[1].str());
  ASSERT_EQ(table.fault, "") << result.err << log;
  // Slots: start (2), end (2), failure, thread, item, quantity.
  int rows = 0;
  int failures = 0;
  std::string firstWrong;
  for (const EventRow& row : table.rows) {
    rows++;
    std::string item = table.text(row, 6);
    int64_t quantity = row.at(7);
    std::string failure = row.at(4) == 0 ? "" : table.text(row, 4);
    if (!failure.empty()) failures++;
    int64_t start = EventRows::longAt(row, 0);
    int64_t end = EventRows::longAt(row, 2);
    bool right = end >= start && row.at(5) != 0 && item.rfind("item", 0) == 0 &&
                 failure == (quantity > 5 ? "java.lang.IllegalArgumentException: at most 5 " + item : "");
    if (!right && firstWrong.empty()) {
      firstWrong = item + " " + std::to_string(quantity) + " \"" + failure + "\" thread " + std::to_string(row.at(5)) +
                   " from " + std::to_string(start) + " to " + std::to_string(end);
    }
  }
  EXPECT_EQ(firstWrong, "");
  EXPECT_EQ(rows, placed + refused);
  EXPECT_EQ(failures, refused);
  EXPECT_THAT(log, testing::HasSubstr("Registered: probes.OrderProbe"));
}

}  // namespace
}  // namespace kpxtest
