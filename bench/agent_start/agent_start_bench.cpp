// Start-to-exit time of a Hello program: plain JVM, with the agent (its
// runtime archive already on disk), and with a flight recording as the
// peer, runs interleaved so that machine load hits all three alike. Prints
// medians, ratios to the plain JVM, the first start (archive written) and
// the added peak memory.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Sample {
  double ms;
  long maxRssKb;
};

double nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

Sample run(const std::vector<std::string>& jvmArguments, const std::string& home) {
  std::vector<std::string> argv = {KPX_JAVA};
  argv.insert(argv.end(), jvmArguments.begin(), jvmArguments.end());
  argv.insert(argv.end(), {"-cp", KPX_BENCH_CLASSES, "Hello"});
  double start = nowMs();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    setenv("TESSARO_HOME", home.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  wait4(pid, &status, 0, &usage);
  Sample sample = {nowMs() - start, usage.ru_maxrss};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "run failed (status %d): %s\n", status, argv[1].c_str());
    exit(1);
  }
  return sample;
}

template <class F>
double median(std::vector<Sample> samples, F field) {
  std::vector<double> values;
  for (const Sample& s : samples) values.push_back(field(s));
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? atoi(argv[1]) : 20;
  if (runs < 1) runs = 1;
  char pattern[] = "/tmp/kpxbenchXXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  std::string scratch = pattern;
  std::string home = scratch + "/home";
  mkdir(home.c_str(), 0700);
  mkdir((scratch + "/log").c_str(), 0700);
  mkdir((scratch + "/tmp").c_str(), 0700);
  const std::vector<std::string> agent = {std::string("-agentpath:") + KPX_AGENT_LIBRARY +
                                          "=_no_java_version_check,quiet,logdir=" + scratch + "/log,tmpdir=" + scratch +
                                          "/tmp"};
  const std::vector<std::string> plain = {};
  const std::vector<std::string> jfr = {"-XX:StartFlightRecording"};

  Sample first = run(agent, home);  // writes the archive
  std::vector<Sample> plainRuns, agentRuns, jfrRuns;
  for (int i = 0; i < runs; i++) {
    plainRuns.push_back(run(plain, home));
    agentRuns.push_back(run(agent, home));
    jfrRuns.push_back(run(jfr, home));
  }
  auto ms = [](const Sample& s) { return s.ms; };
  auto kb = [](const Sample& s) { return static_cast<double>(s.maxRssKb); };
  double plainMs = median(plainRuns, ms), agentMs = median(agentRuns, ms), jfrMs = median(jfrRuns, ms);
  double plainKb = median(plainRuns, kb), agentKb = median(agentRuns, kb), jfrKb = median(jfrRuns, kb);
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  printf("Hello, JVM start to exit, median of %d (load average %.2f)\n", runs, load[0]);
  printf("  %-28s %9s %9s %12s\n", "", "ms", "x plain", "max RSS MiB");
  printf("  %-28s %9.1f %9.2f %12.1f\n", "plain", plainMs, 1.0, plainKb / 1024);
  printf("  %-28s %9.1f %9.2f %12.1f\n", "agent (archive reused)", agentMs, agentMs / plainMs, agentKb / 1024);
  printf("  %-28s %9.1f %9.2f %12.1f\n", "-XX:StartFlightRecording", jfrMs, jfrMs / plainMs, jfrKb / 1024);
  printf("  first start with the agent (archive written): %.1f ms\n", first.ms);
  printf("  added by the agent: %.1f ms, %.1f MiB; added by JFR: %.1f ms, %.1f MiB\n", agentMs - plainMs,
         (agentKb - plainKb) / 1024, jfrMs - plainMs, (jfrKb - plainKb) / 1024);
  bool within = agentMs - plainMs <= jfrMs - plainMs;
  printf("  agent adds %s JFR adds (%.2f of JFR's cost)\n", within ? "at most what" : "MORE than",
         (agentMs - plainMs) / std::max(0.001, jfrMs - plainMs));
  std::string cleanup = "rm -rf '" + scratch + "'";
  if (system(cleanup.c_str()) != 0) return 1;
  return within ? 0 : 2;
}
