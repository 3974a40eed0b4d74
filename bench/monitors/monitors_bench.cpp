// The cost of monitor profiling on a contended service: the wall time of
// the monitor tests' service (16 threads on account locks held for CPU
// work, a cache lock held across sleeps, a hot audit lock, a wait/notify
// buffer) without the agent, with it, and with it and `monitors`, runs
// interleaved so that machine load hits all alike. An other agent library
// (an earlier build) is run beside this one in the same rounds.
//   ./build/monitors_bench [runs] [other agent library]
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/java_run.h"

namespace {

struct Config {
  std::string name;
  std::vector<std::string> jvmArguments;
  std::vector<double> workMs;
};

double workMs(const std::string& out) {
  size_t at = out.find("work_ms=");
  return at == std::string::npos ? -1 : atof(out.c_str() + at + 8);
}

std::string agent(const std::string& library, const kpxbench::Scratch& scratch, const char* options) {
  return "-agentpath:" + library + "=_no_java_version_check,quiet,logdir=" + scratch.directory + "/log,tmpdir=" +
         scratch.directory + "/tmp" + options;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? atoi(argv[1]) : 9;
  if (runs < 1) runs = 1;
  std::vector<std::pair<std::string, std::string> > libraries = {{"this build", KPX_AGENT_LIBRARY}};
  if (argc > 2) libraries.push_back({argv[2], argv[2]});
  kpxbench::Scratch scratch;
  if (!scratch.create()) return 1;
  std::vector<Config> configs = {{"no agent", {}, {}}};
  for (auto& [name, library] : libraries) {
    configs.push_back({name + ", agent", {agent(library, scratch, "")}, {}});
    configs.push_back({name + ", agent, monitors", {agent(library, scratch, ",monitors")}, {}});
  }
  double loadBefore[3] = {0, 0, 0}, loadAfter[3] = {0, 0, 0};
  getloadavg(loadBefore, 3);
  for (int i = 0; i < runs; i++) {
    for (Config& c : configs) {
      std::vector<std::string> arguments = c.jvmArguments;
      arguments.insert(arguments.end(), {"-cp", KPX_BENCH_CLASSES, "LockService", "bench"});
      kpxbench::JavaRun java = kpxbench::runJava(arguments, scratch.home, true);
      double ms = workMs(java.out);
      if (!java.succeeded() || ms < 0) {
        fprintf(stderr, "run failed (status %d), %s:\n%s", java.status, c.name.c_str(), java.out.c_str());
        return 1;
      }
      c.workMs.push_back(ms);
    }
  }
  getloadavg(loadAfter, 3);
  printf("contended service, 16 threads, %d interleaved rounds, load average %.2f .. %.2f\n", runs, loadBefore[0],
         loadAfter[0]);
  printf("  service wall time, ms: median [middle half], extremes\n");
  for (const Config& c : configs) {
    kpxbench::Spread s = kpxbench::spread(c.workMs);
    printf("  %-60s %7.0f  [%.0f .. %.0f], %.0f .. %.0f\n", c.name.c_str(), s.median, s.lowQuartile, s.highQuartile,
           s.min, s.max);
  }
  return scratch.remove() ? 0 : 1;
}
