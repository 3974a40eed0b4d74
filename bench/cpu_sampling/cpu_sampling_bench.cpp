// CPU sampling in real JVMs. The overhead of `sampling` and of the two
// signal-based modes on a CPU-bound workload of 4 threads, next to the same
// program without an agent and with a flight recording, runs interleaved,
// medians compared; the safepoint cost of the sampler's stack fetch with
// 10, 100 and 1,000 waiting threads, read from -Xlog:safepoint; traced calls
// per second with and without adaptive exclusion; a 30 s soak of the
// profiling signal every CPU millisecond over allocation, compression and
// file I/O.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string ourScratch;

std::string run(const std::string& jvmOptions, const std::string& arguments, const char* mainClass = "Work") {
  std::string command = "TESSARO_HOME=" + ourScratch + "/home " + std::string(KPX_JAVA) + " " + jvmOptions + " -cp " +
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

double median(std::vector<long> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : static_cast<double>(values[values.size() / 2]);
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

std::string readAll(const std::string& dir) {
  std::string text;
  FILE* pipe = popen(("cat " + dir + "/*.log 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) text.append(buffer, n);
  pclose(pipe);
  return text;
}

// A counter of the asynchronous sampler's statistics in a log; 0 when absent.
long statistic(const std::string& log, const std::string& name) {
  size_t at = log.find("async_sampling: statistics:");
  if (at == std::string::npos) return -1;
  size_t line = log.find("\n  " + name + ": ", at);
  return line == std::string::npos ? 0 : std::atol(log.c_str() + line + 5 + name.size());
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
  char pattern[] = "/tmp/kpxcpubenchXXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  ourScratch = pattern;
  std::system(("mkdir -p " + ourScratch + "/home " + ourScratch + "/log " + ourScratch + "/tmp").c_str());

  const std::string busy = "busy 4 20000";
  std::vector<long> plain, loaded, sampled, asyncCpu, asyncPeriodic, jfr;
  long busyQueueCpu = 0, busyQueuePeriodic = 0, eventsCpu = 0, eventsPeriodic = 0;
  for (int i = 0; i < runs; i++) {
    plain.push_back(elapsedMs(run("", busy)));
    loaded.push_back(elapsedMs(run(agent(""), busy)));
    sampled.push_back(elapsedMs(run(agent(",sampling"), busy)));
    std::string cpuLog = ourScratch + "/log-cpu-" + std::to_string(i);
    asyncCpu.push_back(elapsedMs(run(agentLoggingTo(cpuLog, ",async_sampling_cpu"), busy + " stop")));
    std::string periodicLog = ourScratch + "/log-periodic-" + std::to_string(i);
    asyncPeriodic.push_back(elapsedMs(run(agentLoggingTo(periodicLog, ",async_sampling_periodic"), busy + " stop")));
    std::string cpuText = readAll(cpuLog), periodicText = readAll(periodicLog);
    busyQueueCpu = std::max(busyQueueCpu, statistic(cpuText, "busy queue"));
    busyQueuePeriodic = std::max(busyQueuePeriodic, statistic(periodicText, "busy queue"));
    eventsCpu += statistic(cpuText, "events");
    eventsPeriodic += statistic(periodicText, "events");
    jfr.push_back(elapsedMs(
        run("-XX:StartFlightRecording=filename=" + ourScratch + "/tmp/rec" + std::to_string(i) + ".jfr", busy)));
  }
  double p = median(plain), l = median(loaded), s = median(sampled), j = median(jfr);
  double ac = median(asyncCpu), ap = median(asyncPeriodic);
  std::printf("CPU-bound workload, 4 threads, median of %d runs:\n", runs);
  std::printf("  no agent %.0f ms, sampling %.0f ms (%+.1f%%), flight recording %.0f ms (%+.1f%%)\n", p, s,
              (s / p - 1) * 100, j, (j / p - 1) * 100);
  std::printf("  async_sampling_cpu %.0f ms (%+.1f%%), async_sampling_periodic %.0f ms (%+.1f%%)\n", ac,
              (ac / p - 1) * 100, ap, (ap / p - 1) * 100);
  std::printf("  the agent loaded without profiling %.0f ms (%+.1f%%): sampling itself %+.1f%%\n", l, (l / p - 1) * 100,
              (s / l - 1) * 100);
  std::printf("  sampling / flight recording: %.3f, async_sampling_cpu / flight recording: %.3f\n", s / j, ac / j);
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
  std::string soakText = readAll(soakLog);
  std::printf("\nsignal soak, 30 s at cpu_threshold_ms=1: %s (exceptions caught in the log: %s)\n",
              soak.find("soak ok") != std::string::npos ? "soak ok" : soak.c_str(),
              soakText.find("exception caught") == std::string::npos ? "none" : "some");

  std::printf("\nsynchronous ticks with waiting threads (20-frame stacks), 3 s, -Xlog:safepoint:\n");
  std::printf("%8s %10s %14s %12s\n", "threads", "ticks", "at safepoint", "total");
  for (int threads : {10, 100, 1000}) {
    std::string logFile = ourScratch + "/tmp/safepoint-" + std::to_string(threads) + ".log";
    run(agent(",sampling") + " -Xlog:safepoint=info:file=" + logFile, "idle " + std::to_string(threads) + " 3");
    std::ifstream in(logFile);
    std::stringstream text;
    text << in.rdbuf();
    int count;
    double at, total;
    safepoints(text.str(), &count, &at, &total);
    std::printf("%8d %10d %11.1f us %9.1f us\n", threads, count, at, total);
  }
  std::system(("rm -rf " + ourScratch).c_str());
  return 0;
}
