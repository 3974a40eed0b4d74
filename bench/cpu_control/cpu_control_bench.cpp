// The cost of CPU sampling as the Java side starts it: the time a fixed
// CPU-bound workload takes in a plain JVM, with the agent after
// startCpuProfiling(4), and under a flight recording with the "profile"
// settings (method sampling), runs interleaved so that machine load hits
// all three alike. Prints medians, each overhead over the plain run and our
// overhead as a multiple of JFR's (the target is at most 2).
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/java_run.h"

namespace {

// The work time the program reports, in ms.
double run(const std::vector<std::string>& jvmArguments, const std::vector<std::string>& programArguments,
           const std::string& home) {
  std::vector<std::string> arguments = jvmArguments;
  arguments.insert(arguments.end(), {"-cp", KPX_BENCH_CLASSES, "CpuWork"});
  arguments.insert(arguments.end(), programArguments.begin(), programArguments.end());
  kpxbench::JavaRun java = kpxbench::runJava(arguments, home, true);
  size_t at = java.out.find("work_ms=");
  if (!java.succeeded() || at == std::string::npos) {
    fprintf(stderr, "run failed (status %d): %s\n%s", java.status, arguments[0].c_str(), java.out.c_str());
    exit(1);
  }
  return atof(java.out.c_str() + at + 8);
}

using kpxbench::median;

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? atoi(argv[1]) : 7;
  if (runs < 1) runs = 1;
  kpxbench::Scratch scratch;
  if (!scratch.create()) return 1;
  const std::string& home = scratch.home;
  const std::vector<std::string> agent = {scratch.agentArgument()};
  const std::vector<std::string> jfr = {"-XX:StartFlightRecording=settings=profile,filename=" + scratch.directory +
                                        "/r.jfr"};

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
  if (!scratch.remove()) return 1;
  return ratio <= 2 ? 0 : 2;
}
