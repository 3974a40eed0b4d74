// The cost of CPU sampling as the Java side starts it: the time a fixed
// CPU-bound workload takes in a plain JVM, with the agent after
// startCpuProfiling(4), and under a flight recording with the "profile"
// settings (method sampling), runs interleaved so that machine load hits
// all three alike. Prints medians, each overhead over the plain run and our
// overhead as a multiple of JFR's (the target is at most 2).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// The work time the program reports, in ms.
double run(const std::vector<std::string>& jvmArguments, const std::vector<std::string>& arguments,
           const std::string& home) {
  std::vector<std::string> argv = {KPX_JAVA};
  argv.insert(argv.end(), jvmArguments.begin(), jvmArguments.end());
  argv.insert(argv.end(), {"-cp", KPX_BENCH_CLASSES, "CpuWork"});
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  int out[2];
  if (pipe(out) != 0) exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(out[1], 1);
    dup2(null, 2);
    close(out[0]);
    setenv("TESSARO_HOME", home.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  size_t at = text.find("work_ms=");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || at == std::string::npos) {
    fprintf(stderr, "run failed (status %d): %s\n%s", status, argv[1].c_str(), text.c_str());
    exit(1);
  }
  return atof(text.c_str() + at + 8);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? atoi(argv[1]) : 7;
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
  const std::vector<std::string> jfr = {"-XX:StartFlightRecording=settings=profile,filename=" + scratch + "/r.jfr"};

  std::vector<double> plainRuns, agentRuns, jfrRuns;
  for (int i = 0; i < runs; i++) {
    plainRuns.push_back(run({}, {}, home));
    agentRuns.push_back(run(agent, {"sample"}, home));
    jfrRuns.push_back(run(jfr, {}, home));
  }
  double plainMs = median(plainRuns), agentMs = median(agentRuns), jfrMs = median(jfrRuns);
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  printf("CPU-bound work on 4 threads, median of %d (load average %.2f)\n", runs, load[0]);
  printf("  %-40s %9s %9s\n", "", "ms", "x plain");
  printf("  %-40s %9.1f %9.3f\n", "plain", plainMs, 1.0);
  printf("  %-40s %9.1f %9.3f\n", "agent, startCpuProfiling(4)", agentMs, agentMs / plainMs);
  printf("  %-40s %9.1f %9.3f\n", "-XX:StartFlightRecording settings=profile", jfrMs, jfrMs / plainMs);
  double ours = agentMs - plainMs;
  double theirs = jfrMs - plainMs;
  printf("  overhead: agent %.1f ms (%.1f %%), JFR %.1f ms (%.1f %%)\n", ours, 100 * ours / plainMs, theirs,
         100 * theirs / plainMs);
  // Below a percent of the plain time the difference is noise.
  double floor = plainMs * 0.01;
  double ratio = std::max(ours, floor) / std::max(theirs, floor);
  printf("  agent overhead / JFR overhead: %.2f (target at most 2)\n", ratio);
  std::string cleanup = "rm -rf '" + scratch + "'";
  if (system(cleanup.c_str()) != 0) return 1;
  return ratio <= 2 ? 0 : 2;
}
