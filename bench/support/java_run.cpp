#include "bench/support/java_run.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kpxbench {

double nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

Spread spread(std::vector<double> values) {
  Spread result;
  if (values.empty()) return result;
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  result.median = values[n / 2];
  result.lowQuartile = values[n / 4];
  result.highQuartile = values[(3 * n) / 4 < n ? (3 * n) / 4 : n - 1];
  result.min = values.front();
  result.max = values.back();
  return result;
}

bool isolate(const std::string& cpuList, const std::string& priority, std::string* error) {
  if (!cpuList.empty()) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::stringstream items(cpuList);
    std::string item;
    while (std::getline(items, item, ',')) {
      char* end = nullptr;
      long first = strtol(item.c_str(), &end, 10);
      long last = first;
      if (end != item.c_str() && *end == '-') last = strtol(end + 1, &end, 10);
      if (item.empty() || *end != '\0' || first < 0 || last < first || last >= CPU_SETSIZE) {
        *error = "bad CPU list '" + cpuList + "'";
        return false;
      }
      for (long cpu = first; cpu <= last; cpu++) CPU_SET(cpu, &set);
    }
    if (sched_setaffinity(0, sizeof(set), &set) != 0) {
      *error = std::string("sched_setaffinity: ") + strerror(errno);
      return false;
    }
  }
  if (priority == "rt") {
    struct sched_param parameter;
    parameter.sched_priority = 1;
    if (sched_setscheduler(0, SCHED_RR, &parameter) != 0) {
      *error = std::string("sched_setscheduler: ") + strerror(errno);
      return false;
    }
  } else if (!priority.empty()) {
    char* end = nullptr;
    long niceness = strtol(priority.c_str(), &end, 10);
    if (*end != '\0' || niceness < -20 || niceness > 19) {
      *error = "bad priority '" + priority + "' (a niceness or rt)";
      return false;
    }
    errno = 0;
    if (nice(static_cast<int>(niceness)) == -1 && errno != 0) {
      *error = std::string("nice: ") + strerror(errno);
      return false;
    }
  }
  return true;
}

bool JavaRun::succeeded() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::string javaBinary() {
  const char* java = getenv("KPX_BENCH_JAVA");
  return java != nullptr && *java != 0 ? java : KPX_JAVA;
}

JavaRun runJava(const std::vector<std::string>& arguments, const std::string& home, bool captureOut) {
  std::vector<std::string> argv = {javaBinary()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // A file rather than a pipe, so a chatty child never blocks on us.
  char pattern[] = "/tmp/kpxbenchoutXXXXXX";
  int outFd = captureOut ? mkstemp(pattern) : -1;
  JavaRun run;
  double start = nowMs();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(outFd >= 0 ? outFd : null, 1);
    dup2(null, 2);
    setenv("TESSARO_HOME", home.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  struct rusage usage;
  wait4(pid, &run.status, 0, &usage);
  run.ms = nowMs() - start;
  run.maxRssKb = usage.ru_maxrss;
  if (outFd >= 0) {
    close(outFd);
    std::ifstream in(pattern, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    run.out = text.str();
    unlink(pattern);
  }
  return run;
}

bool Scratch::create() {
  char pattern[] = "/tmp/kpxbenchXXXXXX";
  if (mkdtemp(pattern) == nullptr) return false;
  directory = pattern;
  home = directory + "/home";
  mkdir(home.c_str(), 0700);
  mkdir((directory + "/log").c_str(), 0700);
  mkdir((directory + "/tmp").c_str(), 0700);
  return true;
}

std::string Scratch::agentArgument() const { return agentArgument(KPX_AGENT_LIBRARY, ""); }

std::string Scratch::agentArgument(const std::string& library, const std::string& options) const {
  return "-agentpath:" + library + "=_no_java_version_check,quiet,logdir=" + directory + "/log,tmpdir=" + directory +
         "/tmp" + options;
}

double numberAfter(const std::string& out, const std::string& key) {
  size_t at = out.find(key);
  return at == std::string::npos ? -1 : atof(out.c_str() + at + key.size());
}

bool Scratch::remove() const {
  std::string cleanup = "rm -rf '" + directory + "'";
  return system(cleanup.c_str()) == 0;
}

}  // namespace kpxbench
