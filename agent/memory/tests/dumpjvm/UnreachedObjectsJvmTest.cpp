// Memory snapshots of a program (ReflectiveLedger) whose objects the JVM
// keeps alive where no walk from the JVMTI roots looks: in its class
// objects' own fields (cached reflection data, names, enum constants), in
// its hidden threads and in the method handles of its lambdas; while a
// reloader defines plugin classes that the snapshot's own collection
// unloads. Every String has its text, every Thread its name, the cached
// Field array its Fields and the enum its constants, each checked against
// what the program read through reflection, and every reference names an
// object the snapshot holds: at the exit and periodically, under G1 and
// ParallelGC, also when the threads run on through a capture and when a
// signal ends the JVM during one. No class is written twice.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/memory/tests/HeapDumpReader.h"
#include "agent/memory/tests/SnapshotReader.h"
#include "agent/startup/tests/jvm/JvmHarness.h"
#include "agent/startup/tests/triggers/TriggersTestSupport.h"

namespace kpxtest {
namespace {

const std::string CAPTURED = "Snapshot captured: ";
// A capture's first line, naming its file being written (".../<name>").
const std::string BEGUN = "WSN: starting /";

std::string fileName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The snapshots captured, in the log's order, of the captures that began
// after the first `skipped` ones.
std::vector<std::string> capturedAfter(const std::string& log, size_t skipped) {
  std::vector<std::string> begun = linesWith(log, BEGUN);
  std::vector<std::string> paths;
  for (const std::string& line : linesWith(log, CAPTURED)) {
    std::string path = namedPath(line, CAPTURED);
    for (size_t i = skipped; i < begun.size(); i++) {
      if (fileName(namedPath(begun[i], "WSN: starting ")) == fileName(path)) paths.push_back(path);
    }
  }
  return paths;
}

// Polls the log until a capture that began after the first `skipped` ones
// has been captured.
bool waitForCaptureAfter(const std::string& scratch, size_t skipped, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!capturedAfter(readLogs(scratch + "/log"), skipped).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::vector<std::string> words(const std::string& text, char separator) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string word; std::getline(in, word, separator);) {
    if (!word.empty()) out.push_back(word);
  }
  return out;
}

// The rest of the program's output line that begins with the label.
std::string printed(const std::string& out, const std::string& label) {
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(label, 0) == 0) return line.substr(label.size());
  }
  return "";
}

bool isThread(const HeapDump& dump, int classId) {
  for (int c = classId; c != 0;) {
    if (dump.className(c) == "java.lang.Thread") return true;
    auto found = dump.classes.find(c);
    c = found == dump.classes.end() ? 0 : found->second.superclass;
  }
  return false;
}

// What the program printed, and where it stood when the snapshot was taken.
struct Expected {
  std::vector<std::string> entryFields;  // sorted, as printed
  std::vector<std::string> canonicalNames;
  std::vector<std::string> threads;
  bool mainRuns;  // the launcher's own local references are alive
};

// `strict`: no thread was in the middle of work that the JVM holds in its
// own handles (which no JVMTI call reports either) while the snapshot was
// written: none ran (a debugger holds suspension otherwise, the thread
// that ends the JVM on a signal runs on) and none was stopped half-way
// through defining a class. Otherwise such Strings may lack their text.
void checkSnapshot(const std::string& path, const Expected& expected, bool strict) {
  SCOPED_TRACE(path);
  HeapDump dump = HeapDump::read(SnapshotFile::read(path));
  ASSERT_GT(dump.objects.size(), 10000u);

  std::vector<std::string> dangling;
  std::set<int> referenced;
  for (const HeapDump::Reference& r : dump.references()) {
    referenced.insert(r.id);
    if (r.id != 0 && dump.object(r.id) == nullptr && dump.classes.count(r.id) == 0) {
      dangling.push_back(r.where + " names " + std::to_string(r.id));
    }
  }
  EXPECT_TRUE(dangling.empty()) << dangling.size() << " references to objects the snapshot does not hold, e.g. "
                                << dangling.front();

  // One record per class and loader, also while plugin classes are unloaded.
  std::map<std::pair<std::string, int>, int> records;
  std::vector<std::string> twice;
  for (const auto& [id, c] : dump.classes) {
    if (++records[{dump.className(id), c.loader}] == 2) twice.push_back(dump.className(id));
  }
  EXPECT_TRUE(twice.empty()) << twice.size() << " classes written twice, e.g. " << twice.front();

  std::multiset<std::string> texts;
  int stringsWithoutText = 0;
  std::vector<std::string> threadNames;
  int threadsWithoutName = 0;
  for (const ObjectDump& o : dump.objects) {
    if (o.tag != 0x21) continue;
    std::string type = dump.className(o.classId);
    std::string text;
    if (type == "java.lang.String") {
      if (dump.stringText(o.id, &text)) {
        texts.insert(text);
      } else {
        stringsWithoutText++;
      }
    } else if (isThread(dump, o.classId)) {
      if (dump.stringText(static_cast<int>(dump.field(o, "name")), &text)) {
        threadNames.push_back(text);
      } else {
        threadsWithoutName++;
      }
    }
  }
  // The launcher keeps the main class's name as a local reference of the
  // main thread's native frame below main(), which no JVMTI call reports
  // (the JDK's own heap dump has no root for it either): while main runs,
  // that String is left out with its value array, as are the Strings only
  // the JVM's own tables hold. No byte array is without its String.
  std::vector<std::string> unnamedValues;
  for (const ObjectDump& o : dump.objects) {
    if (o.tag == 0x23 && o.elementType == 8 && referenced.count(o.id) == 0) unnamedValues.push_back(o.block);
  }
  if (strict) {
    EXPECT_EQ(stringsWithoutText, 0);
    EXPECT_EQ(unnamedValues.size(), 0u) << unnamedValues.front();
  }
  for (const std::string& name : expected.canonicalNames) {
    EXPECT_EQ(texts.count(name), 1u) << "the cached canonical name " << name;
  }

  EXPECT_EQ(threadsWithoutName, 0);
  std::set<std::string> named(threadNames.begin(), threadNames.end());
  for (const std::string& name : expected.threads) {
    if (name == "main" && !expected.mainRuns) continue;
    EXPECT_EQ(named.count(name), 1u) << "thread " << name;
  }
  // The JVM's own hidden threads (its service thread and others) too.
  EXPECT_GT(threadNames.size(), expected.threads.size());

  // Class objects cache arrays that only they hold: the Field objects of
  // the declared fields, in the reflection data (the program keeps no
  // copy), and the enum constants.
  int entry = dump.classNamed("ReflectiveLedger$Entry");
  ASSERT_NE(entry, 0);
  int entryFieldArrays = 0;
  int kindArrays = 0;
  for (const ObjectDump& o : dump.objects) {
    if (o.tag != 0x22) continue;
    std::string type = dump.className(o.classId);
    if (type != "java.lang.reflect.Field[]" && type != "ReflectiveLedger$Kind[]") continue;
    std::vector<const ObjectDump*> elements;
    for (int i = 0; i < o.length; i++) {
      elements.push_back(dump.object(HeapDump::elementAt(o.block, i)));
      ASSERT_NE(elements.back(), nullptr) << type << " " << o.id << " element " << i;
    }
    if (type == "ReflectiveLedger$Kind[]") {
      kindArrays++;
      continue;
    }
    std::vector<std::string> names;
    bool ofEntry = true;
    for (const ObjectDump* field : elements) {
      ofEntry = ofEntry && dump.field(*field, "clazz") == entry;
      std::string name;
      EXPECT_TRUE(dump.stringText(static_cast<int>(dump.field(*field, "name")), &name));
      names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    if (ofEntry && names == expected.entryFields) entryFieldArrays++;
  }
  EXPECT_EQ(entryFieldArrays, 1);
  EXPECT_GE(kindArrays, 1);
}

struct LedgerCase {
  const char* name;
  const char* collector;
  const char* options;
  bool periodic;
  // Plugin loaders die while the capture begins: the snapshot's own
  // collection unloads their classes between the numbering and the walks.
  bool reloader;
  bool signalDuringCapture;
};

void PrintTo(const LedgerCase& c, std::ostream* out) { *out << c.name; }

class UnreachedObjects : public ::testing::TestWithParam<LedgerCase> {};

TEST_P(UnreachedObjects, EveryObjectHasItsReferences) {
  const LedgerCase& c = GetParam();
  JvmRun run;
  run.scratch = makeScratch();
  run.mainClass = "ReflectiveLedger";
  run.jvmArguments = {c.collector, "-Xmx256m"};
  run.agentOptions = std::string(c.options) + ",dir=" + run.scratch + "/tmp";
  run.arguments = {c.periodic ? "wait" : "exit"};
  if (c.reloader) run.arguments.push_back("reload");
  JvmResult result;
  // Captures that began before the program had listed its threads may
  // precede some of them (under load, the first periodic one often does).
  size_t begunBefore = 0;
  if (c.periodic) {
    JvmProcess process(run);
    ASSERT_TRUE(process.waitForOutput("ready\n", 60));
    begunBefore = linesWith(readLogs(run.scratch + "/log"), BEGUN).size();
    ASSERT_TRUE(waitForCaptureAfter(run.scratch, begunBefore, 60));
    if (c.signalDuringCapture) {
      // The next capture has begun writing its heap.
      size_t heaps = linesWith(readLogs(run.scratch + "/log"), "WSN: starting heap").size();
      ASSERT_TRUE(waitForLog(run.scratch, "WSN: starting heap", 60, static_cast<int>(heaps) + 1));
      ASSERT_EQ(kill(process.pid(), SIGTERM), 0);
      // Ended before its input is: main must not see the end of it.
      EXPECT_TRUE(waitForState(process.pid(), 'Z', 60));
    } else {
      process.writeLine("end");
    }
    result = process.finish();
  } else {
    result = runJvm(run);
  }
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, c.signalDuringCapture ? 128 + SIGTERM : 0) << result.err << result.log;
  EXPECT_EQ(result.log.find("exception caught"), std::string::npos) << result.log;
  std::string ready = result.out.substr(0, result.out.find("ready\n") + 6);
  EXPECT_EQ(result.out, c.signalDuringCapture ? ready : ready + "posted 60000 60040\n");

  Expected expected;
  expected.entryFields = words(printed(result.out, "fields ReflectiveLedger$Entry "), ' ');
  EXPECT_EQ(expected.entryFields, (std::vector<std::string>{"account", "cents", "kind", "serial"}));
  expected.canonicalNames = words(printed(result.out, "names "), ' ');
  EXPECT_EQ(expected.canonicalNames.size(), 3u);
  expected.threads = words(printed(result.out, "threads "), ',');
  expected.mainRuns = c.periodic;

  std::vector<std::string> captured = capturedAfter(result.log, begunBefore);
  ASSERT_FALSE(captured.empty()) << result.log;
  // The first and the last: a signal may end the JVM while the last is
  // written, and the thread that ends it runs on then.
  bool strict = !c.reloader && std::string(c.options).find("withdebugger") == std::string::npos;
  checkSnapshot(captured.front(), expected, strict);
  if (captured.size() > 1) checkSnapshot(captured.back(), expected, strict && !c.signalDuringCapture);
}

INSTANTIATE_TEST_SUITE_P(
    HeapDumpJvmTest, UnreachedObjects,
    ::testing::Values(
        LedgerCase{"g1_at_exit", "-XX:+UseG1GC", "onexit=memory", false, false, false},
        LedgerCase{"parallel_at_exit", "-XX:+UseParallelGC", "onexit=memory", false, false, false},
        LedgerCase{"g1_periodic", "-XX:+UseG1GC", "periodicmem=1", true, false, false},
        LedgerCase{"parallel_periodic", "-XX:+UseParallelGC", "periodicmem=1", true, false, false},
        LedgerCase{"classes_unloaded_meanwhile", "-XX:+UseParallelGC", "periodicmem=1", true, true, false},
        // No suspension: the threads make objects while the heap is written.
        LedgerCase{"threads_run_on", "-XX:+UseG1GC", "periodicmem=1,withdebugger", true, true, false},
        LedgerCase{"signal_during_a_capture", "-XX:+UseG1GC", "periodicmem=1", true, false, true}),
    [](const ::testing::TestParamInfo<LedgerCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kpxtest
