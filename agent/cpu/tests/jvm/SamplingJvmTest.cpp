// CPU sampling in a real JVM: `sampling` starts the synchronous sampler
// thread, the log shows the settings applied, and the call tree read back
// through the table transfer puts the most self time on Busy.busy(long);
// every thread, short or alive at the reading, is credited the CPU time it
// measured.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/memory/tests/SnapshotReader.h"
#include "agent/startup/tests/jvm/JvmHarness.h"

namespace kpxtest {
namespace {

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// A little-endian reader of the transfer stream.
class Stream {
 public:
  explicit Stream(std::string bytes) : myBytes(std::move(bytes)) {}
  bool more() const { return myAt < myBytes.size(); }
  int32_t readInt() {
    if (myAt + 4 > myBytes.size()) throw std::runtime_error("stream cut off");
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = v << 8 | static_cast<unsigned char>(myBytes[myAt + i]);
    myAt += 4;
    return static_cast<int32_t>(v);
  }
  int64_t readLong() {
    uint64_t low = static_cast<uint32_t>(readInt());
    uint64_t high = static_cast<uint32_t>(readInt());
    return static_cast<int64_t>(high << 32 | low);
  }
  std::string readString() {
    int32_t n = readInt();
    if (n < 0) return "<null>";
    std::string text = myBytes.substr(myAt, n);
    myAt += n;
    return text;
  }

 private:
  std::string myBytes;
  size_t myAt = 0;
};

struct Tables {
  std::map<int, std::string> strings;
  std::map<int, std::vector<int> > methods;          // name, params, class, return, source, flags
  std::map<int, std::pair<int, int> > threadFrames;  // thread, frame
  std::map<int, int64_t> cpuTimes;
  std::map<int, int64_t> cpuCounts;
  std::map<int, std::vector<int> > frames;         // parent, code point, first child, next sibling
  std::map<int, std::pair<int, int> > codePoints;  // method, line
  std::map<int, int> threadNames;                  // TFI index to name
};

Tables decode(const std::string& bytes) {
  Tables t;
  Stream in(bytes);
  for (;;) {
    int id = in.readInt();
    if (id == -1) break;
    int n = in.readInt();
    for (int k = 0; k < n; k++) {
      int index = in.readInt();
      int stamp = in.readInt();
      if (stamp <= 0) continue;
      switch (id) {
        case 0:
          t.strings[index] = in.readString();
          break;
        case 1: {
          int name = in.readInt();
          in.readInt();
          int tfi = in.readInt();
          in.readInt();
          in.readLong();
          in.readInt();
          in.readLong();
          in.readLong();
          t.threadNames[tfi] = name;
          break;
        }
        case 2: {
          std::vector<int> m;
          for (int i = 0; i < 6; i++) m.push_back(in.readInt());
          t.methods[index] = m;
          break;
        }
        case 3: {
          int thread = in.readInt();
          t.threadFrames[index] = {thread, in.readInt()};
          break;
        }
        case 5:
          t.cpuTimes[index] = in.readLong();
          t.cpuCounts[index] = in.readLong();
          break;
        case 7: {
          std::vector<int> f;
          for (int i = 0; i < 4; i++) f.push_back(in.readInt());
          t.frames[index] = f;
          break;
        }
        case 16: {
          int method = in.readInt();
          t.codePoints[index] = {method, in.readInt()};
          break;
        }
        default:
          throw std::runtime_error("unexpected table " + std::to_string(id));
      }
    }
  }
  return t;
}

int methodOf(const Tables& t, int codePoint) {
  if (codePoint >= 0) return codePoint;
  if ((codePoint & 0x40000000) != 0) return codePoint & 0x7FFFF;
  auto row = t.codePoints.find(codePoint & 0x3FFFFFFF);
  return row == t.codePoints.end() ? 0 : row->second.first;
}

std::string text(const Tables& t, int id) {
  auto found = t.strings.find(id);
  return found == t.strings.end() ? "<absent " + std::to_string(id) + ">" : found->second;
}

// The frame with the most self time (its time minus its children's, own-line
// frames folded into their parent) as "class method parameters".
std::string busiestMethod(const std::string& bytes, int64_t* selfNs) {
  Tables t = decode(bytes);
  std::map<int, int64_t> total;
  for (const auto& [index, time] : t.cpuTimes) {
    auto pairOf = t.threadFrames.find(index);
    if (pairOf != t.threadFrames.end()) total[pairOf->second.second] += time;
  }
  auto isOwn = [&](int frame) {
    auto m = t.methods.find(methodOf(t, t.frames[frame][1]));
    return m != t.methods.end() && text(t, m->second[0]) == "<<own>>";
  };
  std::map<int, int64_t> self;
  for (const auto& [frame, row] : t.frames) {
    if (isOwn(frame)) continue;
    int64_t value = total[frame];
    for (int child = row[2]; child > 0; child = t.frames[child][3]) {
      if (!isOwn(child)) value -= total[child];
    }
    self[frame] = value;
  }
  int best = 0;
  for (const auto& [frame, value] : self) {
    if (best == 0 || value > self[best]) best = frame;
  }
  if (best == 0) return "<no frame>";
  *selfNs = self[best];
  const std::vector<int>& method = t.methods[methodOf(t, t.frames[best][1])];
  if (method.size() != 6) return "<no method>";
  return text(t, method[2]) + " " + text(t, method[0]) + " " + text(t, method[1]);
}

// Invocations (or time) of the frames of the named method, summed over threads.
int64_t invocationsOf(const std::string& bytes, const std::string& methodName, bool time = false) {
  Tables t = decode(bytes);
  int64_t sum = 0;
  for (const auto& [index, count] : time ? t.cpuTimes : t.cpuCounts) {
    auto pairOf = t.threadFrames.find(index);
    if (pairOf == t.threadFrames.end()) continue;
    auto frame = t.frames.find(pairOf->second.second);
    if (frame == t.frames.end()) continue;
    auto method = t.methods.find(methodOf(t, frame->second[1]));
    if (method != t.methods.end() && text(t, method->second[0]) == methodName) sum += count;
  }
  return sum;
}

// Each thread's time as the call tree has it (the frames right below the
// root), by thread name.
std::map<std::string, int64_t> timeByThread(const std::string& bytes) {
  Tables t = decode(bytes);
  std::map<std::string, int64_t> sums;
  for (const auto& [index, time] : t.cpuTimes) {
    auto pairOf = t.threadFrames.find(index);
    if (pairOf == t.threadFrames.end()) continue;
    auto frame = t.frames.find(pairOf->second.second);
    if (frame == t.frames.end() || frame->second[0] != 0) continue;
    auto name = t.threadNames.find(pairOf->second.first);
    if (name != t.threadNames.end()) sums[text(t, name->second)] += time;
  }
  return sums;
}

// The same of a performance snapshot's call tree.
std::map<std::string, int64_t> timeByThreadInSnapshot(const std::string& path) {
  const int STRING = 0, THREAD = 1, THREAD_FRAME = 3, CPU_PROFILING = 5, FRAME = 7;
  SnapshotTables t = SnapshotFile::read(path).allTables();
  std::map<int64_t, std::string> names;
  for (const auto& [index, row] : t[THREAD]) {
    if (row.stamp > 0 && row.fields[2] != 0) names[row.fields[2]] = t[STRING][static_cast<int>(row.fields[0])].text;
  }
  std::map<std::string, int64_t> sums;
  for (const auto& [index, row] : t[CPU_PROFILING]) {
    auto pair = t[THREAD_FRAME].find(index);
    if (row.stamp <= 0 || pair == t[THREAD_FRAME].end() || pair->second.stamp <= 0) continue;
    auto frame = t[FRAME].find(static_cast<int>(pair->second.fields[1]));
    if (frame == t[FRAME].end() || frame->second.fields[0] != 0) continue;
    auto name = names.find(pair->second.fields[0]);
    if (name != names.end()) sums[name->second] += row.fields[0];
  }
  return sums;
}

// A sampling settings file with the text, in a scratch directory of its own.
std::string samplingSettings(const std::string& text) {
  std::string path = makeScratch() + "/sampling.txt";
  std::ofstream(path) << text;
  return path;
}

// Reads the transfer socket's other end until the JVM closes it.
class TransferReader {
 public:
  TransferReader() {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, myPair) != 0) myPair[0] = myPair[1] = -1;
  }
  ~TransferReader() {
    if (myReader.joinable()) myReader.join();
    if (myPair[0] >= 0) close(myPair[0]);
  }
  // The descriptor number the JVM inherits.
  std::string jvmEnd() const { return std::to_string(myPair[1]); }
  // After the JVM started: only the JVM holds its end now.
  void start() {
    close(myPair[1]);
    myReader = std::thread([this] {
      char buffer[65536];
      for (;;) {
        ssize_t n = read(myPair[0], buffer, sizeof(buffer));
        if (n <= 0) break;
        myBytes.append(buffer, static_cast<size_t>(n));
      }
    });
  }
  const std::string& bytes() {
    if (myReader.joinable()) myReader.join();
    return myBytes;
  }

 private:
  int myPair[2];
  std::thread myReader;
  std::string myBytes;
};

TEST(SamplingJvmTest, SamplingPutsTheSelfTimeOnTheBusyMethod) {
  TransferReader transfer;
  JvmRun run;
  run.mainClass = "Busy";
  run.agentOptions = "sampling,debug=filters";
  run.arguments = {"busy", "wait", transfer.jvmEnd()};
  JvmProcess process(run);
  transfer.start();
  bool waited = process.waitForOutput("waiting", 45);
  std::string threads;
  if (waited) {
    runTool({std::string(KPX_JAVA_HOME) + "/bin/jcmd", std::to_string(process.pid()), "Thread.print"}, &threads);
  }
  process.writeLine("go");
  JvmResult result = process.finish();
  ASSERT_TRUE(waited) << result.err << result.log;
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(threads.find("\"KPXAgent-CpuSampler\""), std::string::npos) << threads;

  EXPECT_NE(result.log.find("starting sampling: synchronous"), std::string::npos) << result.log;
  EXPECT_EQ(count(result.log, "SamplingSettings: sampling_period_ms = 20 (default)\n"), 2) << result.log;
  EXPECT_EQ(result.log.find("exception caught"), std::string::npos) << result.log;
  EXPECT_NE(result.log.find("filter: type=1 java.lang.Thread sleep (*)"), std::string::npos) << result.log;

  int64_t self = 0;
  EXPECT_EQ(busiestMethod(transfer.bytes(), &self), "Busy busy (long)");
  EXPECT_GT(self, 1000000000L) << "more than a second of the 3 s busy loop";
}

TEST(SamplingJvmTest, SamplingAfterAttachReadsCpuTimesOfThreadsFoundThere) {
  TransferReader transfer;
  JvmRun run;
  run.withAgent = false;
  run.mainClass = "Busy";
  run.arguments = {"wait", "busy", transfer.jvmEnd()};
  JvmProcess process(run);
  transfer.start();
  ASSERT_TRUE(process.waitForOutput("waiting", 30));
  std::string scratch = makeScratch();
  std::string output = attachAgent(process, privateAgentOptions(scratch, "sampling"));
  EXPECT_NE(output.find("return code: 0"), std::string::npos) << output;
  process.writeLine("go");
  JvmResult result = process.finish();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  std::string log = readLogs(scratch + "/log");
  EXPECT_NE(log.find("starting sampling: synchronous"), std::string::npos) << log;
  EXPECT_EQ(log.find("exception caught"), std::string::npos) << log;
  int64_t self = 0;
  EXPECT_EQ(busiestMethod(transfer.bytes(), &self), "Busy busy (long)") << log;
  EXPECT_GT(self, 1000000000L);
}

TEST(SamplingJvmTest, SettingsFileOfTheOptionIsLoggedWithItsText) {
  std::string settings = samplingSettings("sampling_period_ms=50");
  JvmRun run;
  run.mainClass = "Busy";
  run.agentOptions = "sampling,sampling_settings_path=" + settings;
  JvmResult result = runJvm(run);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(count(result.log, "SamplingSettings: sampling_period_ms = 50\nsampling_period_ms=50"), 2) << result.log;
  EXPECT_EQ(result.log.find("exception caught"), std::string::npos) << result.log;
}

// The line that asks for the JIT flags that asynchronous sampling needs.
const char* const ASYNC_FLAGS_NOTICE =
    "Asynchronous sampling: start the JVM with -XX:+UnlockDiagnosticVMOptions -XX:-DebugNonSafepoints, or methods "
    "that the JIT inlined lose much of their time to their callers\n";

// Signal-based sampling in both modes: the busy method on top, the start-up
// lines of the sampler, and the statistics when CPU profiling stops; the
// line that asks for the JIT flags, on standard error and in the log, unless
// the JVM runs with them.
TEST(SamplingJvmTest, AsynchronousSamplingPutsTheSelfTimeOnTheBusyMethod) {
  const struct {
    const char* option;
    const char* startLine;
    const char* fixLine;
    bool withFlags;
  } cases[] = {
      {"async_sampling_cpu", "starting sampling: asynchronous, cpu", "async_sampling: _fix_async_errors=true\n", false},
      {"async_sampling_periodic,_fix_async_errors=false", "starting sampling: asynchronous, periodic",
       "async_sampling: _fix_async_errors=false\n", true},
  };
  for (const auto& c : cases) {
    TransferReader transfer;
    JvmRun run;
    run.mainClass = "Busy";
    run.agentOptions = std::string(c.option) + ",_max_queue_size=1000";
    if (c.withFlags) run.jvmArguments = {"-XX:+UnlockDiagnosticVMOptions", "-XX:-DebugNonSafepoints"};
    run.arguments = {"busy", transfer.jvmEnd(), "stop"};
    JvmProcess process(run);
    transfer.start();
    JvmResult result = process.finish();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(count(result.err, std::string("[Tessaro Java Profiler 2019.8-b126] ") + ASYNC_FLAGS_NOTICE),
              c.withFlags ? 0 : 1)
        << c.option << "\n" << result.err;
    EXPECT_EQ(count(result.log, ASYNC_FLAGS_NOTICE), c.withFlags ? 0 : 1) << c.option << "\n" << result.log;
    for (const char* line : {c.fixLine, "async_sampling: _max_stack_size=1024\n",
                             "async_sampling: _max_queue_size=1000\n", "async_sampling: initialized\n",
                             "async_sampling: async processor thread started\n", "async_sampling: stop\n",
                             "async_sampling: statistics:\n  events: "}) {
      EXPECT_NE(result.log.find(line), std::string::npos) << c.option << ": " << line << "\n" << result.log;
    }
    EXPECT_NE(result.log.find(c.startLine), std::string::npos) << result.log;
    EXPECT_EQ(result.log.find("events: 0\n"), std::string::npos) << result.log;
    // "busy queue" is left to the benchmark: handlers of two threads may meet
    // at the free ring's lock when the machine is loaded.
    EXPECT_EQ(result.log.find("exception caught"), std::string::npos) << result.log;
    int64_t self = 0;
    EXPECT_EQ(busiestMethod(transfer.bytes(), &self), "Busy busy (long)") << c.option << "\n" << result.log;
    EXPECT_GT(self, 1000000000L) << c.option;
  }
}

// Threads that ran before the attach are found through the VM's thread
// structures, so their samples count (hidden VM threads such as the
// compilers still count "thread not found").
TEST(SamplingJvmTest, AsynchronousSamplingAfterAttachFindsThreadsThroughTheVm) {
  TransferReader transfer;
  JvmRun run;
  run.withAgent = false;
  run.mainClass = "Busy";
  run.arguments = {"wait", "busy", transfer.jvmEnd(), "stop"};
  JvmProcess process(run);
  transfer.start();
  ASSERT_TRUE(process.waitForOutput("waiting", 30));
  std::string scratch = makeScratch();
  std::string output = attachAgent(process, privateAgentOptions(scratch, "async_sampling_cpu,_max_queue_size=1000"));
  EXPECT_NE(output.find("return code: 0"), std::string::npos) << output;
  process.writeLine("go");
  JvmResult result = process.finish();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  std::string log = readLogs(scratch + "/log");
  EXPECT_NE(log.find("async_sampling: VMStructs: available VMThread: available\n"), std::string::npos) << log;
  EXPECT_NE(log.find("starting sampling: asynchronous, cpu"), std::string::npos) << log;
  EXPECT_EQ(log.find("exception caught"), std::string::npos) << log;
  int64_t self = 0;
  EXPECT_EQ(busiestMethod(transfer.bytes(), &self), "Busy busy (long)") << log;
  EXPECT_GT(self, 1000000000L);
}

TEST(SamplingJvmTest, AsynchronousSizesOfZeroOrBelowBecomeOne) {
  JvmRun run;
  run.mainClass = "Busy";
  run.agentOptions = "async_sampling_cpu,_max_stack_size=0,_max_queue_size=-5,_fix_async_errors=no";
  run.arguments = {"busy", "stop"};
  JvmResult result = runJvm(run);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.log.find("async_sampling: _fix_async_errors=true\n"), std::string::npos) << result.log;
  EXPECT_NE(result.log.find("async_sampling: _max_stack_size=1\n"), std::string::npos) << result.log;
  EXPECT_NE(result.log.find("async_sampling: _max_queue_size=1\n"), std::string::npos) << result.log;
  EXPECT_NE(result.log.find("async_sampling: statistics:\n  events: "), std::string::npos) << result.log;
  EXPECT_EQ(result.log.find("exception caught"), std::string::npos) << result.log;
}

// A short soak: the profiling signal every millisecond of CPU over
// allocation, compression and file I/O; the program's results stay intact.
// (bench/cpu_sampling runs it for 30 s.)
TEST(SamplingJvmTest, SignalEveryMillisecondLeavesTheProgramIntact) {
  std::string scratch = makeScratch();
  std::string settings = scratch + "/sampling.txt";
  std::ofstream(settings) << "cpu_threshold_ms=1";
  JvmRun run;
  run.mainClass = "Soak";
  run.agentOptions = "async_sampling_cpu,_max_queue_size=1000,sampling_settings_path=" + settings;
  run.arguments = {"3", scratch};
  JvmResult result = runJvm(run);
  EXPECT_EQ(result.exitCode, 0) << result.err << result.log;
  EXPECT_EQ(result.out, "soak ok\n") << result.err;
  EXPECT_NE(result.log.find("starting sampling: asynchronous, cpu"), std::string::npos) << result.log;
  EXPECT_EQ(result.log.find("exception caught"), std::string::npos) << result.log;
}

// JVM options that write the JIT's inlining decisions to the file.
std::vector<std::string> inliningLogOptions(const std::string& file) {
  return {"-XX:+UnlockDiagnosticVMOptions", "-XX:+PrintInlining", "-XX:+LogVMOutput", "-XX:-DisplayVMOutput",
          "-XX:LogFile=" + file};
}

// Whether the inlining log shows a call of Pool's method inlined as hot.
bool inlinedAsHot(const std::string& file, const std::string& method) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("Pool::" + method + " (") != std::string::npos && line.find("inline (hot)") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Pool threads run tasks under CompletableFuture: the signal-based sampler
// keeps every thread's CPU time, gives the task's method about the share the
// synchronous sampler gives it in the same program, and logs its statistics
// at exit. The tasks are lambdas, a method reference and intrinsics in
// streams, or a small loop that the JIT inlines into the loop calling it
// (the VM's inlining log shows it): the inlined method keeps its own frames
// and time.
TEST(AsyncSamplingJvmTest, PoolThreadsKeepTheirCpuTime) {
  const struct {
    const char* workload;  // empty for the streams
    const char* cpuSeconds;
    const char* method;
    // Of the async share, relative to the synchronous one. Only a floor: on
    // a loaded machine the synchronous sampler finds pool threads parked
    // more often and credits the task less than the signals do.
    double lowest;
  } workloads[] = {{"", "4", "compute", 0.8}, {"roots", "2", "roots", 0.85}};
  const struct {
    const char* option;
    bool totalsAreCpu;  // the synchronous sampler gives threads that wait their wall time
  } modes[] = {{"sampling", false}, {"async_sampling_cpu", true}};
  for (const auto& w : workloads) {
    bool inlined = w.workload[0] != 0;
    double share[2] = {0, 0};
    for (int m = 0; m < 2; m++) {
      TransferReader transfer;
      JvmRun run;
      run.mainClass = "Pool";
      run.agentOptions = modes[m].option;
      std::string vmLog;
      if (inlined) {
        vmLog = makeScratch() + "/vm.log";
        run.jvmArguments = inliningLogOptions(vmLog);
        run.arguments = {w.cpuSeconds, w.workload, transfer.jvmEnd()};
      } else {
        run.arguments = {w.cpuSeconds, transfer.jvmEnd()};
      }
      JvmProcess process(run);
      transfer.start();
      JvmResult result = process.finish();
      ASSERT_EQ(result.exitCode, 0) << modes[m].option << result.err << result.log;
      EXPECT_EQ(result.log.find("exception caught"), std::string::npos) << result.log;
      if (inlined) {
        EXPECT_TRUE(inlinedAsHot(vmLog, w.method)) << w.method << " is never inlined; see " << vmLog;
      }
      const std::string& bytes = transfer.bytes();
      std::map<std::string, int64_t> byThread = timeByThread(bytes);
      std::istringstream out(result.out);
      std::string word, name;
      long ms = 0;
      long poolMs = 0;
      while (out >> word >> name >> ms) {
        ASSERT_EQ(word, "cpu") << result.out;
        poolMs += ms;
        double credited = static_cast<double>(byThread[name]) / 1e6;
        if (modes[m].totalsAreCpu) {
          EXPECT_NEAR(credited, ms, 0.15 * ms) << name << "\n" << result.log;
        }
      }
      ASSERT_GT(poolMs, 0) << result.out;
      share[m] = static_cast<double>(invocationsOf(bytes, w.method, true)) / 1e6 / poolMs;
      if (m == 1) {
        EXPECT_NE(result.log.find("async_sampling: statistics:\n  events: "), std::string::npos) << result.log;
        EXPECT_EQ(result.log.find("async_sampling: stop"), std::string::npos) << "no stop: the exit logs them";
      }
    }
    std::string shares = std::string(w.method) + "'s share of the pool's CPU: " + std::to_string(share[0]) +
                         " synchronous, " + std::to_string(share[1]) + " async";
    EXPECT_GE(share[1], w.lowest * share[0]) << shares;
  }
}

// The processor held up for 8 s at its start, as a starved machine would:
// meanwhile plugin threads end and the plugins' classes are unloaded, their
// samples still queued. The ended threads' samples are dropped as "thread
// not found", the main thread's, naming methods of unloaded classes, are
// processed, and nothing breaks.
TEST(AsyncSamplingJvmTest, SamplesQueuedPastTheirThreadOrClassAreHandled) {
  std::string settings = samplingSettings("cpu_threshold_ms=1");
  JvmRun run;
  run.mainClass = "Plugins";
  run.agentOptions = "async_sampling_cpu,sampling_settings_path=" + settings;
  run.arguments = {"3", "11"};
  run.environment = {std::string("LD_PRELOAD=") + KPX_INJECTED_FAULT_LIBRARY,
                     "KPX_INJECTED_FAULT=async sample processing stalls"};
  run.timeoutSeconds = 50;
  JvmResult result = runJvm(run);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0) << result.err << result.log;
  EXPECT_EQ(result.out, "unloaded 3\n") << result.err;
  EXPECT_EQ(result.log.find("exception caught"), std::string::npos) << result.log;
  size_t statistics = result.log.find("async_sampling: statistics:");
  ASSERT_NE(statistics, std::string::npos) << result.log;
  EXPECT_NE(result.log.find("\n  thread not found: ", statistics), std::string::npos) << result.log;
}

// Threads start all the time under a 1 ms CPU timer: the signal often
// lands in a thread the VM is still setting up, even inside its malloc, and
// must leave it alone. Either sampling mode.
TEST(AsyncSamplingJvmTest, ThreadsStartingUnderTheSignalRunToTheEnd) {
  for (const char* mode : {"async_sampling_cpu", "async_sampling_periodic"}) {
    std::string settings = samplingSettings("cpu_threshold_ms=1");
    JvmRun run;
    run.mainClass = "ThreadChurn";
    run.agentOptions = std::string(mode) + ",sampling_settings_path=" + settings;
    run.arguments = {"4"};
    run.timeoutSeconds = 50;
    JvmResult result = runJvm(run);
    EXPECT_FALSE(result.timedOut) << mode;
    EXPECT_EQ(result.exitCode, 0) << mode << result.err << result.log;
    EXPECT_EQ(result.out.rfind("churn ok ", 0), 0u) << mode << result.out;
    EXPECT_EQ(result.log.find("exception caught"), std::string::npos) << mode << result.log;
  }
}

// A run of ThreadChurn whose threads each burn a known amount of CPU and
// read their own CPU time: every thread gets its time, and the program its
// total.
struct ChurnRun {
  const char* mode;
  std::vector<std::string> arguments;  // the socket follows
  // The CPU timer's signal goes to the thread that runs when it fires; at
  // every tick, a short thread does not go without samples.
  bool everyTick;
};

void expectEveryThreadCredited(const ChurnRun& c) {
  SCOPED_TRACE(std::string(c.mode) + " " + c.arguments[0]);
  TransferReader transfer;
  JvmRun run;
  run.mainClass = "ThreadChurn";
  run.agentOptions = std::string(c.mode) + ",deadthreadlimit=1000" +
                     (c.everyTick ? ",sampling_settings_path=" + samplingSettings("cpu_threshold_ms=1") : "");
  run.arguments = c.arguments;
  run.arguments.push_back(transfer.jvmEnd());
  JvmProcess process(run);
  transfer.start();
  JvmResult result = process.finish();
  ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
  EXPECT_EQ(result.err.find("Exception"), std::string::npos) << result.err;
  EXPECT_EQ(result.log.find("exception caught"), std::string::npos) << result.log;
  if (c.mode[0] == 'a') {
    EXPECT_EQ(count(result.err, ASYNC_FLAGS_NOTICE), 1) << "said once, however often sampling starts";
  }
  std::map<std::string, int64_t> byThread = timeByThread(transfer.bytes());
  std::istringstream out(result.out);
  std::string word, name;
  int64_t ns = 0;
  int threads = 0;
  double used = 0, credited = 0;
  while (out >> word >> name >> ns) {
    ASSERT_EQ(word, "cpu") << result.out;
    threads++;
    used += static_cast<double>(ns);
    credited += static_cast<double>(byThread[name]);
    // All it measured counts: the JVM made its OS thread, whose set-up
    // before the start event is its own (a restarted thread counts from the
    // restart, before it read its clock).
    EXPECT_GE(byThread[name], ns) << name;
  }
  EXPECT_GT(threads, 0) << result.out;
  // Their ways out, after they read their clocks, count too: the JVM's exit
  // work, which no program can measure, milliseconds now and then for a
  // thread under contention, but nothing like a thread's time twice.
  EXPECT_LE(credited, 1.02 * used) << threads << " threads";
}

// Waves of short threads, several per processor, whose time before their
// first sample and after their last one counts; and threads older than a
// restart of profiling (stop, clear, start), whose time counts from the
// restart, not from their last sample before it.
TEST(SamplingJvmTest, EveryThreadIsCreditedTheCpuTimeItUsed) {
  const ChurnRun runs[] = {
      {"sampling", {"burn", "3", "100", "2"}, false},
      {"async_sampling_cpu", {"burn", "3", "100", "2"}, true},
      {"sampling", {"restart", "3", "100", "4"}, false},
      {"async_sampling_cpu", {"restart", "3", "100", "131076"}, true},  // 0x20004
  };
  for (const ChurnRun& c : runs) expectEveryThreadCredited(c);
}

// A burst of 300 short threads, a request pool's and plain ones, with the
// default sampling settings: many a thread ends before any sample met it,
// and its time counts all the same.
TEST(SamplingJvmTest, ThreadsThatNoSampleMetAreCreditedTheirCpuTime) {
  const ChurnRun runs[] = {
      {"sampling", {"burst", "300"}, false},
      {"async_sampling_cpu", {"burst", "300"}, false},
  };
  for (const ChurnRun& c : runs) expectEveryThreadCredited(c);
}

struct LiveCase {
  const char* mode;
  // A performance snapshot, else a table transfer.
  bool capture;
  // On the JDK 25 beside the build's JDK.
  bool java25 = false;
  // The program, its last argument and how many threads it reads.
  const char* program = "Housekeeping";
  const char* load = "2000";
  int fewestThreads = 14;
  int mostThreads = 14;
  // A sampling settings text, or the defaults.
  const char* settings = nullptr;
};

void PrintTo(const LiveCase& c, std::ostream* out) {
  *out << c.program << " " << c.mode << (c.capture ? " capture" : " transfer") << (c.java25 ? " on Java 25" : "");
}

class LiveThreadsTest : public testing::TestWithParam<LiveCase> {};

// The request handler timed in wall time besides the sleep, as a user asks
// for a server's requests.
const char* const HANDLER_IN_WALL_TIME = "walltime=java.lang.Thread : sleep(*)\nwalltime=Carriers : serve(*)\n";

// Threads alive at a snapshot or a transfer, resting now, that used the CPU
// in pieces the CPU timer's signal seldom meets (housekeepers, idle pool
// workers, the reference processing), or the carriers of virtual threads
// that computed, slept and waited for a lock: each is credited what it used
// up to the reading, which the program measured right before and right
// after it.
TEST_P(LiveThreadsTest, EachIsCreditedItsTimeUpToTheReading) {
  const LiveCase& c = GetParam();
  JvmRun run;
  if (c.java25) {
    run.java = java25();
    if (run.java.empty()) GTEST_SKIP() << javaMissingReason("CPU per thread on Java 25");
  }
  TransferReader transfer;
  std::string scratch = makeScratch();
  std::string snapshot = scratch + "/live.snp";
  run.scratch = scratch;
  run.mainClass = c.program;
  run.agentOptions = c.mode;
  if (c.settings != nullptr) run.agentOptions += ",sampling_settings_path=" + samplingSettings(c.settings);
  if (c.mode[0] == 'a') run.jvmArguments = {"-XX:+UnlockDiagnosticVMOptions", "-XX:-DebugNonSafepoints"};
  run.arguments = {c.capture ? "capture" : "transfer", c.capture ? snapshot : transfer.jvmEnd(), c.load};
  JvmProcess process(run);
  transfer.start();
  JvmResult result = process.finish();
  ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
  EXPECT_EQ(result.log.find("exception caught"), std::string::npos) << result.log;
  std::map<std::string, int64_t> byThread =
      c.capture ? timeByThreadInSnapshot(snapshot) : timeByThread(transfer.bytes());
  std::istringstream out(result.out);
  std::string line;
  int threads = 0;
  while (std::getline(out, line)) {
    std::istringstream words(line);
    std::string word, name;
    int64_t from = 0, before = 0, after = 0;
    ASSERT_TRUE(words >> word >> from >> before >> after && std::getline(words >> std::ws, name) && word == "cpu")
        << result.out;
    threads++;
    // Profiling began before main; the reading came after the first figure
    // and before the second.
    std::string figures = name + ": credited " + std::to_string(byThread[name]) + " ns, used " +
                          std::to_string(before - from) + " ns since main began, " + std::to_string(after) +
                          " ns in all";
    EXPECT_GE(byThread[name], before - from) << figures;
    EXPECT_LE(byThread[name], after) << figures;
  }
  EXPECT_GE(threads, c.fewestThreads) << result.out;
  EXPECT_LE(threads, c.mostThreads) << result.out;
}

INSTANTIATE_TEST_SUITE_P(
    SamplersAndReaders, LiveThreadsTest,
    testing::Values(LiveCase{"sampling", true}, LiveCase{"async_sampling_cpu", true}, LiveCase{"sampling", false},
                    LiveCase{"async_sampling_cpu", false}, LiveCase{"sampling", true, true},
                    LiveCase{"async_sampling_cpu", false, true},
                    LiveCase{"sampling", true, true, "Carriers", "3000", 2, 64, HANDLER_IN_WALL_TIME},
                    LiveCase{"async_sampling_cpu", true, true, "Carriers", "3000", 2, 64},
                    LiveCase{"async_sampling_cpu", false, true, "Carriers", "3000", 2, 64, HANDLER_IN_WALL_TIME},
                    LiveCase{"async_sampling_periodic", false, true, "Carriers", "3000", 2, 64, HANDLER_IN_WALL_TIME}),
    [](const testing::TestParamInfo<LiveCase>& info) {
      std::string mode = info.param.mode;
      return std::string(info.param.program == std::string("Housekeeping") ? "" : info.param.program) +
             (mode == "sampling" ? "Sampling" : mode == "async_sampling_cpu" ? "AsyncSampling" : "PeriodicSampling") +
             (info.param.capture ? "Capture" : "Transfer") + (info.param.java25 ? "Java25" : "");
    });

// Tracing end to end (short methods instrumented too): the calls are
// counted exactly, and an empty method called a million times is excluded
// adaptively.
TEST(TracingJvmTest, TracedCallsAreCountedAndAnEmptyMethodIsExcluded) {
  const struct {
    const char* argument;
    const char* options;
    bool java25;
  } cases[] = {{"leaf", "tracing,_instrument_all_methods", false},
               {"empty", "tracing,_instrument_all_methods,debug=tracing", false},
               {"leaf", "tracing,_instrument_all_methods", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.argument) + (c.java25 ? " on Java 25" : ""));
    JvmRun run;
    if (c.java25) {
      run.java = java25();
      if (run.java.empty()) GTEST_SKIP() << javaMissingReason("tracing counts on Java 25");
    }
    TransferReader transfer;
    run.mainClass = "Leaf";
    run.agentOptions = c.options;
    run.arguments = {c.argument, transfer.jvmEnd()};
    JvmProcess process(run);
    transfer.start();
    JvmResult result = process.finish();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.log.find("TracingSettings: a=1 min_cnt=20000 max_avg=1000 min_%=0.100 (default)"),
              std::string::npos)
        << result.log;
    EXPECT_EQ(result.log.find("exception caught"), std::string::npos) << result.log;
    const std::string& bytes = transfer.bytes();
    EXPECT_EQ(invocationsOf(bytes, "leaf"), 5000) << c.argument << "\n" << result.log;
    EXPECT_EQ(invocationsOf(bytes, "main"), 1);
    EXPECT_GT(invocationsOf(bytes, "main", true), 0) << "main, still running, has its time so far";
    if (std::string(c.argument) == "empty") {
      EXPECT_NE(result.log.find("adaptive_filter: "), std::string::npos) << result.log;
      EXPECT_LT(invocationsOf(bytes, "empty"), 200000) << result.log;
    }
  }
}

}  // namespace
}  // namespace kpxtest
