// Natives.dc's computation run as the test program kpx_dc in processes of
// their own: result codes, output files and log lines, exactly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "DominatorGraphs.h"
#include "LogLines.h"

namespace {

struct DcRun {
  int code = -1;
  std::vector<std::string> log;  // texts from "Natives_dc: starting..." on
  std::string rawLog;
  long peakKb = -1;  // the VmHWM kpx_dc printed
};

// The log texts from "Natives_dc: starting..." on.
std::vector<std::string> texts(const std::string& log) {
  std::vector<std::string> out;
  bool started = false;
  for (const std::string& text : logtest::logTexts(log)) {
    started = started || text == "Natives_dc: starting...";
    if (started) out.push_back(text);
  }
  return out;
}

// kpx_dc with a private TESSARO_HOME (so its own log) and, if given, a
// limit on its address space.
DcRun runKpxDc(const std::string& in, const std::string& out, const std::string& algorithm,
             long addressSpaceLimit = 0) {
  static int runs = 0;
  std::string home = dominatortest::scratchFile("home" + std::to_string(++runs));
  std::filesystem::create_directories(home);
  pid_t pid = fork();
  if (pid == 0) {
    setenv("TESSARO_HOME", home.c_str(), 1);
    int devNull = open("/dev/null", O_WRONLY);
    int stdoutFile = open((home + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(stdoutFile, 1);
    dup2(devNull, 2);
    if (addressSpaceLimit > 0) {
      struct rlimit limit = {static_cast<rlim_t>(addressSpaceLimit), static_cast<rlim_t>(addressSpaceLimit)};
      setrlimit(RLIMIT_AS, &limit);
    }
    execl(KPX_DC_PATH, "kpx_dc", in.c_str(), out.c_str(), algorithm.c_str(), "", static_cast<char*>(nullptr));
    _exit(127);
  }
  DcRun run;
  int status = 0;
  waitpid(pid, &status, 0);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::string logDir = home + "/.kpx/log";
  if (std::filesystem::exists(logDir)) {
    for (const auto& entry : std::filesystem::directory_iterator(logDir)) {
      std::ifstream file(entry.path());
      std::stringstream content;
      content << file.rdbuf();
      run.rawLog += content.str();
    }
  }
  run.log = texts(run.rawLog);
  std::ifstream printed(home + "/stdout");
  std::string word;
  while (printed >> word) {
    if (word == "VmHWM:") printed >> run.peakKb;
  }
  return run;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

const std::vector<int> kExample = {5, 2, 2, 3, 1, 4, 1, 4, 0, 1, 1};

TEST(KpxDcTest, SmallGraphWritesItsDominatorsAndLogsEachStep) {
  for (const char* algorithm : {"snca", "low_mem"}) {
    SCOPED_TRACE(algorithm);
    std::string in = dominatortest::scratchFile("example.in");
    std::string out = dominatortest::scratchFile("example.out");
    dominatortest::writeInts(in, kExample);
    DcRun run = runKpxDc(in, out, algorithm);
    EXPECT_EQ(run.code, 0) << run.rawLog;
    EXPECT_EQ(dominatortest::readInts(out), (std::vector<int>{0, 1, 1, 1}));
    EXPECT_EQ(std::filesystem::file_size(out), 16u);
    std::string starting = std::string(algorithm) == "snca" ? "starting DominatorComputerSnca..."
                                                           : "starting DominatorComputerSnca_LowMem (with files)...";
    std::vector<std::string> head = {"Natives_dc: starting...",
                                     "Reading input: " + in,
                                     "N = 5",
                                     "BIA_P=r-sc size=10 (0 MB)",
                                     "BIA_P=r-sc done",
                                     "refs: 4",
                                     "roots: 1",
                                     "creating idom...",
                                     "BIA_P=i size=5 (0 MB)",
                                     "BIA_P=i done",
                                     starting};
    std::vector<std::string> tail = {"_dcc: 8", "_dcc: exit", "Writing output: " + out, "OK",
                                     "Natives_dc: return code 0"};
    // The in-memory computation makes its arrays first; the low-memory one
    // logs its entry first and its last array just before step 8.
    if (std::string(algorithm) == "snca") {
      head.push_back("BIA_P=da_1 size=5 (0 MB)");
      tail.insert(tail.begin(), {"_dcc: 6: stack size (bytes): 4104", "_dcc: 7"});
    } else {
      head.push_back("_dcc: enter: N=5");
      tail.insert(tail.begin(), {"BIA_P=da_3 size=5 (0 MB)", "BIA_P=da_3 done"});
    }
    ASSERT_GE(run.log.size(), head.size() + tail.size()) << run.rawLog;
    EXPECT_EQ(std::vector<std::string>(run.log.begin(), run.log.begin() + static_cast<long>(head.size())), head);
    EXPECT_EQ(std::vector<std::string>(run.log.end() - static_cast<long>(tail.size()), run.log.end()), tail);
  }
}

TEST(KpxDcTest, ResultCodesAndTheirLogLines) {
  struct Case {
    const char* what;
    std::vector<int> input;  // empty: no input file
    const char* algorithm;
    int code;
    std::vector<std::string> lines;  // each in the log, in this order
    const char* output;              // "empty", "none" or "written"
  } cases[] = {
      {"virtual root alone", {1, 0}, "snca", 0, {"N = 1", "refs: 0", "roots: 0", "OK"}, "empty"},
      {"negative root count reads no roots", {1, -3}, "snca", 0, {"roots: -3", "OK"}, "empty"},
      {"node count 0", {0, 0}, "snca", 1, {"N = 0", "bad node count: 0"}, "empty"},
      {"negative node count", {-5, 0}, "snca", 1, {"bad node count: -5"}, "empty"},
      {"node count the file cannot hold", {1000000000, 0}, "snca", 1, {"bad node count: 1000000000"}, "empty"},
      {"count -1", {3, -1, 0, 1, 1}, "snca", 4, {"N = 3", "bad refCount: -1"}, "empty"},
      {"target N", {3, 1, 3, 0, 1, 1}, "snca", 5, {"bad target: 3"}, "empty"},
      {"target 0", {3, 1, 0, 0, 1, 1}, "snca", 5, {"bad target: 0"}, "empty"},
      {"target -1", {3, 1, -1, 0, 1, 1}, "snca", 5, {"bad target: -1"}, "empty"},
      {"root 0", {3, 1, 2, 0, 1, 0}, "snca", 6, {"refs: 1", "bad root: 0"}, "empty"},
      {"root N", {3, 1, 2, 0, 2, 1, 3}, "snca", 6, {"bad root: 3"}, "empty"},
      {"algorithm in capitals, after the whole input", kExample, "SNCA", 7,
       {"refs: 4", "roots: 1", "creating idom...", "error: unsupported algorithm: SNCA"}, "empty"},
      {"first bad value wins", {3, -2, 0, 1, 0}, "bogus", 4, {"bad refCount: -2"}, "empty"},
      {"unreachable node", {3, 0, 0, 1, 1}, "snca", 101,
       {"_dcc: 1: n=2", "error: exception caught at Dominators:174", "Natives_dc: return code 101"}, "empty"},
      {"missing input", {}, "snca", 2, {"Natives_dc: starting...", "Natives_dc: return code 2"}, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string in = dominatortest::scratchFile("case.in");
    std::string out = dominatortest::scratchFile("case.out");
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    if (!c.input.empty()) dominatortest::writeInts(in, c.input);
    DcRun run = runKpxDc(in, out, c.algorithm);
    EXPECT_EQ(run.code, c.code) << run.rawLog;
    size_t at = 0;
    for (const std::string& line : c.lines) {
      auto found = std::find(run.log.begin() + static_cast<long>(at), run.log.end(), line);
      EXPECT_NE(found, run.log.end()) << "missing or out of order: " << line << "\n" << run.rawLog;
      if (found != run.log.end()) at = static_cast<size_t>(found - run.log.begin());
    }
    EXPECT_TRUE(contains(run.log, "Natives_dc: return code " + std::to_string(c.code))) << run.rawLog;
    if (std::string(c.output) == "none") {
      EXPECT_FALSE(std::filesystem::exists(out));
      EXPECT_TRUE(contains(run.log, "Failed to open input file: " + in)) << run.rawLog;
    } else {
      ASSERT_TRUE(std::filesystem::exists(out));
      EXPECT_EQ(std::filesystem::file_size(out), 0u);
    }
    // Orderly failures are one line, not an exception.
    if (c.code < 100) {
      EXPECT_EQ(run.rawLog.find("exception caught"), std::string::npos) << run.rawLog;
    }
  }
}

TEST(KpxDcTest, OutputThatCannotBeOpenedOrWritten) {
  std::string in = dominatortest::scratchFile("example.in");
  dominatortest::writeInts(in, kExample);
  std::string missing = dominatortest::scratchFile("no/such/dir/out");
  DcRun run = runKpxDc(in, missing, "snca");
  EXPECT_EQ(run.code, 3);
  EXPECT_TRUE(contains(run.log, "Failed to open output file: " + missing)) << run.rawLog;

  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  run = runKpxDc(in, "/dev/full", "snca");
  EXPECT_EQ(run.code, 8);
  EXPECT_TRUE(contains(run.log, "write error: No space left on device")) << run.rawLog;
  EXPECT_FALSE(contains(run.log, "OK"));
}

TEST(KpxDcTest, DamagedCountCostsNoMemory) {
  // Node 2 announces 2^31 - 1 references after node 1's one: a private block
  // of 8 GiB that the file cannot fill. Its first missing target ends the
  // run; the block must not have been written in full to get there.
  std::string in = dominatortest::scratchFile("damaged.in");
  std::string out = dominatortest::scratchFile("damaged.out");
  dominatortest::writeInts(in, {3, 1, 2, 2147483647, 1, 1});
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Sanitizer allocators fill calloc'd blocks themselves: the whole 8 GiB
  // would be touched, and only a plain build shows what the code touches.
  GTEST_SKIP() << "a sanitizer allocator would fill the 8 GiB block";
#endif
  DcRun run = runKpxDc(in, out, "snca");
  if (run.code == 100) GTEST_SKIP() << "8 GiB of address space refused here";
  EXPECT_EQ(run.code, 5) << run.rawLog;
  EXPECT_TRUE(contains(run.log, "with extraRefs")) << run.rawLog;
  EXPECT_TRUE(contains(run.log, "bad target: 0")) << run.rawLog;
  EXPECT_GT(run.peakKb, 0);
  EXPECT_LT(run.peakKb, 256 * 1024);
}

TEST(KpxDcTest, OutOfMemoryGivesCode100) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtime needs more address space than the limit";
#endif
  // 50 million nodes in a sparse file: the reference table alone needs
  // 400 MB, far over the 256 MB the process may map.
  std::string in = dominatortest::scratchFile("big.in");
  std::string out = dominatortest::scratchFile("big.out");
  dominatortest::writeInts(in, {50000000});
  ASSERT_EQ(truncate(in.c_str(), 4L * 50000000 + 8), 0);
  DcRun run = runKpxDc(in, out, "snca", 256L << 20);
  EXPECT_EQ(run.code, 100) << run.rawLog;
  EXPECT_TRUE(contains(run.log, "error: exception caught at Dominators:170")) << run.rawLog;
  EXPECT_TRUE(contains(run.log, "Natives_dc: return code 100")) << run.rawLog;
}

}  // namespace
