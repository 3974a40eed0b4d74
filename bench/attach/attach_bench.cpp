// The one-time retransformation of the classes loaded before an attach:
// Loaded brings a JVM to 5,000 loaded classes, the agent is attached with
// tracing through jcmd, and the agent log gives the time from the first
// batch to the last. Prints each round and the median (target: under 2 s),
// with the load hook's own time and the JVM's CPU time for the attach.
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

// One round: the seconds from the first batch to the last, or -1; the
// JVM's CPU time for the whole attach, which a loaded machine does not
// stretch as it stretches the wall time.
double round(const std::string& home, int* classes, long* hook, long* attachCpuMs) {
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
  std::vector<std::string> args = {java, "-cp", KPX_BENCH_CLASSES, "Loaded", "5000"};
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
  std::string log = readAll(dir + "/log/" + "Loaded-" + std::to_string(pid) + ".log");
  double first = logTime(log, "Classes to retransform: ([0-9]+), batch size", classes);
  double last = logTime(log, "Class retransform: [0-9]+ done, 0 remains", nullptr);
  *hook = hookMs(log);
  return first < 0 || last < 0 ? -1 : last - first;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  char home[] = "/tmp/kpx-attach-bench-XXXXXX";
  if (mkdtemp(home) == nullptr) return 1;
  setenv("TESSARO_HOME", home, 1);
  std::vector<double> seconds;
  for (int r = 0; r < rounds; r++) {
    int classes = 0;
    long hook = 0;
    long attachCpu = 0;
    double s = round(home, &classes, &hook, &attachCpu);
    if (s < 0) {
      fprintf(stderr, "round %d: no retransformation in the log\n", r + 1);
      return 1;
    }
    printf("round %d: %d classes retransformed in %.0f ms (load hook's own share, by its last statistics line: %ld ms); "
           "JVM CPU time of the whole attach: %ld ms\n",
           r + 1, classes, s * 1000, hook, attachCpu);
    seconds.push_back(s);
  }
  std::sort(seconds.begin(), seconds.end());
  printf("median: %.0f ms (target: under 2000 ms)\n", seconds[seconds.size() / 2] * 1000);
  system((std::string("rm -rf '") + home + "'").c_str());
  return 0;
}
