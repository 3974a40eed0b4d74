// Running a java child process and measuring it; shared by the JVM benchmarks.
// KPX_JAVA and KPX_AGENT_LIBRARY come from the benchmark's target.
#pragma once

#include <string>
#include <vector>

namespace kpxbench {

double nowMs();

double median(std::vector<double> values);

struct JavaRun {
  double ms = 0;        // fork to exit
  long maxRssKb = 0;    // the child's peak
  int status = 0;       // as waitpid reports it
  std::string out;      // stdout, when captured
  bool succeeded() const;
};

// Runs KPX_JAVA with the arguments and TESSARO_HOME set to home; stderr is
// dropped, stdout too unless captured.
JavaRun runJava(const std::vector<std::string>& arguments, const std::string& home, bool captureOut);

// A fresh /tmp/kpxbenchXXXXXX with home, log and tmp under it.
struct Scratch {
  std::string directory;
  std::string home;
  bool create();
  // The agent quiet, logging and writing into this directory.
  std::string agentArgument() const;
  bool remove() const;
};

}  // namespace kpxbench
