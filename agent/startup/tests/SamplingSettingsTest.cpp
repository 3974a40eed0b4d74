// Sampling and tracing settings: the language (keys, numbers, trimming),
// the defaults and their log lines, which text applies, and what a CPU
// profiling start does to the settings and the wall-time filters.
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "agent/db/tests/DBTestSupport.h"
#include "startup/Filter.h"
#include "startup/Options.h"
#include "startup/SamplingSettings.h"

namespace kpxtest {
namespace {

XStringImpl<char> x(const std::string& text) { return XStringImpl<char>(text.data(), static_cast<int>(text.size())); }

std::vector<std::string> patterns(const XVectorSafe<XStringImpl<char> >& list) {
  std::vector<std::string> result;
  for (int i = 0; i < list.length; i++) result.push_back(str(list[i]));
  return result;
}

class SamplingSettingsTest : public DBTest {
 protected:
  std::string home;
  std::string oldHome;
  bool hadHome = false;

  void SetUp() override {
    DBTest::SetUp();
    char pattern[] = "/tmp/kpxsamplingtestXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home = pattern;
    const char* old = getenv("TESSARO_HOME");
    hadHome = old != nullptr;
    if (hadHome) oldHome = old;
    setenv("TESSARO_HOME", home.c_str(), 1);
  }

  void TearDown() override {
    if (hadHome) {
      setenv("TESSARO_HOME", oldHome.c_str(), 1);
    } else {
      unsetenv("TESSARO_HOME");
    }
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    ourOptions.samplingSettingsPath = XStringImpl<char>();
    for (int i = 0; i < Filter::ourWallTimeFilters.length; i++) Filter::release(Filter::ourWallTimeFilters[i]);
    Filter::ourWallTimeFilters.clear();
    Filter::ourAlwaysWallTime = false;
    DBTest::TearDown();
  }
};

TEST_F(SamplingSettingsTest, DefaultsAndTheirLogLines) {
  SamplingSettings sampling;
  std::string log = logAppendedBy([&] { sampling.setFromText(getSamplingSettingsText(nullptr)); });
  EXPECT_EQ(sampling.samplingPeriodMs, 20);
  EXPECT_EQ(sampling.cpuThresholdMs, 10);
  EXPECT_EQ(sampling.wallTimePatterns.length, 7);
  EXPECT_EQ(str(sampling.wallTimePatterns[6]), "java.lang.Thread : sleep(*)");
  EXPECT_NE(log.find("SamplingSettings: sampling_period_ms = 20 (default)\n"), std::string::npos) << log;

  TracingSettings tracing;
  log = logAppendedBy([&] { tracing.setFromText(getTracingSettingsText(nullptr)); });
  EXPECT_TRUE(tracing.adaptive);
  EXPECT_EQ(tracing.adaptiveMinMethodInvocationCount, 20000);
  EXPECT_EQ(tracing.adaptiveMaxAverageMethodTimeNs, 1000);
  EXPECT_DOUBLE_EQ(tracing.adaptiveMinMethodTimePercent, 0.1);
  EXPECT_EQ(patterns(tracing.wallTimePatterns), std::vector<std::string>{"*"});
  EXPECT_NE(log.find("TracingSettings: a=1 min_cnt=20000 max_avg=1000 min_%=0.100 (default)\n"), std::string::npos)
      << log;

  XStringImpl<char> empty;
  log = logAppendedBy([&] { sampling.setFromText(getSamplingSettingsText(&empty)); });
  EXPECT_EQ(sampling.samplingPeriodMs, 20);
  EXPECT_EQ(sampling.wallTimePatterns.length, 0) << "an explicit empty text has no patterns";
  EXPECT_NE(log.find("sampling_period_ms = 20 (default)"), std::string::npos);

  std::string longer = std::string(SamplingSettings::DEFAULT_TEXT) + "\n";
  log = logAppendedBy([&] { sampling.setFromText(x(longer)); });
  EXPECT_NE(log.find("SamplingSettings: sampling_period_ms = 20\n" + longer), std::string::npos)
      << "one more line feed is logged in full";
}

TEST_F(SamplingSettingsTest, SamplingNumbers) {
  struct Case {
    const char* text;
    int period;
    int threshold;
  };
  const Case cases[] = {
      {"sampling_period_ms=50", 50, 10},
      {"sampling_period_ms=0", 20, 10},
      {"sampling_period_ms=-5", 20, 10},
      {"sampling_period_ms= 20x\nsampling_period_ms=7", 7, 10},
      {"sampling_period_ms=20ms", 20, 10},
      {"sampling_period_ms=", 20, 10},
      {"sampling_period_ms=-", 20, 10},
      {"sampling_period_ms=99999999999", 2147483647, 10},
      {"sampling_period_ms=99999999999999999999999999", 2147483647, 10},
      {"sampling_period_ms=30\nsampling_period_ms=40\nsampling_period_ms=0", 40, 10},
      {"  \tcpu_threshold_ms=3  \r\n", 20, 3},
      {"Cpu_threshold_ms=3\ncpu_threshold_ms =4\n# cpu_threshold_ms=5", 20, 10},
  };
  for (const Case& c : cases) {
    SamplingSettings settings;
    settings.setFromText(XStringImpl<char>(c.text));
    EXPECT_EQ(settings.samplingPeriodMs, c.period) << c.text;
    EXPECT_EQ(settings.cpuThresholdMs, c.threshold) << c.text;
    EXPECT_EQ(settings.wallTimePatterns.length, 0) << c.text;
  }
  SamplingSettings settings;
  std::string log = logAppendedBy([&] { settings.setFromText(XStringImpl<char>("sampling_period_ms=50")); });
  EXPECT_NE(log.find("SamplingSettings: sampling_period_ms = 50\nsampling_period_ms=50"), std::string::npos);
}

TEST_F(SamplingSettingsTest, TracingValues) {
  struct Case {
    const char* text;
    bool adaptive;
    int count;
    int average;
    double percent;
  };
  const Case cases[] = {
      {"adaptive=false", false, 20000, 1000, 0.1},
      {"adaptive=FALSE", true, 20000, 1000, 0.1},
      {"adaptive=no", true, 20000, 1000, 0.1},
      {"adaptive_min_method_invocation_count=-3", true, -3, 1000, 0.1},
      {"adaptive_min_method_invocation_count=abc", true, 0, 1000, 0.1},
      {"adaptive_max_average_method_time_ns=99999999999", true, 20000, 2147483647, 0.1},
      {"adaptive_max_average_method_time_ns=-99999999999", true, 20000, -2147483647 - 1, 0.1},
      {"adaptive_min_method_time_percent=2.5%", true, 20000, 1000, 2.5},
      {"adaptive_min_method_time_percent=abc", true, 20000, 1000, 0.0},
  };
  for (const Case& c : cases) {
    TracingSettings settings;
    settings.setFromText(XStringImpl<char>(c.text));
    EXPECT_EQ(settings.adaptive, c.adaptive) << c.text;
    EXPECT_EQ(settings.adaptiveMinMethodInvocationCount, c.count) << c.text;
    EXPECT_EQ(settings.adaptiveMaxAverageMethodTimeNs, c.average) << c.text;
    EXPECT_DOUBLE_EQ(settings.adaptiveMinMethodTimePercent, c.percent) << c.text;
  }
  TracingSettings settings;
  std::string log =
      logAppendedBy([&] { settings.setFromText(XStringImpl<char>("adaptive_min_method_time_percent=abc")); });
  EXPECT_NE(log.find(" min_%=0.000\nadaptive_min_method_time_percent=abc"), std::string::npos) << log;
}

TEST_F(SamplingSettingsTest, TextSources) {
  std::filesystem::create_directories(home + "/.kpx");
  std::ofstream(home + "/.kpx/sampling.txt") << "sampling_period_ms=33\n";
  EXPECT_EQ(str(getSamplingSettingsText(nullptr)), "sampling_period_ms=33\n");
  std::ofstream(home + "/own.txt") << "sampling_period_ms=44\n";
  ourOptions.samplingSettingsPath = XStringImpl<char>((home + "/own.txt").c_str());
  EXPECT_EQ(str(getSamplingSettingsText(nullptr)), "sampling_period_ms=44\n");
  XStringImpl<char> given("walltime=a.B");
  EXPECT_EQ(str(getSamplingSettingsText(&given)), "walltime=a.B");
  ourOptions.samplingSettingsPath = XStringImpl<char>((home + "/missing.txt").c_str());
  EXPECT_EQ(str(getSamplingSettingsText(nullptr)), SamplingSettings::DEFAULT_TEXT);
}

TEST_F(SamplingSettingsTest, CpuProfilingStartsApplyTheirModesSettings) {
  MethodRecord* own = ourMethodTable->getRecord(ownLineNumberMethod, false);
  XStringImpl<char> text("walltime=own:*(*)\nsampling_period_ms=30");
  EXPECT_EQ(str(readCpuProfilingSettingsAndReloadFilters(0x4, &text)), str(text));
  EXPECT_EQ(ourSamplingSettings.samplingPeriodMs, 30);
  EXPECT_EQ(Filter::ourWallTimeFilters.length, 1);
  EXPECT_EQ(own->flags & 0x104, 0x4);

  XStringImpl<char> tracing("walltime=*");
  EXPECT_EQ(str(readCpuProfilingSettingsAndReloadFilters(0xc, &tracing)), "walltime=*");
  EXPECT_TRUE(Filter::ourAlwaysWallTime);
  EXPECT_EQ(own->flags & 0x104, 0x104);

  EXPECT_EQ(str(readCpuProfilingSettingsAndReloadFilters(0x1004, &text)), "");
  EXPECT_EQ(Filter::ourWallTimeFilters.length, 0);
  EXPECT_FALSE(Filter::ourAlwaysWallTime);
  EXPECT_EQ(own->flags & 0x104, 0) << "call counting removes every wall-time filter";

  EXPECT_EQ(str(readCpuProfilingSettingsAndReloadFilters(0x20004, &text)), str(text));
  EXPECT_EQ(Filter::ourWallTimeFilters.length, 0) << "the CPU-time signal sampler runs without wall-time filters";
}

}  // namespace
}  // namespace kpxtest
