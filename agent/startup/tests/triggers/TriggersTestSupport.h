// What the snapshot and trigger tests share: the notice prefix, the files
// of a folder, waits on the agent log and on a process's state, the lines
// of a text and the instances of a class in a heap dump.
#pragma once

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/memory/tests/HeapDumpReader.h"
#include "agent/startup/tests/jvm/JvmHarness.h"

namespace kpxtest {

inline const std::string NOTICE = "[Tessaro Java Profiler 2019.8-b126] ";
inline const std::string CAPTURED = "Snapshot captured: ";
// What the Directory program says once its entries are loaded, and how many.
inline const std::string DIRECTORY_LOADED = "loaded 100000 owners 977\n";
inline const long DIRECTORY_ENTRIES = 100000;

inline std::vector<std::string> filesIn(const std::string& directory) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(directory.c_str())) {
    while (struct dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += name + " ";
  return text;
}

// Polls until the condition holds, for at most that long.
template <class Condition>
bool waitUntil(Condition holds, std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (holds()) return true;
    std::this_thread::sleep_for(poll);
  }
  return false;
}

// Polls the run's agent log until it holds the text, that many times.
inline bool waitForLog(const std::string& scratch, const std::string& text, int seconds, int times = 1) {
  return waitUntil(
      [&] {
        std::string log = readLogs(scratch + "/log");
        int found = 0;
        for (size_t at = log.find(text); at != std::string::npos && found < times; at = log.find(text, at + 1)) {
          found++;
        }
        return found >= times;
      },
      std::chrono::seconds(seconds), std::chrono::milliseconds(50));
}

// The state letter of /proc/<pid>/stat, after the command's parentheses.
inline char processState(pid_t pid) {
  std::string stat = readFileText("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

inline bool waitForState(pid_t pid, char state, int seconds) {
  return waitUntil([&] { return processState(pid) == state; }, std::chrono::seconds(seconds),
                   std::chrono::milliseconds(10));
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A run of the program in a new scratch directory, with the empty snapshot
// folder "snaps" in it.
inline JvmRun runWithSnapshotFolder(const std::string& mainClass, std::string* dir) {
  JvmRun run;
  run.scratch = makeScratch();
  *dir = run.scratch + "/snaps";
  EXPECT_EQ(mkdir(dir->c_str(), 0700), 0);
  run.mainClass = mainClass;
  return run;
}

// A run of the program under the JDK (empty: the build's) and collector,
// in a new scratch directory with the empty snapshot folder "snaps".
inline JvmRun runUnder(const std::string& mainClass, const std::string& java, const std::string& collector,
                       std::string* dir) {
  JvmRun run = runWithSnapshotFolder(mainClass, dir);
  run.java = java;
  run.jvmArguments = {"-XX:+Use" + collector + "GC", "-Xmx256m"};
  return run;
}

// The lines of the text that contain the part, in order.
inline std::vector<std::string> linesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(part) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// The path a notice line names after its text, up to the line's end.
inline std::string namedPath(const std::string& line, const std::string& text) {
  size_t at = line.find(text);
  return at == std::string::npos ? "" : line.substr(at + text.size());
}

// The snapshot files the capture lines of the log name, by their names in
// the folder, sorted: what a folder of only whole snapshots holds.
inline std::vector<std::string> capturedFiles(const std::string& log, const std::string& dir) {
  std::vector<std::string> names;
  for (const std::string& line : linesWith(log, CAPTURED)) {
    std::string path = namedPath(line, CAPTURED);
    names.push_back(path.substr(dir.size() + 1, path.find(".snp") + 4 - dir.size() - 1));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Whether the java binary (empty: the build's JDK) offers -XX:+Use<collector>GC.
inline bool collectorPresent(const std::string& java, const std::string& collector) {
  std::string output;
  return runTool({java.empty() ? std::string(KPX_JAVA) : java, "-XX:+Use" + collector + "GC", "-version"},
                 &output) == 0;
}

// The java binary of the JDK version in *java (17: empty, the build's);
// why a case of that JDK and collector cannot run here, else empty.
inline std::string missingJdkOrCollector(int version, const std::string& collector, std::string* java) {
  *java = version == 25 ? java25() : "";
  if (version == 25 && java->empty()) return javaMissingReason("Java 25");
  if (!collectorPresent(*java, collector)) return collector + " not offered by this JDK";
  return "";
}

// Tests of a table of cases, each with a JDK version (`java`: 17 or 25) and
// a collector (`collector`: "G1", "Z", ...): skipped where this machine
// lacks either.
template <class Case>
class UnderJdkAndCollector : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    std::string missing = missingJdkOrCollector(this->GetParam().java, this->GetParam().collector, &myJava);
    if (!missing.empty()) GTEST_SKIP() << missing;
  }
  // A run of the program under the case's JDK and collector (runUnder).
  JvmRun runOfCase(const std::string& mainClass, std::string* dir) {
    return runUnder(mainClass, myJava, this->GetParam().collector, dir);
  }

 private:
  std::string myJava;
};

inline std::string jdkAndCollectorName(int java, const std::string& collector) {
  return std::to_string(java) + "_" + collector;
}

// The distinct texts of the dump's Strings that begin with the prefix and
// go on after it.
inline std::set<std::string> stringsStartingWith(const HeapDump& dump, const std::string& prefix) {
  int stringClass = dump.classNamed("java.lang.String");
  std::set<std::string> texts;
  for (const ObjectDump& object : dump.objects) {
    std::string text;
    if (object.tag != 0x21 || object.classId != stringClass || !dump.stringText(object.id, &text)) continue;
    if (text.size() > prefix.size() && text.rfind(prefix, 0) == 0) texts.insert(text);
  }
  return texts;
}

// The Strings of the dump whose value array is not in it.
inline long stringsWithoutCharacters(const HeapDump& dump) {
  int stringClass = dump.classNamed("java.lang.String");
  long missing = 0;
  for (const ObjectDump& object : dump.objects) {
    if (object.tag != 0x21 || object.classId != stringClass) continue;
    const ObjectDump* value = dump.object(static_cast<int>(dump.field(object, "value")));
    if (value == nullptr || value->tag != 0x23) missing++;
  }
  return missing;
}

// The instances of the class in the heap dump; -1 when it has no such class.
inline long instancesOf(const HeapDump& dump, const std::string& className) {
  int id = dump.classNamed(className);
  if (id == 0) return -1;
  return std::count_if(dump.objects.begin(), dump.objects.end(),
                       [&](const ObjectDump& object) { return object.tag == 0x21 && object.classId == id; });
}

}  // namespace kpxtest
