// The one-time retransformation of the classes loaded before an attach,
// with tracing through jcmd, in two programs:
// - "loaded": Loaded brings a JVM to 5,000 loaded classes and waits; the
//   agent log gives the time from the first batch to the last. Prints each
//   round and the median (target: under 2 s), with the load hook's own time
//   and the JVM's CPU time for the attach.
// - "busy": Busy defines 12,000 small classes and 8 pool threads call them
//   without pause; the agent log gives the time from the attach (the log's
//   start) to the last batch, and each batch's own time.
// Usage: attach_bench [rounds] [loaded|busy] (both programs by default).
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Seconds of uptime on the log line that matches, or -1.
double logTime(const std::string& log, const std::string& pattern, int* count) {
  std::smatch match;
  if (!std::regex_search(log, match, std::regex("([0-9]+\\.[0-9]{3}): " + pattern))) return -1;
  if (count != nullptr && match.size() > 2) *count = std::stoi(match[2].str());
  return std::stod(match[1].str());
}

// The hook's own milliseconds in the last statistics line of the log.
long hookMs(const std::string& log) {
  std::regex stats("total classes: processed=[0-9]+ instrumented=[0-9]+ ([0-9]+)ms");
  long ms = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), stats), end; it != end; ++it) ms = std::stol((*it)[1].str());
  return ms;
}

// The process's CPU time so far (user and system), in ms.
long cpuMs(pid_t pid) {
  std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; i++) {
    if (i == 14) user = std::stol(field);
    if (i == 15) system = std::stol(field);
  }
  return (user + system) * 1000 / sysconf(_SC_CLK_TCK);
}

// Seconds of uptime of every line that matches.
std::vector<double> logTimes(const std::string& log, const std::string& pattern) {
  std::vector<double> times;
  std::regex line("([0-9]+\\.[0-9]{3}): " + pattern);
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    times.push_back(std::stod((*it)[1].str()));
  }
  return times;
}

struct Program {
  const char* name;
  std::vector<std::string> arguments;
  // From the attach (the log's start) rather than from the first batch.
  bool fromAttach;
};

// One round: the seconds to the last batch, or -1; the JVM's CPU time for
// the whole attach, which a loaded machine does not stretch as it stretches
// the wall time; each batch's seconds.
double round(const std::string& home, const Program& program, int* classes, long* hook, long* attachCpuMs,
             std::vector<double>* batches) {
  std::string dir = home + "/r";
  system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "/log' '" + dir + "/tmp'").c_str());
  int input[2];
  if (pipe(input) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_addclose(&actions, input[1]);
  std::string out = dir + "/out";
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string java = std::string(KPX_JAVA_HOME) + "/bin/java";
  std::vector<std::string> args = {java, "-cp", KPX_BENCH_CLASSES};
  args.insert(args.end(), program.arguments.begin(), program.arguments.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, java.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(input[0]);
  if (spawned != 0) return -1;
  for (int i = 0; i < 1200 && readAll(out).find("ready") == std::string::npos; i++) {
    struct timespec pause = {0, 50000000};
    nanosleep(&pause, nullptr);
  }
  std::string jcmd = std::string(KPX_JAVA_HOME) + "/bin/jcmd " + std::to_string(pid) + " JVMTI.agent_load " +
                     KPX_AGENT_LIBRARY + " '\"_no_java_version_check,logdir=" + dir + "/log,tmpdir=" + dir +
                     "/tmp,tracing\"' > /dev/null";
  long before = cpuMs(pid);
  system(jcmd.c_str());
  *attachCpuMs = cpuMs(pid) - before;
  close(input[1]);
  waitpid(pid, nullptr, 0);
  std::string log = readAll(dir + "/log/" + program.arguments[0] + "-" + std::to_string(pid) + ".log");
  double first = logTime(log, "Classes to retransform: ([0-9]+), batch size", classes);
  double last = logTime(log, "Class retransform: [0-9]+ done, 0 remains", nullptr);
  *hook = hookMs(log);
  std::vector<double> done = logTimes(log, "Class retransform: [0-9]+ done");
  for (size_t i = 0; i < done.size(); i++) batches->push_back(done[i] - (i == 0 ? first : done[i - 1]));
  if (first < 0 || last < 0) return -1;
  return program.fromAttach ? last : last - first;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  std::string only = argc > 2 ? argv[2] : "";
  const Program programs[] = {{"loaded", {"Loaded", "5000"}, false}, {"busy", {"Busy", "12000", "8"}, true}};
  char home[] = "/tmp/kpx-attach-bench-XXXXXX";
  if (mkdtemp(home) == nullptr) return 1;
  setenv("TESSARO_HOME", home, 1);
  for (const Program& program : programs) {
    if (!only.empty() && only != program.name) continue;
    std::vector<double> seconds;
    for (int r = 0; r < rounds; r++) {
      int classes = 0;
      long hook = 0;
      long attachCpu = 0;
      std::vector<double> batches;
      double s = round(home, program, &classes, &hook, &attachCpu, &batches);
      if (s < 0) {
        fprintf(stderr, "%s round %d: no retransformation in the log\n", program.name, r + 1);
        return 1;
      }
      printf("%s round %d: %d classes retransformed in %.0f ms %s (load hook's own share, by its last statistics "
             "line: %ld ms); JVM CPU time of the whole attach: %ld ms\n",
             program.name, r + 1, classes, s * 1000, program.fromAttach ? "from the attach" : "from the first batch",
             hook, attachCpu);
      printf("  batches (ms):");
      for (double b : batches) printf(" %.0f", b * 1000);
      printf("\n");
      seconds.push_back(s);
    }
    std::sort(seconds.begin(), seconds.end());
    printf("%s median: %.0f ms%s\n", program.name, seconds[seconds.size() / 2] * 1000,
           program.fromAttach ? "" : " (target: under 2000 ms)");
  }
  system((std::string("rm -rf '") + home + "'").c_str());
  return 0;
}
