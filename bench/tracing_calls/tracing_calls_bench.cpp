// What a traced call costs, in real JVMs: a small method that returns
// normally, a method that ends by throwing to its caller, and an exception
// that passes through four methods, each without the agent, with the agent
// loaded but not recording (the classes rewritten, the hooks empty), with
// `tracing` (adaptive exclusion off, so that every call stays traced),
// with `tracing` but without the JVM's exception events (no exception
// telemetry, so compiled code throws and catches without deoptimising)
// and with `call_counting`; and the small method called by two threads per
// processor at once, where threads share its counters.
// Runs are interleaved; each cell is the median of the runs' best passes.
//   ./build/tracing_calls_bench [runs] [cpu list] [priority] [agent library...]
// Other agent libraries (older builds) are measured alongside this one.
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/java_run.h"

namespace {

struct Workload {
  const char* name;
  const char* mode;
  const char* count;
  const char* unit;
  // Also under tracing (minutes per run for the crowd).
  bool traced;
};

const Workload WORKLOADS[] = {
    {"returns normally", "return", "1", "call", true},
    {"ends by an exception to its caller", "throw", "100", "call", true},
    {"exception through 4 methods", "through", "50", "round", true},
    {"returns normally, 2 threads per processor", "crowd", "1", "call", false},
};

double nsPerCall(const std::vector<std::string>& jvmArguments, const Workload& work, const std::string& home) {
  std::vector<std::string> arguments = jvmArguments;
  arguments.insert(arguments.end(), {"-cp", KPX_BENCH_CLASSES, "TracedCalls", work.mode, work.count});
  kpxbench::JavaRun java = kpxbench::runJava(arguments, home, true);
  size_t at = java.out.find("ns_per_call=");
  if (!java.succeeded() || at == std::string::npos) {
    std::fprintf(stderr, "run failed (status %d): %s %s\n%s", java.status, work.mode,
                 jvmArguments.empty() ? "" : jvmArguments[0].c_str(), java.out.c_str());
    exit(1);
  }
  return atof(java.out.c_str() + at + 12);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? atoi(argv[1]) : 5;
  if (runs < 1) runs = 1;
  std::string error;
  if (!kpxbench::isolate(argc > 2 ? argv[2] : "", argc > 3 ? argv[3] : "", &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  kpxbench::Scratch scratch;
  if (!scratch.create()) return 1;
  std::string settings = scratch.directory + "/tracing.txt";
  std::ofstream(settings) << "adaptive=false\n";
  // This build's agent, then the others named, each loaded idle and tracing.
  std::vector<std::string> libraries = {KPX_AGENT_LIBRARY};
  for (int i = 4; i < argc; i++) libraries.push_back(argv[i]);
  std::vector<std::vector<std::string> > configs = {{}};
  std::vector<std::string> names = {"no agent"};
  std::vector<bool> tracing = {false};
  for (size_t l = 0; l < libraries.size(); l++) {
    std::string agent = scratch.agentArgument();
    agent.replace(agent.find(KPX_AGENT_LIBRARY), std::string(KPX_AGENT_LIBRARY).size(), libraries[l]);
    std::string which = l == 0 ? "" : " (" + std::to_string(l + 3) + ")";
    configs.push_back({agent});
    names.push_back("agent idle" + which);
    configs.push_back({agent + ",tracing,tracing_settings_path=" + settings});
    names.push_back("tracing" + which);
    configs.push_back({agent + ",tracing,tracing_settings_path=" + settings + ",exceptions=disable"});
    names.push_back("no events" + which);
    configs.push_back({agent + ",call_counting"});
    names.push_back("counting" + which);
    tracing.insert(tracing.end(), {false, true, true, false});
  }
  const int workloads = sizeof(WORKLOADS) / sizeof(WORKLOADS[0]);
  std::vector<std::vector<std::vector<double> > > cells(workloads, std::vector<std::vector<double> >(configs.size()));
  for (int i = 0; i < runs; i++) {
    for (int w = 0; w < workloads; w++) {
      for (size_t c = 0; c < configs.size(); c++) {
        if (WORKLOADS[w].traced || !tracing[c]) cells[w][c].push_back(nsPerCall(configs[c], WORKLOADS[w], scratch.home));
      }
    }
  }
  std::printf("java: %s\n", kpxbench::javaBinary().c_str());
  std::printf("ns per call, median of %d interleaved runs, each the best of 5 passes; (n): the agent of argument n\n",
              runs);
  std::printf("  %-50s", "");
  for (const std::string& name : names) std::printf(" %16s", name.c_str());
  std::printf("\n");
  for (int w = 0; w < workloads; w++) {
    std::printf("  %-50s", (std::string(WORKLOADS[w].name) + ", per " + WORKLOADS[w].unit).c_str());
    for (size_t c = 0; c < configs.size(); c++) {
      if (cells[w][c].empty()) {
        std::printf(" %16s", "-");
      } else {
        std::printf(" %16.1f", kpxbench::median(cells[w][c]));
      }
    }
    std::printf("\n");
  }
  scratch.remove();
  return 0;
}
