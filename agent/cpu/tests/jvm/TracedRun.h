// A tracing JVM test's run of one program to its snapshot: tracing from the
// start, or attached while main waits in readLine (the program starts its
// scenarios once every class loaded before is rewritten).
#pragma once

#include <gtest/gtest.h>
#include <time.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "agent/memory/tests/SnapshotReader.h"
#include "agent/startup/tests/jvm/JvmHarness.h"

namespace kpxtest {

inline bool waitFor(const std::function<bool()>& condition, int seconds) {
  for (int i = 0; i < seconds * 20 && !condition(); i++) {
    struct timespec step = {0, 50000000};
    nanosleep(&step, nullptr);
  }
  return condition();
}

// Every call traced: wall time everywhere, no adaptive exclusion.
inline std::string tracingOptions(const std::string& scratch) {
  std::string settings = scratch + "/tracing.txt";
  FILE* file = fopen(settings.c_str(), "w");
  fputs("walltime=*\nadaptive=false\n", file);
  fclose(file);
  return "tracing,tracing_settings_path=" + settings;
}

struct TracedRun {
  std::string out;
  std::string err;
  std::string log;
  // The snapshot's file, which the program writes given it as its first
  // argument.
  std::string file;
};

// Runs mainClass with its snapshot file and "wait" or "go"; the run must end
// with status 0, its "result: null" and no exception of the agent's.
inline TracedRun runTraced(const std::string& mainClass, const std::string& extraOptions, bool attach) {
  std::string scratch = makeScratch();
  TracedRun traced;
  traced.file = scratch + "/" + mainClass + ".snp";
  std::string options = tracingOptions(scratch) + extraOptions;
  JvmRun run;
  run.withAgent = !attach;
  run.agentOptions = options;
  run.scratch = scratch;
  run.mainClass = mainClass;
  run.arguments = {traced.file, attach ? "wait" : "go"};
  JvmProcess process(run);
  if (attach) {
    EXPECT_TRUE(process.waitForOutput("ready", 30));
    std::string output = attachAgent(process, privateAgentOptions(scratch, options));
    EXPECT_NE(output.find("return code: 0"), std::string::npos) << output;
    EXPECT_TRUE(waitFor([&] { return readLogs(scratch + "/log").find(" done, 0 remains") != std::string::npos; }, 40))
        << readLogs(scratch + "/log");
    process.writeLine("go");
  }
  JvmResult result = process.finish();
  traced.out = result.out;
  traced.err = result.err;
  traced.log = readLogs(scratch + "/log");
  EXPECT_EQ(result.exitCode, 0) << result.err << traced.log;
  EXPECT_NE(result.out.find("result: null\n"), std::string::npos) << result.out << result.err << traced.log;
  EXPECT_EQ(traced.log.find("exception caught"), std::string::npos) << traced.log;
  return traced;
}

}  // namespace kpxtest
