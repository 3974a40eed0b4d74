// The cost of exception profiling in an exception-heavy service: 8 worker
// threads each fail 100,000 requests, half with a new exception, half with
// one preallocated object, caught each time. Peak memory (the JVM's
// maximum resident set) and the workers' wall time without the agent and
// with it, the agent of this build and each other library named (earlier
// builds), runs interleaved so that machine load hits all alike; with the
// JVM's own heap sizing, and with a young generation of 64 MB, where what
// the peak adds is the agent's own memory (the collector sizes its young
// generation after the program's first moments, which an agent's start
// shifts by tens of MB either way).
//   ./build/exceptions_bench [runs] [other agent library...]
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/java_run.h"

namespace {

struct Config {
  std::string name;
  std::vector<std::string> jvmArguments;
  std::vector<double> peakMb;
  std::vector<double> workMs;
};

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? atoi(argv[1]) : 5;
  if (runs < 1) runs = 1;
  kpxbench::Scratch scratch;
  if (!scratch.create()) return 1;
  std::vector<Config> configs;
  std::vector<std::string> libraries = {KPX_AGENT_LIBRARY};
  for (int i = 2; i < argc; i++) libraries.push_back(argv[i]);
  for (const char* young : {"", "-Xmn64m"}) {
    std::vector<std::string> heap;
    if (*young != 0) heap.push_back(young);
    std::string sizing = *young == 0 ? "" : std::string(" ") + young;
    configs.push_back({"no agent" + sizing, heap, {}, {}});
    for (size_t l = 0; l < libraries.size(); l++) {
      std::vector<std::string> arguments = heap;
      arguments.push_back(scratch.agentArgument(libraries[l], ""));
      configs.push_back({(l == 0 ? std::string("this build") : libraries[l]) + sizing, arguments, {}, {}});
    }
  }
  for (int i = 0; i < runs; i++) {
    for (Config& c : configs) {
      std::vector<std::string> arguments = c.jvmArguments;
      arguments.insert(arguments.end(), {"-cp", KPX_BENCH_CLASSES, "ExceptionService", "8", "100000"});
      kpxbench::JavaRun java = kpxbench::runJava(arguments, scratch.home, true);
      size_t at = java.out.find("work_ms=");
      if (!java.succeeded() || java.out.find("failed 800000\n") == std::string::npos || at == std::string::npos) {
        std::fprintf(stderr, "run failed (status %d): %s\n%s", java.status, c.name.c_str(), java.out.c_str());
        return 1;
      }
      c.peakMb.push_back(java.maxRssKb / 1024.0);
      c.workMs.push_back(atof(java.out.c_str() + at + 8));
    }
  }
  std::printf("java: %s\n", kpxbench::javaBinary().c_str());
  std::printf("8 threads x 100,000 exceptions (half new, half one object); median of %d interleaved runs\n", runs);
  std::printf("  %-68s %12s %12s\n", "", "peak MB", "work ms");
  for (const Config& c : configs) {
    std::printf("  %-68s %12.1f %12.1f\n", c.name.c_str(), kpxbench::median(c.peakMb), kpxbench::median(c.workMs));
  }
  scratch.remove();
  return 0;
}
