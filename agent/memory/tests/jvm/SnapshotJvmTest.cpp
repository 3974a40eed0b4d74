// Snapshots captured by a real JVM through Callback.captureSnapshot, read
// back with the test-side reader: the exact header, the busiest frame, the
// instance counts and generations, a path that cannot be opened, a null
// path, spinning threads resumed, and the heap dump of an OutOfMemoryError
// registered in the snapshot table.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "agent/memory/tests/SnapshotReader.h"
#include "agent/startup/tests/jvm/JvmHarness.h"

namespace kpxtest {
namespace {

const int STRING = 0, METHOD = 2, THREAD_FRAME = 3, CPU_PROFILING = 5, INSTANCE_COUNT = 6, FRAME = 7,
          SNAPSHOT = 9, GENERATION = 11;

long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string text(SnapshotTables& t, int64_t id) {
  auto found = t[STRING].find(static_cast<int>(id));
  return found == t[STRING].end() ? "<absent " + std::to_string(id) + ">" : found->second.text;
}

// The frame with the most self time: its time minus its children's, with
// the "<<own>>" child folded into its parent.
int busiestFrame(SnapshotTables& t, int64_t* selfTime) {
  std::map<int, int64_t> total;
  for (const auto& [index, row] : t[CPU_PROFILING]) {
    auto pair = t[THREAD_FRAME].find(index);
    if (row.stamp > 0 && pair != t[THREAD_FRAME].end() && pair->second.stamp > 0) {
      total[static_cast<int>(pair->second.fields[1])] += row.fields[0];
    }
  }
  auto isOwn = [&](int frame) {
    auto m = t[METHOD].find(methodOfCodePoint(t, static_cast<int>(t[FRAME][frame].fields[1])));
    return m != t[METHOD].end() && text(t, m->second.fields[0]) == "<<own>>";
  };
  int best = 0;
  int64_t bestSelf = 0;
  for (auto& [frame, row] : t[FRAME]) {
    if (row.stamp <= 0 || isOwn(frame)) continue;
    int64_t value = total[frame];
    for (int child = static_cast<int>(row.fields[2]); child > 0;
         child = static_cast<int>(t[FRAME][child].fields[3])) {
      if (!isOwn(child)) value -= total[child];
    }
    if (best == 0 || value > bestSelf) {
      best = frame;
      bestSelf = value;
    }
  }
  *selfTime = bestSelf;
  return best;
}

TEST(SnapshotJvmTest, APerformanceSnapshotHasTheExactHeaderTheBusiestFrameAndTheCounts) {
  std::string scratch = makeScratch();
  std::string path = scratch + "/perf.snp";
  JvmRun run;
  run.mainClass = "Busy";
  run.agentOptions = "sampling";
  run.arguments = {"busy", path};
  long before = nowMs();
  JvmResult result = runJvm(run);
  long after = nowMs();
  ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
  EXPECT_EQ(result.out, "result: null\n") << result.log;
  EXPECT_EQ(result.log.find("exception caught"), std::string::npos) << result.log;

  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  SnapshotFile file = SnapshotFile::read(path);
  const std::string& b = file.bytes;
  EXPECT_EQ(b.substr(0, 19), std::string("TESSARO_FILE_60000\0", 19));
  EXPECT_EQ(b.substr(19, 4), std::string("\0\0\0\4", 4));
  EXPECT_EQ(file.creationMs % 1000, 0);
  EXPECT_GE(file.creationMs, before - 2000);
  EXPECT_LE(file.creationMs, after + 2000);
  EXPECT_EQ(static_cast<unsigned char>(b[31]), 0x25);
  EXPECT_EQ(b.substr(32, 4), std::string("\0\0\0\0", 4));
  ByteCursor body(b, 40, b.size());
  EXPECT_EQ(body.readByte(), 1);
  EXPECT_EQ(body.readInt(), 11);
  std::vector<std::string> keys;
  for (const auto& [key, value] : file.values) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"header", "snapshot_version", "created_by_version", "agent_version",
                                            "platform", "session_id", "session_name", "snapshot_flags",
                                            "creation_time_ms", "sizeof_pointer", "oid_count"}));
  EXPECT_EQ(file.value("snapshot_version"), "90");
  EXPECT_EQ(file.value("platform"), "linux-x86-64");
  EXPECT_EQ(file.value("sizeof_pointer"), "8");
  EXPECT_EQ(file.value("snapshot_flags"), "33280");
  EXPECT_EQ(file.value("creation_time_ms"), std::to_string(file.creationMs));
  EXPECT_EQ(file.value("oid_count"), "         0");
  ASSERT_EQ(file.records.size(), 2u);
  EXPECT_EQ(file.records[1].tag, 0x25);
  EXPECT_EQ(file.records[1].bodyOffset + file.records[1].length, b.size());

  SnapshotTables t = file.tables(1);
  int64_t self = 0;
  int best = busiestFrame(t, &self);
  ASSERT_GT(best, 0);
  EXPECT_GT(self, 1000000000L) << "more than a second of the 3 s busy loop";
  auto method = t[METHOD].find(methodOfCodePoint(t, static_cast<int>(t[FRAME][best].fields[1])));
  ASSERT_NE(method, t[METHOD].end());
  EXPECT_EQ(text(t, method->second.fields[2]), "Busy");
  EXPECT_EQ(text(t, method->second.fields[0]), "busy");
  EXPECT_EQ(text(t, method->second.fields[1]), "(long)");

  int64_t strings = -1;
  for (const auto& [index, row] : t[INSTANCE_COUNT]) {
    if (row.stamp > 0 && text(t, row.fields[0]) == "java.lang.String") strings = row.fields[1];
  }
  EXPECT_GT(strings, 0);
  bool initialization = false;
  for (const auto& [index, row] : t[GENERATION]) {
    if (row.stamp > 0 && text(t, row.fields[0]) == "JVM initialization") initialization = true;
  }
  EXPECT_TRUE(initialization);
}

TEST(SnapshotJvmTest, BadPathsFailCleanlyAndSpinningThreadsAreResumed) {
  std::string scratch = makeScratch();
  std::string path = scratch + "/spin.snp";
  JvmRun run;
  run.mainClass = "Busy";
  run.arguments = {"bad", path};
  JvmResult result = runJvm(run);
  ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
  EXPECT_EQ(result.out,
            "result: Cannot open file to write snapshot\n"
            "exception: java.lang.RuntimeException: assertion failed in native code; see agent log for detail\n"
            "after\n"
            "result: null\n"
            "found: false\n"
            "finished 3\n")
      << result.log;
  struct stat info;
  EXPECT_NE(stat("/nonexistent-dir/x.snp", &info), 0);
  EXPECT_NE(result.log.find("Generation advanced: #2: before spin capture"), std::string::npos) << result.log;
  SnapshotFile file = SnapshotFile::read(path);
  ASSERT_EQ(file.records.size(), 2u);
  SnapshotTables t = file.tables(1);
  std::vector<std::string> generations;
  for (const auto& [index, row] : t[GENERATION]) generations.push_back(text(t, row.fields[0]));
  EXPECT_EQ(generations, (std::vector<std::string>{"JVM initialization", "before spin capture"}));
}

TEST(SnapshotJvmTest, InternalOptionsDecideOnCountsAndBrokenFiles) {
  struct Case {
    const char* mode;
    const char* options;
    const char* out;
    bool fileKept;
    bool deletionLogged;
    bool counted;
  };
  const Case cases[] = {
      {"plain", "", "result: null\n", true, false, true},
      {"plain", "_no_instance_count_on_perf_snapshot_capture", "result: null\n", true, false, false},
      {"memory", "", "result: null\n", true, false, false},
      {"memory", "_keep_broken", "result: null\n", true, false, false},
  };
  for (const Case& c : cases) {
    std::string path = makeScratch() + "/case.snp";
    JvmRun run;
    run.mainClass = "Busy";
    run.agentOptions = c.options;
    run.arguments = {c.mode, path};
    JvmResult result = runJvm(run);
    SCOPED_TRACE(std::string(c.mode) + " " + c.options);
    ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
    EXPECT_EQ(result.out, c.out) << result.log;
    struct stat info;
    EXPECT_EQ(stat(path.c_str(), &info) == 0, c.fileKept);
    EXPECT_EQ(result.log.find("deleting broken snapshot file " + path + " - OK") != std::string::npos,
              c.deletionLogged)
        << result.log;
    if (std::string(c.mode) == "plain") {
      SnapshotFile file = SnapshotFile::read(path);
      SnapshotTables t = file.tables(1);
      EXPECT_EQ(!t[INSTANCE_COUNT].empty(), c.counted);
    }
  }
}

std::vector<std::string> registeredSnapshots(const std::string& path) {
  SnapshotTables t = SnapshotFile::read(path).tables(1);
  std::vector<std::string> registered;
  for (const auto& [index, row] : t[SNAPSHOT]) {
    if (row.stamp > 0) registered.push_back(text(t, row.fields[0]) + " " + std::to_string(row.fields[1]));
  }
  return registered;
}

// A program that catches the error and captures once the dump is found, and
// one that dies of it at once, with only its exit snapshot.
TEST(SnapshotJvmTest, TheHeapDumpOfAnOutOfMemoryErrorIsRegistered) {
  struct Case {
    const char* mode;
    int exitCode;
  };
  for (const Case& c : {Case{"oome", 0}, Case{"dies", 1}}) {
    SCOPED_TRACE(c.mode);
    std::string scratch = makeScratch();
    std::string dumps = scratch + "/dumps";
    ASSERT_EQ(mkdir(dumps.c_str(), 0700), 0);
    std::string path = scratch + "/after-oome.snp";
    JvmRun run;
    run.mainClass = "Busy";
    run.scratch = scratch;
    run.agentOptions = "sampling";
    run.arguments = {c.mode, path, dumps};
    run.jvmArguments = {"-Xmx24m", "-XX:+HeapDumpOnOutOfMemoryError", "-XX:HeapDumpPath=" + dumps};
    JvmProcess process(run);
    pid_t pid = process.pid();
    JvmResult result = process.finish();
    ASSERT_EQ(result.exitCode, c.exitCode) << result.err << result.log;
    std::vector<std::string> expected = {dumps + "/java_pid" + std::to_string(pid) + ".hprof 4113"};
    if (c.exitCode == 0) {
      EXPECT_EQ(result.out.substr(result.out.find("caught")), "caught\nresult: null\n") << result.out;
      EXPECT_EQ(registeredSnapshots(path), expected);
    } else {
      EXPECT_NE(result.err.find("java.lang.OutOfMemoryError"), std::string::npos) << result.err;
    }
    std::vector<std::string> exitSnapshots;
    for (const auto& entry : std::filesystem::directory_iterator(scratch + "/home/snapshots")) {
      exitSnapshots.push_back(entry.path());
    }
    ASSERT_EQ(exitSnapshots.size(), 1u) << result.log;
    EXPECT_EQ(registeredSnapshots(exitSnapshots[0]), expected) << result.log;
  }
}

}  // namespace
}  // namespace kpxtest
