// The control natives of the runtime class called from a real JVM by the
// program Control.java: refusals as texts that change nothing, one CPU
// sampling start and stop, switches that report only real changes, the
// database and telemetry samples read back through the table transfer on a
// loopback TCP connection, event tables, the marker and class lookup, and
// the refusals of a process that loaded the library without the agent.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent/startup/tests/jvm/JvmHarness.h"
#include "startup/Markers.h"

namespace kpxtest {
namespace {

const std::string ASSERTION = "java.lang.RuntimeException: assertion failed in native code; see agent log for detail";

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// The "label=value" lines of the program.
std::map<std::string, std::string> answers(const std::string& out) {
  std::map<std::string, std::string> result;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    size_t eq = line.find('=');
    if (eq != std::string::npos) result[line.substr(0, eq)] = line.substr(eq + 1);
    start = end + 1;
  }
  return result;
}

void expectAnswers(const JvmResult& result, const std::vector<std::pair<std::string, std::string> >& expected) {
  std::map<std::string, std::string> got = answers(result.out);
  for (const auto& [label, value] : expected) {
    auto found = got.find(label);
    if (found == got.end()) {
      ADD_FAILURE() << "no answer for " << label << "\n" << result.out << result.err;
      continue;
    }
    EXPECT_EQ(found->second, value) << label;
  }
}

JvmResult runScenario(const std::string& scenario, const std::string& options = "") {
  JvmRun run;
  run.mainClass = "Control";
  run.agentOptions = options;
  run.arguments = {scenario};
  return runJvm(run);
}

TEST(ControlJvmTest, RefusalsAreReturnedTextsAndChangeNothing) {
  JvmResult result = runScenario("refusals");
  ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
  expectAnswers(result, {
                            {"cpu 8", "Invalid mode: 8"},
                            {"cpu 0x2000c", "Invalid mode: 131084"},
                            {"cpu 0x1000c", "Invalid mode: 65548"},
                            {"cpu tracing", "null"},
                            {"alloc 0x6002", "Bad mode: 24578"},
                            {"alloc each -1", "Incorrect value passed for 'recordEach': -1"},
                            {"alloc limit -5", "Incorrect value passed for 'sizeLimit': -5"},
                            {"alloc exact", "null"},
                            {"alloc again", "Cannot start allocation recording: already started (exact stacks)"},
                            {"alloc settings", "1,0"},
                            {"getStrID null", "0"},
                            {"stop alloc", "ok"},
                            {"clearExceptions", "ok"},
                            {"advanceGeneration", "ok"},
                            {"captureSnapshot", "Cannot open file to write snapshot"},
                        });
  std::map<std::string, std::string> got = answers(result.out);
  EXPECT_EQ(count(result.out, "status=10600\n"), 2) << result.out;
  EXPECT_EQ(result.log.find("Invalid mode"), std::string::npos) << "refusals of a bad mode are not logged";
  EXPECT_NE(result.log.find("Allocation recording started (exact stacks)"), std::string::npos) << result.log;
  EXPECT_NE(result.log.find("Allocation recording stopped (exact stacks)"), std::string::npos) << result.log;
  EXPECT_EQ(result.log.find("exception caught"), std::string::npos) << result.log;
}

TEST(ControlJvmTest, CpuSamplingStartsOnceAndStopsOnce) {
  JvmResult result = runScenario("cpu");
  ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
  expectAnswers(result, {
                            {"start", "null"},
                            {"running", "4"},
                            {"again", "Cannot start CPU sampling: CPU profiling (sampling) already started"},
                            {"stop", "0"},
                            {"stop again", "0"},
                        });
  EXPECT_EQ(count(result.log, "SamplingSettings: sampling_period_ms = 20 (default)\n"), 2) << result.log;
  EXPECT_NE(result.log.find("CPU sampling started: walltime=java.io.RandomAccessFile : readBytes(byte[], int, int)"),
            std::string::npos)
      << result.log;
  EXPECT_EQ(count(result.log, "Cannot start CPU sampling: CPU profiling (sampling) already started\n"), 1);
  EXPECT_EQ(count(result.log, "CPU sampling stopped\n"), 1) << result.log;
  EXPECT_NE(result.log.find("No probes with activity mode 'Auto' found - nothing to retransform"), std::string::npos);
  EXPECT_EQ(result.log.find("exception caught"), std::string::npos) << result.log;
}

TEST(ControlJvmTest, TracingFromTheOptionLogsItsStepsInOrderAndStopsClean) {
  JvmResult result = runScenario("tracing", "tracing");
  ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
  expectAnswers(result, {
                            {"running", "800c"},
                            {"again", "Cannot start CPU tracing: CPU profiling (tracing) already started"},
                            {"stop", "0"},
                            {"clearExceptions", "ok"},
                        });
  std::string missing;
  EXPECT_TRUE(containsInOrder(result.log,
                              {"onStartProfiling: will start CPU tracing...\n",
                               "TracingSettings: a=1 min_cnt=20000 max_avg=1000 min_%=0.100 (default)\n",
                               "Setting up tracing...\n", "CPU tracing started: ", "onStartProfiling: done\n",
                               "Cannot start CPU tracing: CPU profiling (tracing) already started\n",
                               "CPU tracing stopped\n", "Exceptions cleared\n"},
                              &missing))
      << missing << "\n"
      << result.log;
  // The refused start logs its refusal only.
  EXPECT_EQ(count(result.log, "TracingSettings: "), 1) << result.log;
  EXPECT_EQ(count(result.log, "Setting up tracing...\n"), 1) << result.log;
  EXPECT_EQ(result.log.find("warning: lines not available"), std::string::npos) << result.log;
  EXPECT_EQ(result.log.find("exception caught"), std::string::npos) << result.log;
}

TEST(ControlJvmTest, SwitchesReportOnlyRealChanges) {
  JvmResult result = runScenario("switches");
  ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
  expectAnswers(result, {
                            {"monitors", "null"},
                            {"monitors again", "Cannot start monitor profiling: Already started"},
                            {"monitor bit", "128"},
                            {"stop monitors", "0"},
                            {"stop stack telemetry", "0"},
                            {"start stack telemetry", "512"},
                            {"stop exception profiling", "0"},
                            {"start exception profiling", "1024"},
                            {"clear", "ok"},
                            {"forceGarbageCollectionJvmti", "true"},
                            {"created objects", "0,0"},
                            {"statistics", "report"},
                            {"message", "ok"},
                            {"messageToTable null", ASSERTION},
                            {"messageToTable", "ok"},
                            {"onUncaughtException", "ok"},
                            {"status", "10600"},
                        });
  for (const char* line : {"Monitor profiling started\n", "Cannot start monitor profiling: Already started\n",
                           "Monitor profiling stopped\n", "Stack telemetry stopped\n", "Stack telemetry started\n",
                           "Exception profiling stopped\n", "Exception profiling started\n",
                           "CPU profiling data cleared\n", "Allocation data cleared\n", "Monitor data cleared\n",
                           "Telemetry charts cleared\n", "acc message: acc detail\n", "acc bare\n",
                           "error at CoreNatives:1280: assertion failed: value is NULL"}) {
    EXPECT_EQ(count(result.log, line), 1) << line << "\n" << result.log;
  }
  EXPECT_EQ(count(result.log, "Events from Auto probes cleared:\n"), 1) << result.log;
}

TEST(ControlJvmTest, GarbageCollectionCanBeSwitchedOff) {
  const struct {
    const char* options;
    const char* answer;
  } cases[] = {{"", "true"}, {"_no_jvmti_gc", "false"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    JvmResult result = runScenario("gc", c.options);
    ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
    expectAnswers(result, {{"forceGarbageCollectionJvmti", c.answer}});
  }
}

// A little-endian reader of the transfer stream.
class Stream {
 public:
  explicit Stream(const std::string& bytes) : myBytes(bytes) {}
  bool more() const { return myAt < myBytes.size(); }
  int readInt() {
    if (myAt + 4 > myBytes.size()) throw std::runtime_error("stream cut off");
    unsigned v = 0;
    for (int i = 3; i >= 0; i--) v = v << 8 | static_cast<unsigned char>(myBytes[myAt + i]);
    myAt += 4;
    return static_cast<int>(v);
  }
  std::string readString() {
    int n = readInt();
    if (n < 0) return "<null>";
    std::string text = myBytes.substr(myAt, n);
    myAt += n;
    return text;
  }

 private:
  const std::string& myBytes;
  size_t myAt = 0;
};

struct Sample {
  int threadStates;  // -1: not sampled
  std::vector<int> values;
  std::vector<std::pair<int, int> > pairs;
};

struct Tables {
  std::map<int, std::string> strings;
  std::map<int, std::pair<int, int> > properties;  // index -> name, value
  std::vector<Sample> samples;
};

// One transfer from the reader's position.
Tables decode(Stream& in) {
  Tables t;
  for (int id = in.readInt(); id != -1; id = in.readInt()) {
    int n = in.readInt();
    for (int k = 0; k < n; k++) {
      int index = in.readInt();
      if (in.readInt() <= 0) continue;
      if (id == 0) {
        t.strings[index] = in.readString();
      } else if (id == 12) {
        int name = in.readInt();
        t.properties[index] = {name, in.readInt()};
      } else if (id == 13) {
        Sample s;
        int pairs = in.readInt();
        s.threadStates = in.readInt();
        for (int i = 0; i < 12; i++) s.values.push_back(in.readInt());
        for (int i = 0; i < pairs; i++) {
          int key = in.readInt();
          s.pairs.push_back({key, in.readInt()});
        }
        for (int i = 0; i < s.threadStates * 5; i++) in.readInt();
        t.samples.push_back(s);
      } else {
        throw std::runtime_error("unexpected table " + std::to_string(id));
      }
    }
  }
  return t;
}

// A connected loopback TCP pair: the client end goes to the JVM.
struct LoopbackConnection {
  int client = -1;
  int server = -1;
  LoopbackConnection() {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      close(listener);
      return;
    }
    client = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
      server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    close(listener);
  }
};

std::vector<std::string> filesOf(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) names.push_back(entry->d_name);
  closedir(dir);
  return names;
}

TEST(ControlJvmTest, PropertiesAndTelemetrySamplesReachTheTransfer) {
  LoopbackConnection connection;
  ASSERT_GE(connection.server, 0);
  std::string received;
  std::thread reader([&] {
    char buffer[65536];
    for (;;) {
      ssize_t n = read(connection.server, buffer, sizeof(buffer));
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
    }
  });
  JvmRun run;
  run.mainClass = "Control";
  run.agentOptions = "_request_buf_size=64";
  run.arguments = {"database", std::to_string(connection.client)};
  JvmResult result;
  {
    JvmProcess jvm(run);
    close(connection.client);
    result = jvm.finish();
  }
  reader.join();
  close(connection.server);
  ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
  expectAnswers(result, {
                            {"same name id", "true"},
                            {"record index", "true"},
                            {"absent record", "-1"},
                            {"negative record index", ASSERTION},
                            {"eleven values", ASSERTION},
                            {"uneven pairs", ASSERTION},
                            {"frozen threads", "true"},
                            {"frozen threads for ever", "0"},
                            {"frozen threads since the future", "true"},
                            {"frozen threads without stack telemetry", "0"},
                        });
  EXPECT_NE(result.out.find("transferred\n"), std::string::npos) << "the program runs on after the assertions";
  EXPECT_EQ(count(result.log, "error at CoreNatives:692: assertion failed\n"), 1) << result.log;
  EXPECT_EQ(count(result.log, "error at CoreNatives:709: assertion failed\n"), 1) << result.log;
  EXPECT_NE(result.log.find("FileBackedSocketWriter: "), std::string::npos) << "the transfer spilled";
  for (const std::string& name : filesOf(result.tmpDir())) {
    EXPECT_EQ(name.find("_request_buf"), std::string::npos) << "spill file left: " << name;
  }

  ASSERT_GE(received.size(), 4u);
  EXPECT_EQ(received.substr(received.size() - 4), "\xFF\xFF\xFF\xFF");
  Stream in(received);
  Tables t = decode(in);
  Tables second = decode(in);
  EXPECT_FALSE(in.more()) << "two transfers";
  // Only the three valid samples: a refused one leaves nothing behind.
  ASSERT_EQ(t.samples.size(), 3u);
  const int firsts[] = {100, 200, 300};
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    const Sample& s = t.samples[i];
    for (int v = 0; v < 11; v++) EXPECT_EQ(s.values[v], firsts[i] + v);
    EXPECT_NE(s.values[11], firsts[i] + 11) << "value 11 is the uptime in 100 ms";
    EXPECT_GE(s.values[11], 0);
  }
  EXPECT_TRUE(t.samples[0].pairs.empty()) << "a first key of 0 stores no pair";
  EXPECT_EQ(t.samples[1].pairs, (std::vector<std::pair<int, int> >{{3, 1}, {0, 2}}));
  EXPECT_GT(t.samples[0].threadStates, 0) << "stack telemetry is on at load";
  EXPECT_EQ(t.samples[2].threadStates, -1) << "stack telemetry was stopped";

  size_t at = result.out.find("property=");
  ASSERT_NE(at, std::string::npos);
  int index = std::stoi(result.out.substr(at + 9));
  ASSERT_EQ(t.properties.count(index), 1u);
  EXPECT_EQ(t.strings[t.properties[index].first], "acc.prop");
  EXPECT_EQ(t.strings[t.properties[index].second], "v2");
  int nullIndex = std::stoi(answers(result.out)["null property"]);
  ASSERT_EQ(t.properties.count(nullIndex), 1u);
  EXPECT_EQ(t.strings[t.properties[nullIndex].first], "acc.null");
  EXPECT_EQ(t.properties[nullIndex].second, 0) << "a null value is string id 0";

  // The second transfer, since the first one's stamp, holds the new
  // property (and the transfer's own time properties) but not the values
  // set again unchanged: they kept their stamps.
  int changed = std::stoi(answers(result.out)["changed property"]);
  ASSERT_EQ(second.properties.count(changed), 1u);
  EXPECT_EQ(second.strings[second.properties[changed].second], "acc.changed.value");
  EXPECT_EQ(second.properties.count(index), 0u);
  EXPECT_EQ(second.properties.count(nullIndex), 0u);
  EXPECT_TRUE(second.samples.empty());
}

TEST(ControlJvmTest, EventTablesAreCreatedDescribedAndCleared) {
  JvmResult result = runScenario("events");
  ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
  expectAnswers(result, {
                            {"one line", "-4"},
                            {"id in range", "true"},
                            {"description", "true"},
                            {"description 31", "null"},
                            {"description 128", "null"},
                            {"top names", "true"},
                            {"row", "true"},
                            {"row of no table", "0"},
                        });
  std::string id = answers(result.out)["table"];
  EXPECT_NE(result.log.find("Tables cleared: AccTable\n\nActually cleared:\n#" + id + " AccTable"), std::string::npos)
      << result.log;
  EXPECT_EQ(result.log.find("exception caught"), std::string::npos) << result.log;
}

TEST(ControlJvmTest, MarkerNamesTheSessionAndLoadedClassesAreFoundByJavaName) {
  JvmRun run;
  run.mainClass = "Control";
  run.agentOptions = "sessionname=acc-marker";
  run.arguments = {"marker"};
  // This process reads the table as a front end would, logging privately.
  setenv("TESSARO_HOME", (makeScratch() + "/home").c_str(), 1);
  JvmProcess jvm(run);
  const int pid = jvm.pid();
  bool created = jvm.waitForOutput("marker created", 45);
  std::vector<int> triple;
  std::string session;
  if (created) {
    XVector<int, 10> marked;
    fillMarked(1, marked);
    for (int i = 0; i + 2 < marked.length; i += 3) {
      if (marked[i] == pid) triple = {marked[i], marked[i + 1], marked[i + 2]};
    }
    session = getSessionNameFromMarker(pid).text;
  }
  jvm.writeLine("done");
  JvmResult result = jvm.finish();
  ASSERT_TRUE(created) << result.out << result.err << result.log;
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(triple, (std::vector<int>{pid, 47001, 1}));
  EXPECT_EQ(session, "acc-marker");
  expectAnswers(result, {
                            {"String", "true"},
                            {"internal name", "null"},
                            {"unknown", "null"},
                            {"skip main", "false"},
                        });
}

TEST(ControlJvmTest, WithoutTheAgentTheDatabaseNativesRefuse) {
  JvmRun run;
  run.withAgent = false;
  run.mainClass = "Control";
  run.arguments = {"noagent", KPX_AGENT_LIBRARY};
  JvmResult result = runJvm(run);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const std::string refused = "java.lang.RuntimeException: must run with the profiler agent";
  expectAnswers(result, {
                            {"setProperty", refused},
                            {"findPropertyRecordIndex", refused},
                            {"createEventTable", refused},
                            {"getEventTableDescription", refused},
                            {"storeTelemetryRecord", refused},
                            {"getDatabaseStatistics", refused},
                            {"writeTables", refused},
                            {"createMarker", refused},
                            {"getStrID null", "0"},
                            {"setPropertyByRecordIndex", refused},
                            {"setMinimumRecordedLastingEventTime", refused},
                        });
  // The others fail their assertions, answer neutrally or do nothing, and
  // the JVM runs on.
  const char* failing[] = {"getStrID",           "message",           "messageToTable",
                           "getTopEventTableNames", "clearEventTables", "createEventTableRow",
                           "closeEventTableRow", "startCpuProfiling", "startMonitorProfiling",
                           "stopStackTelemetry", "clearCpuData",      "d_clear_charts",
                           "addSnapshotInfo",    "findLoadedClass",   "forceGarbageCollectionJvmti"};
  for (const char* label : failing) expectAnswers(result, {{label, ASSERTION}});
  expectAnswers(result, {
                            {"stopCpuProfiling", "ok"},
                            {"counters", "0,0"},
                            {"shouldSkipThread", "false"},
                            {"getFrozenThreadsImpl", "0"},
                            {"onUncaughtException", "ok"},
                        });
  EXPECT_NE(result.out.find("alive\n"), std::string::npos) << result.out << result.err;
}

}  // namespace
}  // namespace kpxtest
