// Overhead of the signal-based CPU sampling modes on the 4-thread CPU-bound
// workload, next to the same program without an agent, with the agent loaded
// but idle and with a flight recording. The modes run in an order that
// rotates every round, so a change of the machine's load falls on all of
// them; medians of the workload's own time, of its threads' CPU time and of
// the process's CPU time (user + system, start-up included) are compared,
// with the "busy queue" count of the sampler's statistics for every run. The
// CPU times are the steadier figures on a loaded machine.
// An optional second agent library runs as one more mode, for before/after
// comparisons in the same rotation.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/cpu_sampling/sampler_logs.h"

namespace {

std::string ourScratch;

struct Outcome {
  long wallMs = -1;       // the workload's "elapsed_ms"
  long workerCpuMs = -1;  // its 4 threads' own CPU time, "worker_cpu_ms"
  long cpuMs = -1;        // the whole process, user + system, start-up included
  std::string out;
};

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> all;
  std::string word;
  while (in >> word) all.push_back(word);
  return all;
}

Outcome run(const std::vector<std::string>& jvmOptions, const std::string& arguments) {
  std::vector<std::string> argv = {KPX_JAVA};
  argv.insert(argv.end(), jvmOptions.begin(), jvmOptions.end());
  argv.push_back("-cp");
  argv.push_back(KPX_BENCH_CLASSES);
  argv.push_back("Work");
  for (const std::string& word : words(arguments)) argv.push_back(word);
  std::string outFile = ourScratch + "/out.txt";
  Outcome outcome;
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int null = open("/dev/null", O_RDWR);
    dup2(out, 1);
    dup2(null, 2);
    setenv("TESSARO_HOME", (ourScratch + "/home").c_str(), 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return outcome;
  outcome.cpuMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000L +
                  (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000L;
  std::ifstream in(outFile);
  std::stringstream text;
  text << in.rdbuf();
  outcome.out = text.str();
  size_t at = outcome.out.find("elapsed_ms=");
  if (at != std::string::npos) outcome.wallMs = std::atol(outcome.out.c_str() + at + 11);
  at = outcome.out.find("worker_cpu_ms=");
  if (at != std::string::npos) outcome.workerCpuMs = std::atol(outcome.out.c_str() + at + 14);
  return outcome;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double median(std::vector<long> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : static_cast<double>(values[values.size() / 2]);
}

struct Mode {
  std::string name;
  std::string library;  // empty: no agent
  std::string options;  // agent options, or the JVM option when there is no agent
  bool stop = false;    // the workload stops profiling so that the statistics are logged
  std::vector<long> wall = {}, workerCpu = {}, cpu = {}, busy = {};
  long events = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  std::string other = argc > 2 ? argv[2] : "";
  if (runs < 1) runs = 1;
  char pattern[] = "/tmp/kpxasyncbenchXXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  ourScratch = pattern;
  std::system(("mkdir -p " + ourScratch + "/home " + ourScratch + "/tmp").c_str());

  std::vector<Mode> modes = {
      {"no agent", "", "", false},
      {"agent, no profiling", KPX_AGENT_LIBRARY, "", false},
      {"flight recording", "", "-XX:StartFlightRecording", false},
      {"async_sampling_cpu", KPX_AGENT_LIBRARY, ",async_sampling_cpu", true},
      {"async_sampling_periodic", KPX_AGENT_LIBRARY, ",async_sampling_periodic", true},
  };
  if (!other.empty()) modes.push_back({"async_sampling_cpu (other lib)", other, ",async_sampling_cpu", true});

  const std::string busy = "busy 4 20000";
  std::string loadBefore = loadAverage();
  for (int round = 0; round < runs; round++) {
    for (size_t k = 0; k < modes.size(); k++) {
      Mode& mode = modes[(k + round) % modes.size()];
      std::string logDir = ourScratch + "/log-" + std::to_string(round) + "-" + std::to_string(&mode - &modes[0]);
      std::system(("mkdir -p " + logDir).c_str());
      std::vector<std::string> options;
      if (!mode.library.empty()) {
        options.push_back("-agentpath:" + mode.library + "=_no_java_version_check,logdir=" + logDir + ",tmpdir=" +
                          ourScratch + "/tmp" + mode.options);
      } else if (!mode.options.empty()) {
        options.push_back(mode.options + "=filename=" + ourScratch + "/tmp/rec" + std::to_string(round) + ".jfr");
      }
      Outcome outcome = run(options, mode.stop ? busy + " stop" : busy);
      mode.wall.push_back(outcome.wallMs);
      mode.workerCpu.push_back(outcome.workerCpuMs);
      mode.cpu.push_back(outcome.cpuMs);
      if (mode.stop) {
        std::string log = readLogDirectory(logDir);
        mode.busy.push_back(samplerStatistic(log, "busy queue"));
        long events = samplerStatistic(log, "events");
        if (events > 0) mode.events += events;
      }
    }
  }
  std::string loadAfter = loadAverage();

  std::printf("CPU-bound workload, 4 threads, median of %d runs, rotating order\n", runs);
  std::printf("load average before %s, after %s (%ld cores)\n", loadBefore.c_str(), loadAfter.c_str(),
              sysconf(_SC_NPROCESSORS_ONLN));
  double plainWall = median(modes[0].wall), plainWorker = median(modes[0].workerCpu), plainCpu = median(modes[0].cpu);
  std::printf("%-32s %8s %8s %13s %11s %8s %12s %8s\n", "", "wall ms", "vs none", "min..max", "workers cpu",
              "vs none", "process cpu", "vs none");
  for (const Mode& mode : modes) {
    double wall = median(mode.wall), worker = median(mode.workerCpu), cpu = median(mode.cpu);
    auto range = std::minmax_element(mode.wall.begin(), mode.wall.end());
    std::printf("%-32s %8.0f %+7.1f%% %6ld..%-6ld %11.0f %+7.1f%% %12.0f %+7.1f%%", mode.name.c_str(), wall,
                (wall / plainWall - 1) * 100, *range.first, *range.second, worker, (worker / plainWorker - 1) * 100,
                cpu, (cpu / plainCpu - 1) * 100);
    if (mode.stop) {
      std::printf("   events %ld, busy queue per run:", mode.events);
      for (long count : mode.busy) std::printf(" %ld", count);
    }
    std::printf("\n");
  }
  double jfrWall = median(modes[2].wall), jfrWorker = median(modes[2].workerCpu), jfrCpu = median(modes[2].cpu);
  double cpuWall = median(modes[3].wall), cpuWorker = median(modes[3].workerCpu), cpuCpu = median(modes[3].cpu);
  std::printf("async_sampling_cpu / flight recording: wall %.3f, workers cpu %.3f, process cpu %.3f\n",
              cpuWall / jfrWall, cpuWorker / jfrWorker, cpuCpu / jfrCpu);
  std::system(("rm -rf " + ourScratch).c_str());
  return 0;
}
