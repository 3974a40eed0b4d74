// The README's probe examples, run as a user would follow them: their Java
// files and command lines taken from the README, the build's runtime archive
// and agent in place of build-release/, and what the README says each
// program prints and its snapshot holds checked against the program's own
// counts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/probes/tests/jvm/EventRows.h"
#include "agent/startup/tests/jvm/JvmHarness.h"

namespace kpxtest {
namespace {

// One example of the section: the javac lines before its java line, and
// that line.
struct Example {
  std::vector<std::string> javac;
  std::string java;
};

// The section "## Write a probe" of the README.
struct Readme {
  // Path -> text of every indented block that begins with "// <path>".
  std::map<std::string, std::string> files;
  std::vector<Example> examples;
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
  Example next;
  while (std::getline(lines, line)) {
    bool indented = line.rfind("    ", 0) == 0;
    if (indented && line.rfind("    // ", 0) == 0 && line.find(".java") != std::string::npos) {
      file = &readme.files[line.substr(7)];
      continue;
    }
    if (indented && line.rfind("    javac ", 0) == 0) next.javac.push_back(line.substr(4));
    if (indented && line.rfind("    java ", 0) == 0) {
      next.java = line.substr(4);
      readme.examples.push_back(next);
      next = Example();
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

struct ExampleRun {
  Readme readme;
  JvmResult result;
  // The groups of the output's pattern, and of the README's claim.
  std::smatch counts;
  std::smatch claim;
  std::string log;
  std::string scratch;

  EventRows rows(const std::string& table) const { return readEventRows(scratch + "/snapshots", table); }
};

// The example's files and command lines as written, in a scratch directory,
// with the build's runtime archive and agent in place of build-release/.
void runExample(const Readme& readme, const Example& example, ExampleRun* run) {
  std::string scratch = makeScratch();
  run->scratch = scratch;
  for (const auto& [path, text] : readme.files) {
    std::filesystem::create_directories(std::filesystem::path(scratch + "/" + path).parent_path());
    std::ofstream(scratch + "/" + path) << text;
  }
  for (const std::string& command : example.javac) {
    std::vector<std::string> argv = words(command);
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
  std::vector<std::string> javaLine = words(example.java);
  ASSERT_EQ(javaLine.size(), 5u) << example.java;
  ASSERT_EQ(javaLine[1], "-cp");
  const std::string agentPrefix = "-agentpath:$PWD/build-release/libKPXAgent.so=";
  ASSERT_EQ(javaLine[3].rfind(agentPrefix, 0), 0u) << javaLine[3];
  JvmRun jvm;
  jvm.scratch = scratch;
  jvm.workingDirectory = scratch;
  jvm.rawAgentOptions = true;
  jvm.agentOptions = std::regex_replace(javaLine[3].substr(agentPrefix.size()), std::regex("\\$PWD"), scratch);
  jvm.classPath = javaLine[2];
  jvm.mainClass = javaLine[4];
  run->result = runJvm(jvm);
  run->log = readLogs(scratch + "/home/.kpx/log");
  ASSERT_EQ(run->result.exitCode, 0) << run->result.err << run->log;

}

// Runs the README's example `index`, whose files are `program` and `probe`;
// its output must match `output` and be quoted in the README as printed,
// and the README must state what its snapshot holds in words that match
// `claim`.
struct ReadmeExample {
  size_t index;
  const char* program;
  const char* probe;
  const char* output;
  const char* claim;
};

void runReadmeExample(const ReadmeExample& example, ExampleRun* run) {
  run->readme = readReadme();
  ASSERT_EQ(run->readme.files.count(example.program), 1u);
  ASSERT_EQ(run->readme.files.count(example.probe), 1u);
  ASSERT_GT(run->readme.examples.size(), example.index);
  ASSERT_NO_FATAL_FAILURE(runExample(run->readme, run->readme.examples[example.index], run));
  const std::string& out = run->result.out;
  ASSERT_TRUE(std::regex_match(out, run->counts, std::regex(example.output))) << out;
  EXPECT_THAT(run->readme.text, testing::HasSubstr("prints `" + out.substr(0, out.size() - 1) + "`"));
  ASSERT_TRUE(std::regex_search(run->readme.text, run->claim, std::regex(example.claim))) << example.claim;
}

TEST(ProbeReadmeJvmTest, TheReadmeProbeRecordsEveryCallOfItsProgram) {
  // What the program counted, and what the README says it prints.
  ExampleRun run;
  ASSERT_NO_FATAL_FAILURE(runReadmeExample({0, "app/Shop.java", "probes/OrderProbe.java",
                                            "orders placed: (\\d+), refused: (\\d+)\n",
                                            "holds the table \"(\\w+)\" with ([\\d,]+) rows, ([\\d,]+) of them"},
                                           &run));
  int placed = std::stoi(run.counts[1]);
  int refused = std::stoi(run.counts[2]);
  const std::smatch& claim = run.claim;
  EXPECT_EQ(number(claim[2]), placed + refused);
  EXPECT_EQ(number(claim[3]), refused);

  EventRows table = run.rows(claim[1].str());
  ASSERT_EQ(table.fault, "") << run.result.err << run.log;
  // Slots: start (2), end (2), failure, thread, item, quantity.
  int failures = 0;
  std::string firstWrong;
  for (const EventRow& row : table.rows) {
    std::string item = table.text(row, 6);
    int64_t quantity = row.at(7);
    std::string failure = table.text(row, 4);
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
  EXPECT_EQ(table.rows.size(), static_cast<size_t>(placed + refused)) << run.log;
  EXPECT_EQ(failures, refused);
  EXPECT_THAT(run.log, testing::HasSubstr("Registered: probes.OrderProbe"));
}

// The detail-table example keeps the rule it teaches: each lookup row names
// the row of its own request, and the log has no warning.
TEST(ProbeReadmeJvmTest, TheReadmeDetailTableLinksEveryRowWithoutAWarning) {
  ExampleRun run;
  ASSERT_NO_FATAL_FAILURE(runReadmeExample({1, "app/Desk.java", "probes/DeskProbe.java",
                                            "requests: (\\d+), lookups: (\\d+)\n",
                                            "holds ([\\d,]+) rows in\\s+\"(\\w+)\" and ([\\d,]+) in \"(\\w+)\""},
                                           &run));
  size_t requests = std::stoul(run.counts[1]);
  size_t lookups = std::stoul(run.counts[2]);
  const std::smatch& claim = run.claim;
  EXPECT_EQ(static_cast<size_t>(number(claim[1])), requests);
  EXPECT_EQ(static_cast<size_t>(number(claim[3])), lookups);

  // Requests: start (2), end (2), request. Lookups: start (2), end (2), the
  // request's event id, key "r<request>-<i>".
  EventRows requestRows = run.rows(claim[2].str());
  EventRows lookupRows = run.rows(claim[4].str());
  ASSERT_EQ(requestRows.fault, "") << run.log;
  ASSERT_EQ(lookupRows.fault, "") << run.log;
  EXPECT_EQ(requestRows.rows.size(), requests) << run.log;
  EXPECT_EQ(lookupRows.rows.size(), lookups) << run.log;
  std::map<int64_t, const EventRow*> requestOf;
  std::set<int64_t> numbers;
  for (size_t i = 0; i < requestRows.rows.size(); i++) {
    requestOf[requestRows.eventIds[i]] = &requestRows.rows[i];
    numbers.insert(requestRows.rows[i].at(4));
  }
  EXPECT_EQ(numbers.size(), requests);
  std::string firstWrong;
  for (const EventRow& row : lookupRows.rows) {
    std::string key = lookupRows.text(row, 5);
    auto request = requestOf.find(row.at(4));
    bool right = request != requestOf.end() && key.rfind("r" + std::to_string(request->second->at(4)) + "-", 0) == 0 &&
                 EventRows::longAt(row, 0) >= EventRows::longAt(*request->second, 0) &&
                 EventRows::longAt(row, 2) <= EventRows::longAt(*request->second, 2);
    if (!right && firstWrong.empty()) firstWrong = key + " -> " + std::to_string(row.at(4));
  }
  EXPECT_EQ(firstWrong, "");
  EXPECT_THAT(run.log, testing::Not(testing::HasSubstr("incorrect probe behavior")));
}

}  // namespace
}  // namespace kpxtest
