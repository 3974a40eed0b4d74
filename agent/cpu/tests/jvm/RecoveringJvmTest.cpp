// Traced frames that end by exceptions where no ordinary exit can record
// it: constructors that fail before or inside their super(...) or this(...)
// call (in its arguments, in the base constructor, along this(...) chains,
// in inner and anonymous classes), in field initializers and initializer
// blocks, a stack overflow inside a constructor, and a parser that recovers
// from a stack overflow in its own frame. Read back from a performance
// snapshot against the program's own counts and nesting: what the loader
// does after each failure sits under the loader, and no path holds more of
// the program's frames than its stack did. At start-up with and without the
// JVM's exception events, and after an attach (which has none, and finds
// the classes loaded and a static initializer failed).
#include <gtest/gtest.h>

#include <time.h>

#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "agent/cpu/tests/jvm/CallTree.h"
#include "agent/cpu/tests/jvm/TracedRun.h"
#include "agent/memory/tests/SnapshotReader.h"
#include "agent/startup/tests/jvm/JvmHarness.h"

namespace kpxtest {
namespace {

// What the program printed that does not vary from run to run or with the
// agent: its counts vary with the depth a stack overflow strikes at.
std::string seen(const std::string& out) {
  std::string kept;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (startsWith(line, "calls ") || startsWith(line, "result: ") || line == "no agent" || line == "ready" ||
        startsWith(line, "[Tessaro Java Profiler ")) {
      continue;
    }
    kept += line + "\n";
  }
  return kept;
}

// The program's output without an agent, with or without its first round
// before "ready" (standard input is empty: it does not wait).
const std::string& outputWithoutAgent(bool wait) {
  static std::map<bool, std::string> outputs;
  auto found = outputs.find(wait);
  if (found != outputs.end()) return found->second;
  JvmRun plain;
  plain.withAgent = false;
  plain.mainClass = "Recovering";
  plain.arguments = {"-", wait ? "wait" : "go"};
  JvmResult result = runJvm(plain);
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  return outputs[wait] = result.out;
}

struct Start {
  const char* name;
  bool attach;
  const char* options;
};

void PrintTo(const Start& start, std::ostream* out) { *out << start.name; }

struct Outcome {
  std::string out;
  std::string log;
  SnapshotTables tables;
};

Outcome runRecovering(const Start& start) {
  TracedRun traced = runTraced("Recovering", start.options, start.attach);
  Outcome outcome;
  outcome.out = traced.out;
  outcome.log = traced.log;
  EXPECT_EQ(seen(traced.out), seen(outputWithoutAgent(start.attach)));
  EXPECT_EQ(outcome.log.find("error at "), std::string::npos) << outcome.log;
  // The class whose static initializer failed before an attach is one the
  // JVM does not let the attach rewrite: said once, not as an error.
  if (start.attach) {
    std::string line = "Class not retransformed, its static initializer failed: Recovering$Settings\n";
    size_t at = outcome.log.find(line);
    EXPECT_NE(at, std::string::npos) << outcome.log;
    EXPECT_EQ(outcome.log.find("Recovering$Settings\n", at + line.size()), std::string::npos) << outcome.log;
    EXPECT_EQ(outcome.log.find("class retransform failed"), std::string::npos) << outcome.log;
  }
  outcome.tables = SnapshotFile::read(traced.file).tables(1);
  return outcome;
}

// A case of the program: besides the loader's note after each line, what
// the case itself does after a failure and who must have called it, and
// the method whose recursion the program does not count among its frames.
struct Case {
  const char* name;
  const char* after;
  const char* caller;
  const char* recursive;
};

const Case CASES[] = {
    {"line", "", "", ""},
    {"range", "", "", ""},
    {"batch", "", "", ""},
    {"account", "", "", ""},
    {"block", "", "", ""},
    {"anonymous", "Recovering$Sheet.rejected", "Recovering$Sheet.anonymous", ""},
    {"inner", "Recovering$Sheet.rejected", "Recovering$Sheet.cell", ""},
    {"chain", "", "", "Recovering$Chain.<init>"},
    {"parser", "Recovering$Parser.settle", "Recovering$Parser.parse", "Recovering$Parser.nesting"},
    {"settings", "", "", ""},
};

// "Class.method(parameters)" of the frame's method.
std::string frameMethodWithParameters(SnapshotTables& t, int frame) {
  auto m = t[METHOD].find(methodOfCodePoint(t, static_cast<int>(t[FRAME][frame].fields[1])));
  return frameMethod(t, frame) + (m == t[METHOD].end() ? "" : text(t, m->second.fields[1]));
}

// The calls of a method counted by the program, named with its parameters
// when they tell its overloads apart.
int64_t tracedCalls(SnapshotTables& t, const std::map<int, const SnapshotRow*>& rows, const std::string& method) {
  bool withParameters = method.find('(') != std::string::npos;
  int64_t calls = 0;
  for (auto& [frame, row] : rows) {
    if ((withParameters ? frameMethodWithParameters(t, frame) : frameMethod(t, frame)) == method) calls += row->fields[1];
  }
  return calls;
}

// The frames of `after` not called by `caller`, and the first one's path.
int calledElsewhere(SnapshotTables& t, const std::map<int, const SnapshotRow*>& rows, const std::string& after,
                    const std::string& caller, std::string* first) {
  int elsewhere = 0;
  for (auto& [frame, row] : rows) {
    if (frameMethod(t, frame) != after || frameMethod(t, parentFrame(t, frame)) == caller) continue;
    if (elsewhere++ == 0) *first = path(t, frame).substr(0, 400);
  }
  return elsewhere;
}

// The cpu_profiling rows of one thread by frame.
std::map<int, const SnapshotRow*> rowsOfThread(SnapshotTables& t, const std::string& name) {
  int64_t tfi = -1;
  for (auto& [index, row] : t[THREAD]) {
    if (row.stamp > 0 && text(t, row.fields[0]) == name) tfi = row.fields[2];
  }
  std::map<int, const SnapshotRow*> rows;
  for (auto& [index, row] : t[CPU_PROFILING]) {
    auto pair = t[THREAD_FRAME].find(index);
    if (row.stamp <= 0 || pair == t[THREAD_FRAME].end() || pair->second.fields[0] != tfi) continue;
    rows[static_cast<int>(pair->second.fields[1])] = &row;
  }
  return rows;
}

// The program's frames on the frame's path, its recursion left out; by
// parents, remembered: a recursion's paths are thousands of frames long.
int ownFrames(SnapshotTables& t, int frame, const std::string& recursive, std::map<int, int>* known) {
  if (frame <= 0) return 0;
  auto found = known->find(frame);
  if (found != known->end()) return found->second;
  std::vector<int> pending;
  for (int f = frame; f > 0 && known->find(f) == known->end(); f = parentFrame(t, f)) pending.push_back(f);
  int own = 0;
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
    int parent = parentFrame(t, *it);
    own = parent > 0 ? known->at(parent) : 0;
    std::string method = frameMethod(t, *it);
    if (startsWith(method, "Recovering") && method != recursive) own++;
    (*known)[*it] = own;
  }
  return own;
}

std::map<std::string, int64_t> counts(const std::string& out, const std::string& word, const std::string& name) {
  std::map<std::string, int64_t> result;
  std::regex line(word + " " + name + " (\\S+ )?(-?[0-9]+)\n");
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
    std::string method = (*it)[1].str();
    result[method.empty() ? "" : method.substr(0, method.size() - 1)] = std::stoll((*it)[2].str());
  }
  return result;
}

class RecoveringTest : public testing::TestWithParam<Start> {};

TEST_P(RecoveringTest, WhatFollowsAFailedConstructionOrARecoveredOverflowSitsWhereTheProgramCalledIt) {
  Outcome run = runRecovering(GetParam());
  SnapshotTables& t = run.tables;
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    std::map<int, const SnapshotRow*> rows = rowsOfThread(t, std::string("case-") + c.name);
    ASSERT_FALSE(rows.empty());
    // Every call the program counted, once.
    std::map<std::string, int64_t> calls = counts(run.out, "calls", c.name);
    ASSERT_EQ(calls.count("Recovering.note"), 1u) << run.out;
    for (auto& [method, expected] : calls) EXPECT_EQ(tracedCalls(t, rows, method), expected) << method;
    // What follows each failure is called by the method that caught it.
    std::string first;
    EXPECT_EQ(calledElsewhere(t, rows, "Recovering.note", "Recovering.load", &first), 0) << first;
    if (*c.after != 0) {
      EXPECT_EQ(calledElsewhere(t, rows, c.after, c.caller, &first), 0) << first;
    }
    // No path deeper in the program's frames than its stack was.
    std::map<std::string, int64_t> depth = counts(run.out, "depth", c.name);
    ASSERT_EQ(depth.count(""), 1u) << run.out;
    std::map<int, int> known;
    int deepest = 0;
    for (auto& [frame, row] : rows) deepest = std::max(deepest, ownFrames(t, frame, c.recursive, &known));
    EXPECT_LE(deepest, depth[""]);
  }
}

const Start STARTS[] = {
    {"AtStartUp", false, ""},
    {"WithoutExceptionEvents", false, ",disableexceptiontelemetry"},
    {"Attached", true, ""},
};

INSTANTIATE_TEST_SUITE_P(Starts, RecoveringTest, testing::ValuesIn(STARTS),
                         [](const testing::TestParamInfo<Start>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kpxtest
