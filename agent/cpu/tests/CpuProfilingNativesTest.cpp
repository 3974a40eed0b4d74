// Starting and stopping CPU profiling through the runtime natives: sampling
// starts once with its settings, refusals come back as texts, tracing and
// call counting refuse for now, and stopping returns to idle.
#include "agent/cpu/tests/CpuTestSupport.h"
#include "cpu/CpuProfilingState.h"
#include "startup/CallbackNatives.h"

namespace kpxtest {
namespace {

class CpuProfilingNativesTest : public CpuTest {};

TEST_F(CpuProfilingNativesTest, SamplingStartsOnceAndStops) {
  ourCapabilities = INITIAL_CAPABILITIES;
  int generation = ourCpuTracingGeneration;
  std::string log = logAppendedBy([&] {
    EXPECT_EQ(Java_com_tessaro_runtime_Callback_startCpuProfiling(fake.jni(), nullptr, 0x4, nullptr), nullptr);
  });
  EXPECT_EQ(ourStatus & 0x100c, 0x4);
  EXPECT_EQ(ourStatus & 0x60000, 0);
  EXPECT_EQ(ourLastCpuProfilingMode, 0x4);
  EXPECT_EQ(ourCpuTracingGeneration, generation + 2) << "the clearing and the start each advance it";
  EXPECT_NE(log.find("starting sampling: synchronous"), std::string::npos) << log;
  EXPECT_NE(log.find("CPU sampling started: walltime=java.io.RandomAccessFile"), std::string::npos) << log;
  EXPECT_EQ(Filter::ourWallTimeFilters.length, 7);

  struct Case {
    long mode;
    const char* answer;
  };
  const Case refusals[] = {
      {0x4, "Cannot start CPU sampling: CPU profiling (sampling) already started"},
      {0x8, "Invalid mode: 8"},
      {0xc | 0x20000, "Invalid mode: 131084"},
  };
  for (const Case& c : refusals) {
    EXPECT_NE(Java_com_tessaro_runtime_Callback_startCpuProfiling(fake.jni(), nullptr, c.mode, nullptr), nullptr);
    EXPECT_EQ(fake.newStrings.back(), c.answer);
  }

  log = logAppendedBy([&] { Java_com_tessaro_runtime_Callback_stopCpuProfiling(fake.jni(), nullptr, JNI_TRUE); });
  EXPECT_EQ(ourStatus & 0x6100c, 0);
  EXPECT_EQ(ourCpuTracingGeneration, generation + 3);
  EXPECT_NE(log.find("stop sampling"), std::string::npos);
  EXPECT_NE(log.find("CPU sampling stopped"), std::string::npos);
  log = logAppendedBy([&] { Java_com_tessaro_runtime_Callback_stopCpuProfiling(fake.jni(), nullptr, JNI_TRUE); });
  EXPECT_EQ(log, "") << "stopping when idle does nothing";

  EXPECT_EQ(ourStatus & 0x100c, 0);
  ourCapabilities &= ~CAPABILITY_TRACING;
  EXPECT_NE(Java_com_tessaro_runtime_Callback_startCpuProfiling(fake.jni(), nullptr, 0x1004, nullptr), nullptr);
  EXPECT_EQ(fake.newStrings.back(), "Call counting was disabled with startup option 'disabletracing' or 'disableall'");
  ourCapabilities = INITIAL_CAPABILITIES;
  // The reports wait in the buffer of the thread without a ThreadInfo.
  LockHolder lock(&ourLock, "CpuProfilingNativesTest:1");
  ourThreadUnknown->playEvents(lock);
}

}  // namespace
}  // namespace kpxtest
