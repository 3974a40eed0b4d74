// The cost of CPU sampling as the Java side starts it: the time a fixed
// CPU-bound workload takes in a plain JVM, with the agent after
// startCpuProfiling(4), and under a flight recording with the "profile"
// settings (method sampling), runs interleaved so that machine load hits
// all three alike. Each run gives the work's wall time and the CPU time the
// whole process used meanwhile; overheads are medians of the ratios of runs
// made side by side, with their middle half, and ours is set against JFR's
// (the target is at most 2).
//   ./build/cpu_control_bench [runs] [cpu list] [priority]
// A CPU list ("2-7") pins every run there; a priority, a niceness ("-10")
// or "rt", puts the runs ahead of the rest of a shared machine.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/java_run.h"

namespace {

struct Measured {
  double workMs = 0;
  double cpuMs = 0;
};

double field(const std::string& out, const char* name) {
  size_t at = out.find(name);
  return at == std::string::npos ? -1 : atof(out.c_str() + at + std::string(name).size());
}

Measured run(const std::vector<std::string>& jvmArguments, const std::vector<std::string>& programArguments,
             const std::string& home) {
  std::vector<std::string> arguments = jvmArguments;
  arguments.insert(arguments.end(), {"-cp", KPX_BENCH_CLASSES, "CpuWork"});
  arguments.insert(arguments.end(), programArguments.begin(), programArguments.end());
  kpxbench::JavaRun java = kpxbench::runJava(arguments, home, true);
  Measured measured{field(java.out, "work_ms="), field(java.out, "cpu_ms=")};
  if (!java.succeeded() || measured.workMs < 0 || measured.cpuMs < 0) {
    fprintf(stderr, "run failed (status %d): %s\n%s", java.status, arguments[0].c_str(), java.out.c_str());
    exit(1);
  }
  return measured;
}

// One configuration's runs.
struct Runs {
  std::vector<double> work, cpu;
  void add(const Measured& m) {
    work.push_back(m.workMs);
    cpu.push_back(m.cpuMs);
  }
};

// Overheads in percent of the plain run made in the same round.
std::vector<double> overheads(const std::vector<double>& runs, const std::vector<double>& plain) {
  std::vector<double> result;
  for (size_t i = 0; i < runs.size(); i++) result.push_back(100 * (runs[i] / plain[i] - 1));
  return result;
}

void printRow(const char* name, const std::vector<double>& values, const char* unit) {
  kpxbench::Spread s = kpxbench::spread(values);
  printf("  %-42s %9.1f %s  [%.1f .. %.1f], %.1f .. %.1f\n", name, s.median, unit, s.lowQuartile, s.highQuartile,
         s.min, s.max);
}

// Ours over JFR's; below a percent of the plain time an overhead is noise.
double ratio(double oursPercent, double theirsPercent) {
  return std::max(oursPercent, 1.0) / std::max(theirsPercent, 1.0);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? atoi(argv[1]) : 11;
  if (runs < 1) runs = 1;
  std::string cpus = argc > 2 ? argv[2] : "";
  std::string priority = argc > 3 ? argv[3] : "";
  std::string error;
  if (!kpxbench::isolate(cpus, priority, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  kpxbench::Scratch scratch;
  if (!scratch.create()) return 1;
  const std::string& home = scratch.home;
  const std::vector<std::string> agent = {scratch.agentArgument()};
  const std::vector<std::string> jfr = {"-XX:StartFlightRecording=settings=profile,filename=" + scratch.directory +
                                        "/r.jfr"};

  double loadBefore[3] = {0, 0, 0}, loadAfter[3] = {0, 0, 0};
  getloadavg(loadBefore, 3);
  Runs plain, ours, theirs;
  for (int i = 0; i < runs; i++) {
    plain.add(run({}, {}, home));
    ours.add(run(agent, {"sample"}, home));
    theirs.add(run(jfr, {}, home));
  }
  getloadavg(loadAfter, 3);
  printf("CPU-bound work on 4 threads, %d interleaved rounds, CPUs %s, priority %s, load average %.2f .. %.2f\n", runs,
         cpus.empty() ? "all" : cpus.c_str(), priority.empty() ? "as started" : priority.c_str(), loadBefore[0],
         loadAfter[0]);
  printf("  median [middle half], extremes\n");
  printRow("plain, work time", plain.work, "ms");
  printRow("agent, startCpuProfiling(4), work time", ours.work, "ms");
  printRow("-XX:StartFlightRecording settings=profile", theirs.work, "ms");
  printRow("plain, process CPU time", plain.cpu, "ms");
  printRow("agent, process CPU time", ours.cpu, "ms");
  printRow("JFR, process CPU time", theirs.cpu, "ms");
  std::vector<double> oursWork = overheads(ours.work, plain.work), theirsWork = overheads(theirs.work, plain.work);
  std::vector<double> oursCpu = overheads(ours.cpu, plain.cpu), theirsCpu = overheads(theirs.cpu, plain.cpu);
  printf("  overhead over the plain run of the same round, %%:\n");
  printRow("agent, work time", oursWork, "%");
  printRow("JFR, work time", theirsWork, "%");
  printRow("agent, CPU time", oursCpu, "%");
  printRow("JFR, CPU time", theirsCpu, "%");
  double workRatio = ratio(kpxbench::median(oursWork), kpxbench::median(theirsWork));
  double cpuRatio = ratio(kpxbench::median(oursCpu), kpxbench::median(theirsCpu));
  printf("  agent overhead / JFR overhead (each at least 1 %%): work time %.2f, CPU time %.2f (target at most 2)\n",
         workRatio, cpuRatio);
  if (!scratch.remove()) return 1;
  return workRatio <= 2 ? 0 : 2;
}
