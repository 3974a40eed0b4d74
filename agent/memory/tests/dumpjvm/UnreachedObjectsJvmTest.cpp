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
// signal ends the JVM during one.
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

namespace kpxtest {
namespace {

const std::string CAPTURED = "Snapshot captured: ";

int be32(const std::string& bytes, size_t at) {
  int value = 0;
  for (int i = 0; i < 4; i++) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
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

// Every ID a record of the dump names, with where it was found.
std::vector<std::pair<int, std::string> > namedIds(const HeapDump& dump) {
  std::vector<std::pair<int, std::string> > ids;
  for (const ObjectDump& o : dump.objects) {
    std::string where = "object " + std::to_string(o.id);
    if (o.tag == 0x22) {
      for (int i = 0; i < o.length; i++) ids.push_back({be32(o.block, 4 * i), where + "[" + std::to_string(i) + "]"});
    } else if (o.tag == 0x21) {
      size_t at = 0;
      for (int c = o.classId; c != 0 && dump.classes.count(c) != 0; c = dump.classes.at(c).superclass) {
        for (const DumpField& f : dump.classes.at(c).instanceFields) {
          if (f.type == 2) ids.push_back({be32(o.block, at), where + "." + dump.utf8.at(f.name)});
          at += HeapDump::hprofWidth(f.type);
        }
      }
    }
    if (o.tag != 0x23) ids.push_back({o.classId, where + " class"});
  }
  for (const auto& [id, c] : dump.classes) {
    std::string where = "class " + dump.className(id);
    for (int named : {c.superclass, c.loader, c.signers, c.protectionDomain}) ids.push_back({named, where});
    for (const DumpField& f : c.statics) {
      if (f.type == 2) ids.push_back({static_cast<int>(f.value), where + " static " + dump.utf8.at(f.name)});
    }
  }
  for (const auto& [id, refs] : dump.constantPool) {
    for (const auto& [index, named] : refs) ids.push_back({named, "constant pool of " + dump.className(id)});
  }
  for (const auto& [id, named] : dump.interfaces) {
    for (int i : named) ids.push_back({i, "interface of " + dump.className(id)});
  }
  for (const RootDump& r : dump.roots) {
    ids.push_back({r.id, "root"});
    ids.push_back({r.threadObject, "root's thread"});
  }
  return ids;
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
  for (const auto& [id, where] : namedIds(dump)) {
    referenced.insert(id);
    if (id != 0 && dump.object(id) == nullptr && dump.classes.count(id) == 0) {
      dangling.push_back(where + " names " + std::to_string(id));
    }
  }
  EXPECT_TRUE(dangling.empty()) << dangling.size() << " references to objects the snapshot does not hold, e.g. "
                                << dangling.front();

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
  // that one String is left without its text, and its value array is the
  // one byte array nothing names.
  std::vector<std::string> unnamedValues;
  for (const ObjectDump& o : dump.objects) {
    if (o.tag == 0x23 && o.elementType == 8 && referenced.count(o.id) == 0) unnamedValues.push_back(o.block);
  }
  if (!strict) {
    // Nothing more to say about them.
  } else if (expected.mainRuns) {
    EXPECT_LE(stringsWithoutText, 1);
    EXPECT_EQ(unnamedValues.size(), static_cast<size_t>(stringsWithoutText));
    for (const std::string& value : unnamedValues) EXPECT_EQ(value, "ReflectiveLedger");
  } else {
    EXPECT_EQ(stringsWithoutText, 0);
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

  // The class caches the Field objects of its declared fields in an array
  // that only its reflection data holds; the program keeps no copy.
  int entry = dump.classNamed("ReflectiveLedger$Entry");
  ASSERT_NE(entry, 0);
  int cachedFieldArrays = 0;
  for (const ObjectDump& o : dump.objects) {
    if (o.tag != 0x22) continue;
    std::string type = dump.className(o.classId);
    if (type != "java.lang.reflect.Field[]" && type != "ReflectiveLedger$Kind[]") continue;
    std::vector<std::string> names;
    bool ofEntry = true;
    for (int i = 0; i < o.length; i++) {
      const ObjectDump* element = dump.object(be32(o.block, 4 * i));
      ASSERT_NE(element, nullptr) << type << " " << o.id << " element " << i;
      if (type == "ReflectiveLedger$Kind[]") continue;
      ofEntry = ofEntry && dump.field(*element, "clazz") == entry;
      std::string name;
      EXPECT_TRUE(dump.stringText(static_cast<int>(dump.field(*element, "name")), &name));
      names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    if (type == "java.lang.reflect.Field[]" && ofEntry && names == expected.entryFields) cachedFieldArrays++;
  }
  EXPECT_EQ(cachedFieldArrays, 1);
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

int occurrences(const std::string& text, const std::string& part) {
  int found = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) found++;
  return found;
}

// The state letter of /proc/<pid>/stat, after the command's parentheses.
char processState(pid_t pid) {
  std::string stat = readFileText("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

bool waitForLogCount(const std::string& scratch, const std::string& text, int count, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (occurrences(readLogs(scratch + "/log"), text) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class UnreachedObjects : public ::testing::TestWithParam<LedgerCase> {};

TEST_P(UnreachedObjects, EveryObjectHasItsReferences) {
  const LedgerCase& c = GetParam();
  JvmRun run;
  run.scratch = makeScratch();
  run.mainClass = "ReflectiveLedger";
  run.jvmArguments = {c.collector, "-Xmx256m"};
  run.agentOptions = std::string(c.options) + ",dir=" + run.scratch + "/tmp";
  JvmResult result;
  run.arguments = {c.periodic ? "wait" : "exit"};
  if (c.reloader) run.arguments.push_back("reload");
  if (c.periodic) {
    JvmProcess process(run);
    ASSERT_TRUE(process.waitForOutput("ready\n", 60));
    ASSERT_TRUE(waitForLogCount(run.scratch, CAPTURED, 1, 60));
    if (c.signalDuringCapture) {
      // The next capture has begun writing its heap.
      ASSERT_TRUE(waitForLogCount(run.scratch, "WSN: starting heap", 2, 60));
      ASSERT_EQ(kill(process.pid(), SIGTERM), 0);
      // Ended before its input is: main must not see the end of it.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (processState(process.pid()) != 'Z' && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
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

  std::vector<std::string> captured;
  std::istringstream lines(result.log);
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find(CAPTURED);
    if (at != std::string::npos) captured.push_back(line.substr(at + CAPTURED.size()));
  }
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
