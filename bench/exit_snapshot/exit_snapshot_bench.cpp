// What snapshots from the Java side cost a real program, the JDK's compiler
// run in process (JavacWork), runs interleaved so that machine load hits
// every variant alike:
//  1. the exit snapshot: wall time to exit of a small compilation with
//     sampling, with and without onexit=snapshot, against one capture
//     called from the program itself (the target: the exit snapshot costs
//     at most that capture plus 50 ms); the time from the end of main to
//     the end of the process, with and without alloceach=1, whose exit
//     first gets the object-free events of recorded objects out of the way;
//  2. periodicperf=1: compilations done in 20 s with sampling, with and
//     without a performance snapshot every second;
//  3. exception telemetry: 900 classes compiled by a plain JVM, under the
//     agent's defaults, with exceptions=off and with
//     disableexceptiontelemetry.
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/java_run.h"

namespace {

kpxbench::Scratch ourScratch;

std::string work() { return ourScratch.directory + "/javac"; }
std::string snapshots() { return ourScratch.directory + "/snapshots"; }

std::string ourLastLog;
// The monotonic clock when the last run had ended.
double ourLastEndMs = 0;

// The uptime in ms of the log line that holds the text, -1 when none.
double logStampMs(const std::string& log, const std::string& text) {
  size_t at = log.find(text);
  if (at == std::string::npos) return -1;
  size_t start = log.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  size_t space = log.find(' ', start);
  return space == std::string::npos || space > at ? -1 : atof(log.c_str() + space + 1) * 1000;
}

kpxbench::JavaRun java(const std::string& agentOptions, bool withAgent, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& jvmArguments = {}) {
  std::vector<std::string> all;
  if (withAgent) all.push_back(ourScratch.agentArgument() + (agentOptions.empty() ? "" : "," + agentOptions));
  all.insert(all.end(), jvmArguments.begin(), jvmArguments.end());
  all.insert(all.end(), {"-cp", KPX_BENCH_CLASSES, "JavacWork"});
  all.insert(all.end(), arguments.begin(), arguments.end());
  kpxbench::JavaRun run = kpxbench::runJava(all, ourScratch.home, true);
  ourLastEndMs = kpxbench::nowMs();
  if (!run.succeeded()) {
    fprintf(stderr, "run failed (status %d): %s %s\n", run.status, agentOptions.c_str(),
            arguments.empty() ? "" : arguments[0].c_str());
    exit(1);
  }
  std::string logs = "cat '" + ourScratch.directory + "'/log/*.log > '" + ourScratch.directory + "/last.log' 2>/dev/null";
  if (system(logs.c_str()) < 0) exit(1);
  std::ifstream in(ourScratch.directory + "/last.log");
  std::stringstream text;
  text << in.rdbuf();
  ourLastLog = text.str();
  std::string clear = "rm -f '" + snapshots() + "'/* '" + ourScratch.directory + "'/log/*.log";
  if (system(clear.c_str()) != 0) exit(1);
  return run;
}

double valueAfter(const std::string& text, const std::string& key) {
  size_t at = text.find(key + " ");
  return at == std::string::npos ? -1 : atof(text.c_str() + at + key.size() + 1);
}

void printSpread(const char* name, const std::vector<double>& values, const char* unit) {
  kpxbench::Spread s = kpxbench::spread(values);
  printf("  %-34s median %8.1f %s  (quartiles %.1f..%.1f, range %.1f..%.1f)\n", name, s.median, unit, s.lowQuartile,
         s.highQuartile, s.min, s.max);
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);  // each table as it is done
  int runs = argc > 1 ? atoi(argv[1]) : 9;
  int periodicRounds = argc > 2 ? atoi(argv[2]) : 2;
  int exceptionRuns = argc > 3 ? atoi(argv[3]) : 3;
  if (!ourScratch.create()) return 1;
  std::string dir = snapshots();
  const std::string small = "20";

  // Warm-up: the archive written, the sources generated; and the class count.
  java("sampling", true, {"once", work(), small});
  std::string verbose = java("sampling", true, {"once", work(), small}, {"-Xlog:class+load=info"}).out;
  long loaded = 0;
  for (size_t at = verbose.find("class,load"); at != std::string::npos; at = verbose.find("class,load", at + 1)) {
    loaded++;
  }

  printf("1. Exit snapshot: javac in process on %s classes, %ld classes loaded, %d runs each\n", small.c_str(), loaded,
         runs);
  std::vector<double> without, withExit, exitCapture, programCapture, programRun;
  // From the end of main to the end of the process, per variant.
  struct ExitVariant {
    const char* name;
    std::string options;
    std::vector<double> ms;
  };
  ExitVariant exits[] = {{"sampling", "sampling", {}},
                         {"sampling,onexit=snapshot", "sampling,onexit=snapshot,dir=" + dir, {}},
                         {"alloceach=1", "sampling,alloceach=1", {}},
                         {"alloceach=1,onexit=snapshot", "sampling,alloceach=1,onexit=snapshot,dir=" + dir, {}}};
  for (int i = 0; i < runs; i++) {
    for (ExitVariant& v : exits) {
      kpxbench::JavaRun run = java(v.options, true, {"once", work(), small});
      v.ms.push_back(ourLastEndMs - valueAfter(run.out, "main_end_ns") / 1e6);
      if (&v == &exits[0]) without.push_back(run.ms);
      if (&v == &exits[1]) {
        withExit.push_back(run.ms);
        // The exit capture as the log times it: from the exit triggers to the end of the capture.
        exitCapture.push_back(logStampMs(ourLastLog, "vmDeath: 4") - logStampMs(ourLastLog, "vmDeath: 3"));
      }
    }
    kpxbench::JavaRun captured =
        java("sampling", true, {"once", work(), small, "capture", ourScratch.directory + "/program.snp"});
    programCapture.push_back(valueAfter(captured.out, "capture_ms"));
    programRun.push_back(captured.ms);
    std::string clear = "rm -f '" + ourScratch.directory + "/program.snp'";
    if (system(clear.c_str()) != 0) return 1;
  }
  printSpread("sampling", without, "ms");
  printSpread("sampling,onexit=snapshot", withExit, "ms");
  printSpread("exit capture, from the agent log", exitCapture, "ms");
  printSpread("captureSnapshot inside the program", programCapture, "ms");
  printf("  from the end of main to the end of the process:\n");
  for (ExitVariant& v : exits) printSpread(v.name, v.ms, "ms");
  double extra = kpxbench::median(withExit) - kpxbench::median(without);
  double target = kpxbench::median(programCapture) + 50;
  printf("  exit snapshot adds %.1f ms to the wall time; target at most %.1f ms (capture + 50): %s\n", extra, target,
         extra <= target ? "met" : "NOT met");
  double logged = kpxbench::median(exitCapture);
  printf("  exit capture in the log %.1f ms against %.1f ms: %s\n", logged, target, logged <= target ? "met" : "NOT met");

  if (periodicRounds > 0) {
    printf("\n2. periodicperf=1: compilations of %s classes in 20 s, %d rounds\n", small.c_str(), periodicRounds);
    std::vector<double> plainCount, periodicCount;
    for (int i = 0; i < periodicRounds; i++) {
      plainCount.push_back(valueAfter(java("sampling", true, {"for", work(), small, "20"}).out, "compilations"));
      periodicCount.push_back(
          valueAfter(java("sampling,periodicperf=1,dir=" + dir, true, {"for", work(), small, "20"}).out,
                     "compilations"));
    }
    printSpread("sampling", plainCount, "compilations");
    printSpread("sampling,periodicperf=1", periodicCount, "compilations");
    printf("  overhead of periodicperf=1: %.1f %%\n",
           100.0 * (1 - kpxbench::median(periodicCount) / kpxbench::median(plainCount)));
  }
  if (exceptionRuns > 0) {
    const std::string large = "900";
    java("", true, {"once", work() + "-900", large});
    printf("\n3. Exception telemetry: javac in process on %s classes, %d runs each\n", large.c_str(), exceptionRuns);
    struct Variant {
      const char* name;
      bool agent;
      const char* options;
      std::vector<double> ms;
    };
    Variant variants[] = {{"plain JVM", false, "", {}},
                          {"agent, defaults", true, "", {}},
                          {"agent, exceptions=off", true, "exceptions=off", {}},
                          {"agent, disableexceptiontelemetry", true, "disableexceptiontelemetry", {}}};
    for (int i = 0; i < exceptionRuns; i++) {
      for (Variant& v : variants) v.ms.push_back(java(v.options, v.agent, {"once", work() + "-900", large}).ms);
    }
    double plain = kpxbench::median(variants[0].ms);
    for (Variant& v : variants) {
      printSpread(v.name, v.ms, "ms");
      printf("  %-34s %.2fx the plain JVM\n", "", kpxbench::median(v.ms) / plain);
    }
  }
  ourScratch.remove();
  return 0;
}
