// Running a java child process and measuring it; shared by the JVM benchmarks.
// KPX_JAVA and KPX_AGENT_LIBRARY come from the benchmark's target.
#pragma once

#include <string>
#include <vector>

namespace kpxbench {

double nowMs();

double median(std::vector<double> values);

// Repeated measurements: the median, the middle half and the extremes.
struct Spread {
  double median = 0, lowQuartile = 0, highQuartile = 0, min = 0, max = 0;
};
Spread spread(std::vector<double> values);

// Pins this process, and so every child it starts, to a CPU list such as
// "4-7" or "2,3,6", and sets their priority: a niceness ("-10": ahead of
// the rest of a shared machine) or "rt" (round-robin real-time priority 1,
// so that no ordinary process preempts a run). An empty list or priority
// leaves that part as it is. False with the reason when a value is bad or
// the system refuses.
bool isolate(const std::string& cpuList, const std::string& priority, std::string* error);

// The java binary the benchmarks run: $KPX_BENCH_JAVA when set (another
// JDK, such as /usr/lib/jvm/temurin-25-jdk-amd64/bin/java), else KPX_JAVA.
std::string javaBinary();

// The number after the key in a program's output, -1 when absent.
double numberAfter(const std::string& out, const std::string& key);

struct JavaRun {
  double ms = 0;        // fork to exit
  long maxRssKb = 0;    // the child's peak
  int status = 0;       // as waitpid reports it
  std::string out;      // stdout, when captured
  bool succeeded() const;
};

// Runs javaBinary() with the arguments and TESSARO_HOME set to home; stderr is
// dropped, stdout too unless captured.
JavaRun runJava(const std::vector<std::string>& arguments, const std::string& home, bool captureOut);

// A fresh /tmp/kpxbenchXXXXXX with home, log and tmp under it.
struct Scratch {
  std::string directory;
  std::string home;
  bool create();
  // The agent quiet, logging and writing into this directory.
  std::string agentArgument() const;
  // The same for an agent library, with more options (",..." or empty).
  std::string agentArgument(const std::string& library, const std::string& options) const;
  bool remove() const;
};

}  // namespace kpxbench
