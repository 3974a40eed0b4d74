// What each recording costs a request server on virtual threads, beside
// the same server on platform threads: the wall time of the tests' request
// server (100,000 requests that parse, wait, compute, count themselves
// under a monitor and a ReentrantLock, and throw and catch; one virtual
// thread each, or a pool of 200 platform threads) without the agent and
// with each recording, runs interleaved so that machine load hits all
// alike, and each median against the median without the agent. With
// --memory: the peak resident size of 100,000 virtual threads alive at
// once (each served a request, then all wait) and of 1,000,000 short ones
// (each a bad request that throws), without the agent and with each
// recording. Another agent library (an earlier build) runs beside this one.
// One more row traces with the executors' classes left untraced (their
// own "bci_filter.txt"): virtual threads run the JDK's scheduler in Java,
// a pool hands work over in the JVM, so that row shows what tracing costs
// each kind beyond the executor it uses.
//   ./build/virtual_threads_bench [runs] [other agent library] [--java PATH] [--tasks N]
//       [--memory] [--cpus LIST] [--priority P]
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/support/java_run.h"

namespace {

struct Recording {
  std::string name;
  std::string options;  // as appended to the agent's
  bool executorsUntraced = false;
};

struct Config {
  std::string library;  // empty: no agent
  std::string libraryName;
  const Recording* recording;  // null without the agent
  std::string program;  // the server's mode, or the memory program
  std::vector<double> values;
};

const std::vector<Recording> RECORDINGS = {
    {"defaults (exceptions)", ""},
    {"monitors", ",monitors"},
    {"tracing", ",tracing"},
    {"tracing, executors untraced", ",tracing", true},
    {"call_counting", ",call_counting"},
    {"sampling", ",sampling"},
    {"async_sampling_cpu", ",async_sampling_cpu"},
    {"alloceach=10", ",alloceach=10"},
};

// The executors of both servers and the scheduler of virtual threads.
const char* const EXECUTOR_FILTER =
    "java.util.concurrent.ForkJoin*\n"
    "java.util.concurrent.DelayScheduler*\n"
    "java.util.concurrent.ThreadPerTaskExecutor*\n"
    "java.util.concurrent.ThreadPoolExecutor*\n"
    "java.util.concurrent.AbstractExecutorService*\n"
    "java.util.concurrent.Executors*\n"
    "java.util.concurrent.FutureTask*\n"
    "java.util.concurrent.LinkedBlockingQueue*\n";

// A home beside the scratch one whose settings leave the executors untraced.
bool makeExecutorsUntracedHome(const std::string& home) {
  std::error_code error;
  std::filesystem::create_directories(home + "/.kpx", error);
  std::ofstream file(home + "/.kpx/bci_filter.txt");
  file << EXECUTOR_FILTER;
  file.close();
  return !error && !file.fail();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  std::string java, tasks = "100000", cpus, priority;
  bool memory = false;
  for (int i = 1; i < argc; i++) {
    std::string word = argv[i];
    if (word == "--memory") {
      memory = true;
    } else if ((word == "--java" || word == "--tasks" || word == "--cpus" || word == "--priority") && i + 1 < argc) {
      std::string& target = word == "--java" ? java : word == "--tasks" ? tasks : word == "--cpus" ? cpus : priority;
      target = argv[++i];
    } else {
      positional.push_back(word);
    }
  }
  if (!java.empty()) setenv("KPX_BENCH_JAVA", java.c_str(), 1);
  std::string error;
  if (!kpxbench::isolate(cpus, priority, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  int runs = positional.size() > 0 ? atoi(positional[0].c_str()) : 5;
  if (runs < 1) runs = 1;
  std::vector<std::pair<std::string, std::string>> libraries = {{"this build", KPX_AGENT_LIBRARY}};
  if (positional.size() > 1) libraries.push_back({positional[1], positional[1]});
  kpxbench::Scratch scratch;
  if (!scratch.create()) return 1;
  std::string untracedHome = scratch.directory + "/home-executors-untraced";
  if (!makeExecutorsUntracedHome(untracedHome)) {
    fprintf(stderr, "cannot write the settings of %s\n", untracedHome.c_str());
    return 1;
  }

  std::vector<std::string> programs =
      memory ? std::vector<std::string>{"sleepers", "short"} : std::vector<std::string>{"virtual", "platform"};
  std::vector<Config> configs;
  for (const std::string& program : programs) {
    configs.push_back({"", "", nullptr, program, {}});
    for (auto& [name, library] : libraries) {
      for (const Recording& recording : RECORDINGS) configs.push_back({library, name, &recording, program, {}});
    }
  }
  double loadBefore[3] = {0, 0, 0}, loadAfter[3] = {0, 0, 0};
  getloadavg(loadBefore, 3);
  for (int i = 0; i < runs; i++) {
    for (Config& c : configs) {
      std::vector<std::string> arguments;
      std::string home = scratch.home;
      if (c.recording != nullptr) {
        arguments.push_back(
            scratch.agentArgument(c.library, ",dir=" + scratch.directory + "/snapshots" + c.recording->options));
        if (c.recording->executorsUntraced) home = untracedHome;
      }
      arguments.insert(arguments.end(), {"-cp", KPX_BENCH_CLASSES, "RequestServer"});
      if (c.program == "sleepers") {
        arguments.insert(arguments.end(), {"sleepers", "100000"});
      } else if (c.program == "short") {
        arguments.insert(arguments.end(), {"short", "1000000"});
      } else {
        arguments.insert(arguments.end(), {"serve", c.program, tasks});
      }
      kpxbench::JavaRun run = kpxbench::runJava(arguments, home, true);
      double ms = kpxbench::numberAfter(run.out, "work_ms=");
      if (!run.succeeded() || ms < 0) {
        fprintf(stderr, "run failed (status %d), %s %s:\n%s", run.status, c.program.c_str(),
                c.recording != nullptr ? c.recording->name.c_str() : "no agent", run.out.c_str());
        return 1;
      }
      c.values.push_back(memory ? run.maxRssKb / 1024.0 : ms);
    }
  }
  getloadavg(loadAfter, 3);
  printf("%s, %d interleaved rounds, load average %.2f .. %.2f\n",
         memory ? "peak resident size, MB: 100,000 virtual threads alive at once; 1,000,000 short ones"
                : ("request server, " + tasks + " requests, wall time in ms").c_str(),
         runs, loadBefore[0], loadAfter[0]);
  std::map<std::string, double> baseline;
  for (const Config& c : configs) {
    if (c.recording == nullptr) baseline[c.program] = kpxbench::median(c.values);
  }
  for (const Config& c : configs) {
    kpxbench::Spread s = kpxbench::spread(c.values);
    std::string name =
        c.program + ": " + (c.recording == nullptr ? "no agent" : c.libraryName + ", " + c.recording->name);
    printf("  %-55s %8.0f  [%.0f .. %.0f]  %5.2fx\n", name.c_str(), s.median, s.lowQuartile, s.highQuartile,
           s.median / baseline[c.program]);
  }
  return scratch.remove() ? 0 : 1;
}
