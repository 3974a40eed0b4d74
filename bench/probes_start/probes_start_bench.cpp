// Launch to main of a small program: a plain JVM, the agent without a
// probe, and the agent with a start-up probe on java.util.HashMap:put(*)
// from probebootclasspath=, whose start-up pass retransforms HashMap (loaded
// before the agent could instrument it). Runs interleaved so that machine
// load hits all three alike; prints the medians and what the probe adds.
// The program prints System.nanoTime() as main begins: the JVM reads the
// same monotonic clock as this process.
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/java_run.h"

namespace {

// Milliseconds from just before the launch to main.
double launchToMain(const std::vector<std::string>& jvmArguments, const std::string& home) {
  std::vector<std::string> arguments = jvmArguments;
  arguments.insert(arguments.end(), {"-cp", KPX_BENCH_CLASSES, "ProbesStart"});
  double launched = kpxbench::nowMs();
  kpxbench::JavaRun java = kpxbench::runJava(arguments, home, true);
  if (!java.succeeded() || java.out.empty()) {
    fprintf(stderr, "run failed (status %d): %s\n", java.status, arguments[0].c_str());
    exit(1);
  }
  return std::stod(java.out) / 1e6 - launched;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? atoi(argv[1]) : 21;
  if (runs < 1) runs = 1;
  kpxbench::Scratch scratch;
  if (!scratch.create()) return 1;
  const std::string& home = scratch.home;
  const std::vector<std::string> plain = {};
  const std::vector<std::string> agent = {scratch.agentArgument()};
  const std::vector<std::string> probed = {scratch.agentArgument() + ",probebootclasspath=" + KPX_BENCH_CLASSES +
                                           ",probe_on=probes.HashMapPuts"};

  launchToMain(agent, home);  // writes the runtime archive
  std::vector<double> plainMs, agentMs, probedMs;
  for (int i = 0; i < runs; i++) {
    plainMs.push_back(launchToMain(plain, home));
    agentMs.push_back(launchToMain(agent, home));
    probedMs.push_back(launchToMain(probed, home));
  }
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  printf("Launch to main, median of %d (load average %.2f)\n", runs, load[0]);
  printf("  %-40s %9s %9s %9s\n", "", "ms", "min", "max");
  struct Row {
    const char* name;
    const std::vector<double>& values;
  };
  for (const Row& row : {Row{"plain JVM", plainMs}, Row{"agent, no probe", agentMs},
                         Row{"agent, probe on java.util.HashMap:put(*)", probedMs}}) {
    kpxbench::Spread s = kpxbench::spread(row.values);
    printf("  %-40s %9.1f %9.1f %9.1f\n", row.name, s.median, s.min, s.max);
  }
  double added = kpxbench::median(probedMs) - kpxbench::median(agentMs);
  printf("  the probe adds %.1f ms (%.1f %% of the agent's launch to main)\n", added,
         100.0 * added / kpxbench::median(agentMs));
  return scratch.remove() ? 0 : 1;
}
