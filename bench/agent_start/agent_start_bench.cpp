// Start-to-exit time of a Hello program: plain JVM, with the agent (its
// runtime archive already on disk), and with a flight recording as the
// peer, runs interleaved so that machine load hits all three alike. Prints
// medians, ratios to the plain JVM, the first start (archive written) and
// the added peak memory.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/java_run.h"

namespace {

struct Sample {
  double ms;
  long maxRssKb;
};

Sample run(const std::vector<std::string>& jvmArguments, const std::string& home) {
  std::vector<std::string> arguments = jvmArguments;
  arguments.insert(arguments.end(), {"-cp", KPX_BENCH_CLASSES, "Hello"});
  kpxbench::JavaRun java = kpxbench::runJava(arguments, home, false);
  if (!java.succeeded()) {
    fprintf(stderr, "run failed (status %d): %s\n", java.status, arguments[0].c_str());
    exit(1);
  }
  return {java.ms, java.maxRssKb};
}

template <class F>
double median(const std::vector<Sample>& samples, F field) {
  std::vector<double> values;
  for (const Sample& s : samples) values.push_back(field(s));
  return kpxbench::median(values);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? atoi(argv[1]) : 20;
  if (runs < 1) runs = 1;
  kpxbench::Scratch scratch;
  if (!scratch.create()) return 1;
  const std::string& home = scratch.home;
  const std::vector<std::string> agent = {scratch.agentArgument()};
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
  if (!scratch.remove()) return 1;
  return within ? 0 : 2;
}
