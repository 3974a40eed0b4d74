// The cost of monitor profiling on a contended service: the wall time of
// the monitor tests' service (16 threads on account locks held for CPU
// work, a cache lock held across sleeps, a hot audit lock, a wait/notify
// buffer) without the agent, with it, and with it and `monitors`, runs
// interleaved so that machine load hits all alike. An other agent library
// (an earlier build) is run beside this one in the same rounds, and each
// JDK named (default: $KPX_BENCH_JAVA or the build's) runs every
// configuration, side by side; the agent options, if given, go to every
// run of the agent.
// With --ledger N the program is instead a ledger: N threads post to 8
// accounts under their locks, so each contended entry meets N threads.
//   ./build/monitors_bench [runs] [other agent library] [--java PATH]...
//       [--agent-options OPTIONS] [--ledger THREADS]
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/java_run.h"

namespace {

struct Config {
  std::string name;
  std::string java;
  std::vector<std::string> jvmArguments;
  std::vector<double> workMs;
};

// The JDK's folder name, from .../NAME/bin/java.
std::string jdkName(const std::string& java) {
  std::string home = java.substr(0, java.rfind("/bin/"));
  return home.substr(home.rfind('/') + 1);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional, javas;
  std::string extra, ledger;
  for (int i = 1; i < argc; i++) {
    std::string word = argv[i];
    if ((word == "--java" || word == "--agent-options" || word == "--ledger") && i + 1 < argc) {
      if (word == "--java") {
        javas.push_back(argv[++i]);
      } else if (word == "--ledger") {
        ledger = argv[++i];
      } else {
        extra = std::string(",") + argv[++i];
      }
    } else {
      positional.push_back(word);
    }
  }
  if (javas.empty()) javas.push_back(kpxbench::javaBinary());
  int runs = positional.size() > 0 ? atoi(positional[0].c_str()) : 9;
  if (runs < 1) runs = 1;
  std::vector<std::pair<std::string, std::string> > libraries = {{"this build", KPX_AGENT_LIBRARY}};
  if (positional.size() > 1) libraries.push_back({positional[1], positional[1]});
  kpxbench::Scratch scratch;
  if (!scratch.create()) return 1;
  std::vector<Config> configs;
  for (const std::string& java : javas) {
    std::string jdk = jdkName(java) + ": ";
    configs.push_back({jdk + "no agent", java, {}, {}});
    for (auto& [name, library] : libraries) {
      configs.push_back({jdk + name + ", agent", java, {scratch.agentArgument(library, extra)}, {}});
      configs.push_back(
          {jdk + name + ", agent, monitors", java, {scratch.agentArgument(library, extra + ",monitors")}, {}});
    }
  }
  double loadBefore[3] = {0, 0, 0}, loadAfter[3] = {0, 0, 0};
  getloadavg(loadBefore, 3);
  for (int i = 0; i < runs; i++) {
    for (Config& c : configs) {
      std::vector<std::string> arguments = c.jvmArguments;
      arguments.insert(arguments.end(), {"-cp", KPX_BENCH_CLASSES, "LockService"});
      if (ledger.empty()) {
        arguments.push_back("bench");
      } else {
        arguments.insert(arguments.end(), {"ledger", ledger});
      }
      setenv("KPX_BENCH_JAVA", c.java.c_str(), 1);
      kpxbench::JavaRun java = kpxbench::runJava(arguments, scratch.home, true);
      double ms = kpxbench::numberAfter(java.out, "work_ms=");
      if (!java.succeeded() || ms < 0) {
        fprintf(stderr, "run failed (status %d), %s:\n%s", java.status, c.name.c_str(), java.out.c_str());
        return 1;
      }
      c.workMs.push_back(ms);
    }
  }
  getloadavg(loadAfter, 3);
  if (ledger.empty()) {
    printf("contended service, 16 threads, %d interleaved rounds, load average %.2f .. %.2f\n", runs, loadBefore[0],
           loadAfter[0]);
  } else {
    printf("ledger, %s threads, %d interleaved rounds, load average %.2f .. %.2f\n", ledger.c_str(), runs,
           loadBefore[0], loadAfter[0]);
  }
  printf("  wall time, ms: median [middle half], extremes\n");
  for (const Config& c : configs) {
    kpxbench::Spread s = kpxbench::spread(c.workMs);
    printf("  %-75s %7.0f  [%.0f .. %.0f], %.0f .. %.0f\n", c.name.c_str(), s.median, s.lowQuartile, s.highQuartile,
           s.min, s.max);
  }
  return scratch.remove() ? 0 : 1;
}
