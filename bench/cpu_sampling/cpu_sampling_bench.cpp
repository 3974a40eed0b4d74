// CPU sampling in real JVMs. The overhead of `sampling` and of the two
// signal-based modes on a CPU-bound workload of 4 threads, next to the same
// program without an agent and with a flight recording, runs interleaved:
// work time and the process's CPU time meanwhile, overheads as medians of the
// ratios to the plain run of the same round, with their middle half, and the
// safepoint pauses of `sampling` in those runs from -Xlog:safepoint (a log
// line per safepoint is all that sets those runs apart); the
// safepoint cost of the sampler's stack fetch with 10, 100 and 1,000 waiting
// threads, and the sampler thread's CPU time per tick; traced calls per
// second with and without adaptive exclusion; a 30 s soak of the profiling
// signal every CPU millisecond over allocation, compression and file I/O.
//   ./build/cpu_sampling_bench [runs] [cpu list] [priority]
// A CPU list ("2-7") pins every run there; a priority, a niceness ("-10")
// or "rt", puts the runs ahead of the rest of a shared machine.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/cpu_sampling/sampler_logs.h"
#include "bench/support/java_run.h"

namespace {

std::string ourScratch;

std::string run(const std::string& jvmOptions, const std::string& arguments, const char* mainClass = "Work") {
  std::string command = "TESSARO_HOME=" + ourScratch + "/home " + kpxbench::javaBinary() + " " + jvmOptions + " -cp " +
                        KPX_BENCH_CLASSES + " " + mainClass + " " + arguments + " 2>&1";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  return output;
}

long elapsedMs(const std::string& output) {
  size_t at = output.find("elapsed_ms=");
  return at == std::string::npos ? -1 : std::atol(output.c_str() + at + 11);
}

long cpuMs(const std::string& output) {
  size_t at = output.find("cpu_ms=");
  return at == std::string::npos ? -1 : std::atol(output.c_str() + at + 7);
}

// One configuration's runs of the busy workload.
struct Runs {
  std::vector<double> work, cpu;
  void add(const std::string& output) {
    work.push_back(static_cast<double>(elapsedMs(output)));
    cpu.push_back(static_cast<double>(cpuMs(output)));
  }
};

// Overheads in percent of the plain run of the same round.
std::vector<double> overheads(const std::vector<double>& runs, const std::vector<double>& plain) {
  std::vector<double> result;
  for (size_t i = 0; i < runs.size(); i++) result.push_back(100 * (runs[i] / plain[i] - 1));
  return result;
}

void printSpread(const char* name, const std::vector<double>& values, const char* unit) {
  kpxbench::Spread s = kpxbench::spread(values);
  std::printf("  %-34s %8.1f %-2s [%.1f .. %.1f], %.1f .. %.1f\n", name, s.median, unit, s.lowQuartile,
              s.highQuartile, s.min, s.max);
}

void printRuns(const char* name, const Runs& runs, const Runs& plain) {
  kpxbench::Spread work = kpxbench::spread(runs.work), cpu = kpxbench::spread(runs.cpu);
  kpxbench::Spread workOver = kpxbench::spread(overheads(runs.work, plain.work));
  kpxbench::Spread cpuOver = kpxbench::spread(overheads(runs.cpu, plain.cpu));
  std::printf("  %-26s %7.0f %7.0f  %+6.1f%% [%+.1f .. %+.1f]  %+6.1f%% [%+.1f .. %+.1f]\n", name, work.median,
              cpu.median, workOver.median, workOver.lowQuartile, workOver.highQuartile, cpuOver.median,
              cpuOver.lowQuartile, cpuOver.highQuartile);
}

double median(std::vector<long> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : static_cast<double>(values[values.size() / 2]);
}

// The GetAllStackTraces safepoints of one run's -Xlog:safepoint file: per
// safepoint the time to reach it and the time at it, in us.
struct Pauses {
  std::vector<double> reachingUs, atUs;
  double totalMs = 0;
  // Pauses over 1 ms: a worker was off its processor (preempted, or
  // throttled under a real-time priority) when the safepoint began.
  int longCount = 0;
  double longMs = 0;
};

void addPauses(const std::string& logFile, Pauses* pauses) {
  std::ifstream in(logFile);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("\"GetAllStackTraces\"") == std::string::npos) continue;
    size_t r = line.find("Reaching safepoint: ");
    size_t t = line.find("Total: ");
    size_t a = line.find("At safepoint: ");
    if (r == std::string::npos || a == std::string::npos || t == std::string::npos) continue;
    pauses->reachingUs.push_back(std::atof(line.c_str() + r + 20) / 1000);
    pauses->atUs.push_back(std::atof(line.c_str() + a + 14) / 1000);
    double totalMs = std::atof(line.c_str() + t + 7) / 1e6;
    pauses->totalMs += totalMs;
    if (totalMs > 1) {
      pauses->longCount++;
      pauses->longMs += totalMs;
    }
  }
}

std::string agent(const std::string& options) {
  return std::string("-agentpath:") + KPX_AGENT_LIBRARY + "=_no_java_version_check,logdir=" + ourScratch +
         "/log,tmpdir=" + ourScratch + "/tmp" + options;
}

std::string agentLoggingTo(const std::string& logDir, const std::string& options) {
  std::system(("mkdir -p " + logDir).c_str());
  return std::string("-agentpath:") + KPX_AGENT_LIBRARY + "=_no_java_version_check,logdir=" + logDir + ",tmpdir=" +
         ourScratch + "/tmp" + options;
}

// Mean "At safepoint" and "Total" in us over the GetAllStackTraces safepoints.
void safepoints(const std::string& log, int* count, double* atUs, double* totalUs) {
  std::istringstream lines(log);
  std::string line;
  *count = 0;
  double at = 0, total = 0;
  while (std::getline(lines, line)) {
    if (line.find("\"GetAllStackTraces\"") == std::string::npos) continue;
    size_t a = line.find("At safepoint: ");
    size_t t = line.find("Total: ");
    if (a == std::string::npos || t == std::string::npos) continue;
    at += std::atof(line.c_str() + a + 14);
    total += std::atof(line.c_str() + t + 7);
    (*count)++;
  }
  *atUs = *count == 0 ? 0 : at / *count / 1000;
  *totalUs = *count == 0 ? 0 : total / *count / 1000;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  if (runs < 1) runs = 1;
  std::string cpus = argc > 2 ? argv[2] : "";
  std::string priority = argc > 3 ? argv[3] : "";
  std::string error;
  if (!kpxbench::isolate(cpus, priority, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  char pattern[] = "/tmp/kpxcpubenchXXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  ourScratch = pattern;
  std::system(("mkdir -p " + ourScratch + "/home " + ourScratch + "/log " + ourScratch + "/tmp").c_str());

  const std::string busy = "busy 4 20000";
  Runs plain, loaded, sampled, asyncCpu, asyncPeriodic, jfr;
  Pauses pauses;
  long busyQueueCpu = 0, busyQueuePeriodic = 0, eventsCpu = 0, eventsPeriodic = 0;
  double loadBefore[3] = {0, 0, 0}, loadAfter[3] = {0, 0, 0};
  getloadavg(loadBefore, 3);
  for (int i = 0; i < runs; i++) {
    plain.add(run("", busy));
    loaded.add(run(agent(""), busy));
    std::string safepointLog = ourScratch + "/tmp/busy-safepoint-" + std::to_string(i) + ".log";
    sampled.add(run(agent(",sampling") + " -Xlog:safepoint=info:file=" + safepointLog, busy));
    addPauses(safepointLog, &pauses);
    std::string cpuLog = ourScratch + "/log-cpu-" + std::to_string(i);
    asyncCpu.add(run(agentLoggingTo(cpuLog, ",async_sampling_cpu"), busy + " stop"));
    std::string periodicLog = ourScratch + "/log-periodic-" + std::to_string(i);
    asyncPeriodic.add(run(agentLoggingTo(periodicLog, ",async_sampling_periodic"), busy + " stop"));
    std::string cpuText = readLogDirectory(cpuLog), periodicText = readLogDirectory(periodicLog);
    busyQueueCpu = std::max(busyQueueCpu, samplerStatistic(cpuText, "busy queue"));
    busyQueuePeriodic = std::max(busyQueuePeriodic, samplerStatistic(periodicText, "busy queue"));
    eventsCpu += samplerStatistic(cpuText, "events");
    eventsPeriodic += samplerStatistic(periodicText, "events");
    jfr.add(run("-XX:StartFlightRecording=filename=" + ourScratch + "/tmp/rec" + std::to_string(i) + ".jfr", busy));
  }
  getloadavg(loadAfter, 3);
  std::printf("java: %s\n", kpxbench::javaBinary().c_str());
  std::printf("CPU-bound workload, 4 threads, %d interleaved rounds, CPUs %s, priority %s, load average %.2f .. %.2f\n",
              runs, cpus.empty() ? "all" : cpus.c_str(), priority.empty() ? "as started" : priority.c_str(),
              loadBefore[0], loadAfter[0]);
  std::printf("  %-26s %7s %7s  %s\n", "medians", "work ms", "CPU ms",
              "overhead over plain in work time and in CPU time, median [middle half]");
  printRuns("no agent", plain, plain);
  printRuns("the agent, not profiling", loaded, plain);
  printRuns("sampling", sampled, plain);
  printRuns("async_sampling_cpu", asyncCpu, plain);
  printRuns("async_sampling_periodic", asyncPeriodic, plain);
  printRuns("flight recording", jfr, plain);
  std::printf("  sampling over the agent not profiling: work time %+.1f%%, CPU time %+.1f%%\n",
              kpxbench::median(overheads(sampled.work, loaded.work)),
              kpxbench::median(overheads(sampled.cpu, loaded.cpu)));
  double s = kpxbench::median(sampled.work), j = kpxbench::median(jfr.work), ac = kpxbench::median(asyncCpu.work);
  std::printf("  sampling / flight recording: %.3f, async_sampling_cpu / flight recording: %.3f\n", s / j, ac / j);
  double pausedMs = pauses.totalMs / runs;
  std::printf("  sampling's GetAllStackTraces safepoints: %zu in %d runs, %.1f ms per run (%.1f%% of its work time)\n",
              pauses.atUs.size(), runs, pausedMs, 100 * pausedMs / kpxbench::median(sampled.work));
  double workMs = kpxbench::median(sampled.work);
  std::printf("    of which over 1 ms each: %.1f per run, %.1f ms per run; the others %.1f ms (%.1f%%)\n",
              static_cast<double>(pauses.longCount) / runs, pauses.longMs / runs, pausedMs - pauses.longMs / runs,
              100 * (pausedMs - pauses.longMs / runs) / workMs);
  printSpread("reaching the safepoint", pauses.reachingUs, "us");
  printSpread("at the safepoint", pauses.atUs, "us");
  std::printf("  signals: cpu %ld events, busy queue at most %ld per run; periodic %ld events, busy queue at most %ld\n",
              eventsCpu, busyQueueCpu, eventsPeriodic, busyQueuePeriodic);

  std::printf("\ntraced calls of a tiny method, 20 million, median of %d runs:\n", runs);
  std::string noExclusion = ourScratch + "/tracing-off.txt";
  std::system(("echo adaptive=false > " + noExclusion).c_str());
  std::vector<long> untraced, traced, excluded;
  for (int i = 0; i < runs; i++) {
    untraced.push_back(elapsedMs(run("", "calls 1 20")));
    traced.push_back(elapsedMs(
        run(agent(",tracing,_instrument_all_methods,tracing_settings_path=" + noExclusion), "calls 1 20")));
    excluded.push_back(elapsedMs(run(agent(",tracing,_instrument_all_methods"), "calls 1 20")));
  }
  double u = median(untraced), t = median(traced), e = median(excluded);
  auto perSecond = [](double ms) { return ms <= 0 ? 0.0 : 20e6 / (ms / 1000); };
  std::printf("  no agent %.0f ms (%.3g calls/s)\n", u, perSecond(u));
  std::printf("  tracing, no exclusion %.0f ms (%.3g calls/s, %.1fx slower)\n", t, perSecond(t), t / u);
  std::printf("  tracing, adaptive exclusion %.0f ms (%.3g calls/s, %.1fx slower)\n", e, perSecond(e), e / u);

  std::string soakSettings = ourScratch + "/sampling-1ms.txt";
  std::system(("echo cpu_threshold_ms=1 > " + soakSettings).c_str());
  std::string soakLog = ourScratch + "/log-soak";
  std::string soak = run(agentLoggingTo(soakLog, ",async_sampling_cpu,sampling_settings_path=" + soakSettings),
                         "30 " + ourScratch + "/tmp", "Soak");
  std::string soakText = readLogDirectory(soakLog);
  std::printf("\nsignal soak, 30 s at cpu_threshold_ms=1: %s (exceptions caught in the log: %s)\n",
              soak.find("soak ok") != std::string::npos ? "soak ok" : soak.c_str(),
              soakText.find("exception caught") == std::string::npos ? "none" : "some");

  std::printf("\nsynchronous ticks with waiting threads (20-frame stacks), 3 s, -Xlog:safepoint:\n");
  std::printf("%8s %10s %14s %12s %14s\n", "threads", "ticks", "at safepoint", "total", "sampler cpu");
  for (int threads : {10, 100, 1000}) {
    std::string logFile = ourScratch + "/tmp/safepoint-" + std::to_string(threads) + ".log";
    std::string output =
        run(agent(",sampling") + " -Xlog:safepoint=info:file=" + logFile, "idle " + std::to_string(threads) + " 3");
    size_t cpuAt = output.find("sampler_cpu_us=");
    long samplerUs = cpuAt == std::string::npos ? -1 : std::atol(output.c_str() + cpuAt + 15);
    std::ifstream in(logFile);
    std::stringstream text;
    text << in.rdbuf();
    int count;
    double at, total;
    safepoints(text.str(), &count, &at, &total);
    // The whole tick on the sampler's thread: the stack fetch and the
    // frames and times it records.
    double perTick = count == 0 || samplerUs < 0 ? 0 : static_cast<double>(samplerUs) / count;
    std::printf("%8d %10d %11.1f us %9.1f us %8.1f us/tick\n", threads, count, at, total, perTick);
  }
  std::system(("rm -rf " + ourScratch).c_str());
  return 0;
}
