// The option language: every item with a good and a bad value, the exact
// error texts, the final checks, outdated items, encoded values, help, and
// the defaults taken from the JVM's command line.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <random>
#include <set>

#include "agent/foundation/tests/LogCapture.h"
#include "startup/tests/OptionsTestSupport.h"

namespace {

using kpxtest::str;
using kpxtest::strings;
using kpxtest::xs;

const long ALL_CAPABILITIES = 0xc0140;
const long ATTACH = 0x400;

struct ParseResult {
  std::unique_ptr<Options> options;
  std::string error;
  bool help;
  long capabilities;
};

ParseResult parse(const std::string& line, long capabilities = ALL_CAPABILITIES, bool apply = false) {
  ParseResult result{kpxtest::plainOptions(), "", true, capabilities};
  result.error = str(result.options->parseOptions(xs(line), &result.capabilities, &result.help, apply));
  return result;
}

using Check = std::function<void(const Options&)>;

struct ItemCase {
  const char* line;
  const char* error;  // "" when the line is accepted
  Check check;        // may be empty
};

void runItemCases(const std::vector<ItemCase>& cases, long capabilities) {
  for (const ItemCase& c : cases) {
    SCOPED_TRACE(c.line);
    ParseResult result = parse(c.line, capabilities);
    EXPECT_EQ(result.error, c.error);
    EXPECT_FALSE(result.help);
    if (c.check) c.check(*result.options);
  }
}

class OptionParse : public kpxtest::AgentGlobalsTest {};

TEST_F(OptionParse, ProfilingModesAndSwitches) {
  runItemCases(
      {
          {"tracing", "", [](const Options& o) { EXPECT_TRUE(o.tracing); }},
          {"call_counting", "", [](const Options& o) { EXPECT_TRUE(o.callCounting); }},
          {"sampling", "",
           [](const Options& o) {
             EXPECT_TRUE(o.sampling);
             EXPECT_EQ(o.cpuSamplingMode, 0);
           }},
          {"async_sampling_cpu", "",
           [](const Options& o) {
             EXPECT_TRUE(o.sampling);
             EXPECT_EQ(o.cpuSamplingMode, 0x20000);
           }},
          {"async_sampling_periodic", "", [](const Options& o) { EXPECT_EQ(o.cpuSamplingMode, 0x40000); }},
          // The later sampling item decides the kind.
          {"async_sampling_cpu,sampling", "", [](const Options& o) { EXPECT_EQ(o.cpuSamplingMode, 0); }},
          {"monitors", "", [](const Options& o) { EXPECT_TRUE(o.monitors); }},
          {"allocsampled", "", [](const Options& o) { EXPECT_EQ(o.allocMode, 0x2002); }},
          {"alloc_object_counting", "", [](const Options& o) { EXPECT_EQ(o.allocMode, 0x4002); }},
          {"alloceach=5", "",
           [](const Options& o) {
             EXPECT_EQ(o.allocEach, 5);
             EXPECT_EQ(o.allocMode, 2);
           }},
          {"alloceach=0", "", [](const Options& o) { EXPECT_EQ(o.allocEach, 0); }},
          {"alloceach=5,allocsampled", "",
           [](const Options& o) {
             EXPECT_EQ(o.allocEach, 5);
             EXPECT_EQ(o.allocMode, 0x2002);
           }},
          {"allocsampled,alloceach=5", "",
           [](const Options& o) {
             EXPECT_EQ(o.allocEach, 5);
             EXPECT_EQ(o.allocMode, 0x2002);
           }},
          {"alloceach=-1", "'alloceach' value is invalid (must be a number >= 0)", nullptr},
          {"alloceach=", "'alloceach' value is invalid (must be a number >= 0)", nullptr},
          {"alloceach=5x", "'alloceach' value is invalid (must be a number >= 0)", nullptr},
          // Past 32 bits the number would wrap into a different one.
          {"alloceach=4294967301", "'alloceach' value is invalid (must be a number >= 0)", nullptr},
          {"alloceach=2147483647", "", [](const Options& o) { EXPECT_EQ(o.allocEach, INT_MAX); }},
          {"alloceach=00000000000007", "", [](const Options& o) { EXPECT_EQ(o.allocEach, 7); }},
          {"allocsizelimit=100", "",
           [](const Options& o) {
             EXPECT_EQ(o.allocSizeLimit, 100);
             EXPECT_EQ(o.allocMode, 2);
           }},
          {"allocsizelimit=-5", "'allocsizelimit' value is invalid (must be a number >= 0)", nullptr},
          {"allocsizelimit=abc", "'allocsizelimit' value is invalid (must be a number >= 0)", nullptr},
          {"disablenatives", "", [](const Options& o) { EXPECT_TRUE(o.disableNatives); }},
          {"disableoomedumper", "", [](const Options& o) { EXPECT_TRUE(o.disableOomeDumper); }},
          {"withdebugger", "", [](const Options& o) { EXPECT_TRUE(o.withDebugger); }},
          {"onexit=memory", "", [](const Options& o) { EXPECT_TRUE(o.onExitMemory); }},
          {"onexit=snapshot", "", [](const Options& o) { EXPECT_TRUE(o.onExitSnapshot); }},
          {"exceptions=disable", "", [](const Options& o) { EXPECT_EQ(o.exceptionsMode, 2); }},
          {"disableexceptiontelemetry", "", [](const Options& o) { EXPECT_EQ(o.exceptionsMode, 2); }},
          {"exceptions=off", "", [](const Options& o) { EXPECT_EQ(o.exceptionsMode, 1); }},
          {"exceptions=on", "", [](const Options& o) { EXPECT_EQ(o.exceptionsMode, 1); }},
          {"disableall", "",
           [](const Options& o) {
             EXPECT_TRUE(o.disableNatives);
             EXPECT_EQ(o.exceptionsMode, 2);
           }},
          // Exact keys take no value and no suffix.
          {"onexit=both", "onexit=both", nullptr},
          {"exceptions=maybe", "exceptions=maybe", nullptr},
          {"deadlocks=onx", "deadlocks=onx", nullptr},
          {"tracing=1", "tracing=1", nullptr},
          {"Tracing", "Tracing", nullptr},
          {" quiet", " quiet", nullptr},
          {"monitors ", "monitors ", nullptr},
          {"help=1", "help=1", nullptr},
      },
      ALL_CAPABILITIES);
}

TEST_F(OptionParse, LimitsTelemetryAndTriggers) {
  runItemCases(
      {
          {"probetablelengthlimit=5", "", [](const Options& o) { EXPECT_EQ(o.probeTableLengthLimit, 5); }},
          {"probetablelengthlimit=0", "'probetablelengthlimit' value is invalid (should be positive)", nullptr},
          {"probetablelengthlimit=x", "'probetablelengthlimit' value is invalid (should be positive)", nullptr},
          {"deadthreadlimit=1", "", [](const Options& o) { EXPECT_EQ(o.deadThreadLimit, 1); }},
          {"deadthreadlimit=0", "'deadthreadlimit' value is invalid (should be positive)", nullptr},
          {"deadthreadlimit=-", "'deadthreadlimit' value is invalid (should be positive)", nullptr},
          {"telemetrylimit=2", "", [](const Options& o) { EXPECT_EQ(o.telemetryLimit, 7200); }},
          {"telemetrylimit=2,telemetryperiod=500", "", [](const Options& o) { EXPECT_EQ(o.telemetryLimit, 14400); }},
          {"telemetrylimit=2,telemetryperiod=0", "", [](const Options& o) { EXPECT_EQ(o.telemetryLimit, 7200); }},
          // All samples are made at start: limits beyond what fits in memory
          // are refused, also those beyond 32 bits.
          {"telemetrylimit=277", "", [](const Options& o) { EXPECT_EQ(o.telemetryLimit, 997200); }},
          {"telemetrylimit=278", "'telemetrylimit' value is invalid: number of hours should be <= 277", nullptr},
          {"telemetrylimit=1000000", "'telemetrylimit' value is invalid: number of hours should be <= 277", nullptr},
          {"telemetrylimit=278,telemetryperiod=2000", "",
           [](const Options& o) { EXPECT_EQ(o.telemetryLimit, 500400); }},
          {"telemetrylimit=1000000,telemetryperiod=1",
           "'telemetrylimit' value is invalid: number of hours should be <= 0", nullptr},
          {"telemetry_point_limit=1000000", "", [](const Options& o) { EXPECT_EQ(o.telemetryLimit, 1000000); }},
          {"telemetry_point_limit=1000001",
           "'telemetry_point_limit' value is invalid: number of points should be <= 1000000", nullptr},
          {"telemetry_point_limit=2147483647,telemetryperiod=500",
           "'telemetry_point_limit' value is invalid: number of points should be <= 500000", nullptr},
          {"telemetry_point_limit=500,telemetrylimit=300",
           "'telemetrylimit' value is invalid: number of hours should be <= 277", nullptr},
          // The default hour at a period of 1 ms is kept to what fits.
          {"telemetryperiod=1", "", [](const Options& o) { EXPECT_EQ(o.telemetryLimit, 1000000); }},
          {"telemetrylimit=0", "'telemetrylimit' value is invalid: number of hours should be >= 1", nullptr},
          {"telemetrylimit=1h", "'telemetrylimit' value is invalid: number of hours should be >= 1", nullptr},
          {"telemetry_point_limit=100", "", [](const Options& o) { EXPECT_EQ(o.telemetryLimit, 100); }},
          {"telemetry_point_limit=100,telemetryperiod=500", "",
           [](const Options& o) { EXPECT_EQ(o.telemetryLimit, 200); }},
          {"telemetry_point_limit=0",
           "'telemetry_point_limit' value is invalid: number of points should be >= 1", nullptr},
          {"telemetryperiod=500", "", [](const Options& o) { EXPECT_EQ(o.telemetryPeriodMs, 500); }},
          {"telemetryperiod=-1", "telemetry period is invalid",
           [](const Options& o) { EXPECT_EQ(o.telemetryPeriodMs, -1); }},
          {"telemetryperiod=", "telemetry period is invalid", nullptr},
          {"periodicmem=60", "",
           [](const Options& o) { EXPECT_EQ(str(o.optionTriggers), "TimerListener delay=60s\n  CaptureMemorySnapshot\n"); }},
          {"periodicmem=0", "'periodicmem' value is invalid (should be positive)", nullptr},
          {"periodicmem=x", "'periodicmem' value is invalid (should be positive)", nullptr},
          {"periodichprof=007", "",
           [](const Options& o) { EXPECT_EQ(str(o.optionTriggers), "TimerListener delay=7s\n  CaptureHprofSnapshot\n"); }},
          {"periodichprof=-3", "'periodichprof' value is invalid (should be positive)", nullptr},
          {"periodicperf=10", "",
           [](const Options& o) {
             EXPECT_EQ(str(o.optionTriggers), "TimerListener delay=10s\n  CapturePerformanceSnapshot\n");
           }},
          {"periodicperf=", "'periodicperf' value is invalid (should be positive)", nullptr},
          {"usedmem=50", "",
           [](const Options& o) {
             EXPECT_EQ(str(o.optionTriggers),
                       "HeapMemoryUsageListener usageThresholdPercent=50 minimumTimeToActivateMs=0 maxTriggerCount=1\n"
                       "  CaptureMemorySnapshot\n");
           }},
          {"usedmem=90", "", nullptr},
          {"usedmem=49", "'usedmem' value is invalid: usage percent should be an integer in the range 50..90", nullptr},
          {"usedmem=91", "'usedmem' value is invalid: usage percent should be an integer in the range 50..90", nullptr},
          {"usedmemhprof=70", "",
           [](const Options& o) {
             EXPECT_EQ(str(o.optionTriggers),
                       "HeapMemoryUsageListener usageThresholdPercent=70 minimumTimeToActivateMs=0 maxTriggerCount=1\n"
                       "  CaptureHprofSnapshot\n");
           }},
          {"usedmemhprof=7O", "'usedmemhprof' value is invalid: usage percent should be an integer in the range 50..90",
           nullptr},
          // Triggers of several items add up in line order.
          {"periodicperf=1,usedmem=60,periodicmem=2", "",
           [](const Options& o) {
             EXPECT_EQ(str(o.optionTriggers),
                       "TimerListener delay=1s\n  CapturePerformanceSnapshot\n"
                       "HeapMemoryUsageListener usageThresholdPercent=60 minimumTimeToActivateMs=0 maxTriggerCount=1\n"
                       "  CaptureMemorySnapshot\n"
                       "TimerListener delay=2s\n  CaptureMemorySnapshot\n");
           }},
      },
      ALL_CAPABILITIES);
}

TEST_F(OptionParse, NetworkItems) {
  struct PortCase {
    const char* value;
    bool valid;
    int from;
    int to;
  } ports[] = {
      {"10001-10010", true, 10001, 10010}, {"8080", true, 8080, 8080},       {"1", true, 1, 1},
      {"65535", true, 65535, 65535},       {"1--2", true, 1, 2},             {"10010-10001", false, 10010, 10001},
      {"0", false, 0, 0},                  {"65536", false, 65536, 65536},   {"8080-", false, 0, 0},
      {"-8080", false, -8080, -8080},      {"", false, 0, 0},                {"1-2-3", false, 0, 0},
      {"80a", false, 0, 0},                {"0-80", false, 0, 80},           {"99999999999-2", false, 0, 2},
  };
  for (const PortCase& p : ports) {
    SCOPED_TRACE(p.value);
    ParseResult result = parse(std::string("port=") + p.value);
    EXPECT_EQ(result.error, p.valid ? "" : "'port' value is invalid");
    EXPECT_EQ(result.options->portFrom, p.from);
    EXPECT_EQ(result.options->portTo, p.to);
  }

  const char* const portSpec =
      "'listen' option no longer allows port specification; please use the dedicated option 'port' to set the port";
  const char* const badHost = "'listen' is invalid: value is not a valid IP address or host name";
  struct ListenCase {
    const char* value;
    const char* error;
  } listens[] = {
      {"0.0.0.0", ""},        {"my-host", ""},        {"Host.Example.org", ""},
      {"host:8080", portSpec}, {"::1", portSpec},      {"", "'listen' is invalid: empty value"},
      {"my_host", badHost},   {"a b", badHost},       {"_host", ""},  // the first character is not examined
      {"h\xc3\xa9", badHost},
  };
  for (const ListenCase& l : listens) {
    SCOPED_TRACE(l.value);
    ParseResult result = parse(std::string("listen=") + l.value);
    EXPECT_EQ(result.error, l.error);
    EXPECT_EQ(str(result.options->listen), l.value);  // stored before the checks
  }

  runItemCases(
      {
          {"skip_advanced_port_check", "", [](const Options& o) { EXPECT_TRUE(o.skipAdvancedPortCheck); }},
          {"ideport=8849", "", [](const Options& o) { EXPECT_EQ(o.idePort, 8849); }},
          {"ideport=x", "", [](const Options& o) { EXPECT_EQ(o.idePort, 0); }},
          {"ideport=", "", [](const Options& o) { EXPECT_EQ(o.idePort, 0); }},
      },
      ALL_CAPABILITIES);
}

TEST_F(OptionParse, NamesDirectoriesAndTheRest) {
  runItemCases(
      {
          {"quiet,united_log,log_sys_time", "", nullptr},
          // Log items are only accepted here; their values are read elsewhere.
          {"sessionname=Other,log_file_size_limit=abc,logdir=/nowhere", "",
           [](const Options& o) { EXPECT_EQ(str(o.sessionName), "Main"); }},
          {"snapshot_name_format={sessionname}", "",
           [](const Options& o) { EXPECT_EQ(str(o.snapshotNameFormat), "{sessionname}"); }},
          {"snapshot_name_format=", "",
           [](const Options& o) { EXPECT_EQ(str(o.snapshotNameFormat), "{sessionname}-{date}"); }},
          {"debug=bci,debug=tracing", "",
           [](const Options& o) {
             EXPECT_EQ(strings(o.debugOptions), (std::vector<std::string>{"bci", "tracing"}));
             EXPECT_FALSE(o.debugAll);
           }},
          {"debug=", "", [](const Options& o) { EXPECT_EQ(strings(o.debugOptions), std::vector<std::string>{""}); }},
          {"debug=all", "", [](const Options& o) { EXPECT_TRUE(o.debugAll); }},
          {"debug=allx", "", [](const Options& o) { EXPECT_FALSE(o.debugAll); }},
          {"_anything,_x=1,_", "",
           [](const Options& o) {
             EXPECT_EQ(strings(o.internalOptions), (std::vector<std::string>{"_anything", "_x=1", "_"}));
           }},
          {"delay=-1", "", [](const Options& o) { EXPECT_EQ(o.delay, -1); }},
          {"delay=5", "", [](const Options& o) { EXPECT_EQ(o.delay, 5); }},
          {"delay=abc", "'delay' is invalid", [](const Options& o) { EXPECT_EQ(o.delay, 0); }},
          {"delay=12x", "'delay' is invalid", [](const Options& o) { EXPECT_EQ(o.delay, 12); }},
          {"delay=-2", "'delay' is invalid", [](const Options& o) { EXPECT_EQ(o.delay, -2); }},
          {"dir=/d,tmpdir=/t,sampling_settings_path=/s,tracing_settings_path=/r,triggers=/g,profiler_dir=/p", "",
           [](const Options& o) {
             EXPECT_EQ(str(o.dir), "/d");
             EXPECT_EQ(str(o.tmpDir), "/t");
             EXPECT_EQ(str(o.samplingSettingsPath), "/s");
             EXPECT_EQ(str(o.tracingSettingsPath), "/r");
             EXPECT_EQ(str(o.triggersPath), "/g");
             EXPECT_EQ(str(o.profilerDir), "/p");
           }},
          // A single value: the later item wins.
          {"dir=a,dir=b", "", [](const Options& o) { EXPECT_EQ(str(o.dir), "b"); }},
          {"dir=", "", [](const Options& o) { EXPECT_EQ(str(o.dir), ""); }},
          {"probeclasspath=a.jar::/p/classes:,probeclasspath=b.jar", "",
           [](const Options& o) {
             EXPECT_EQ(strings(o.probeClassPath), (std::vector<std::string>{"a.jar", "/p/classes", "b.jar"}));
           }},
          {"probebootclasspath=/x:y.JAR", "",
           [](const Options& o) { EXPECT_EQ(strings(o.probeBootClassPath), (std::vector<std::string>{"/x", "y.JAR"})); }},
      },
      ALL_CAPABILITIES);
}

TEST_F(OptionParse, AttachModeDifferences) {
  runItemCases(
      {
          {"delay=abc", "", [](const Options& o) { EXPECT_EQ(o.delay, 0); }},
          {"delay=5", "", [](const Options& o) { EXPECT_EQ(o.delay, 0); }},
          {"delay=-1", "", [](const Options& o) { EXPECT_EQ(o.delay, -1); }},
          {"probeclasspath=a.jar:B.Jar", "",
           [](const Options& o) { EXPECT_EQ(strings(o.probeClassPath), (std::vector<std::string>{"a.jar", "B.Jar"})); }},
          {"probeclasspath=a.jar:/p/Classes:c.jar", "'probeclasspath' accepts only JAR files in attach mode: /p/Classes",
           [](const Options& o) { EXPECT_EQ(strings(o.probeClassPath), std::vector<std::string>{"a.jar"}); }},
          {"probebootclasspath=x.zip", "in attach mode 'probebootclasspath' accepts only JAR files: x.zip", nullptr},
          {"probebootclasspath=.jar", "", nullptr},
      },
      ALL_CAPABILITIES | ATTACH);
}

TEST_F(OptionParse, FinalChecks) {
  const char* const allocMessage = "'alloc*' options cannot be used in combination with 'disablealloc' or 'disableall'";
  const char* const asyncMessage =
      "'async_sampling_cpu' cannot be used in combination with 'disable_async_sampling' or 'disableall'";
  struct Case {
    const char* line;
    long capabilities;
    const char* error;
    long capabilitiesAfter;
  } cases[] = {
      {"tracing,sampling", 0xc0140, "'tracing' cannot be used in combination with 'sampling'", 0xc0140},
      {"sampling,tracing", 0xc0140, "'tracing' cannot be used in combination with 'sampling'", 0xc0140},
      {"tracing,call_counting", 0xc0140, "'tracing' cannot be used in combination with 'call_counting'", 0xc0140},
      {"sampling,call_counting", 0xc0140, "'sampling' cannot be used in combination with 'call_counting'", 0xc0140},
      {"tracing,sampling,call_counting", 0xc0140, "'tracing' cannot be used in combination with 'sampling'", 0xc0140},
      // Without heap sampling the allocation options need the instrumentation.
      {"disablealloc,alloceach=5", 0x80140, allocMessage, 0x80040},
      {"disablealloc,alloceach=5", 0xc0140, "", 0xc0040},
      {"disableall,allocsampled", 0x140, allocMessage, 0x0},
      {"disableall,allocsampled", 0x40140, "", 0x40000},
      {"disable_heap_sampling,disablealloc,alloc_object_counting", 0xc0140, allocMessage, 0x80040},
      // Heap sampling takes the place of allocation instrumentation, except
      // for exact recording from an attach without a sampling interval of
      // its own: the sites record for threads not yet at their sampling
      // point.
      {"", 0x40140, "", 0x40040},
      {"alloceach=5", 0xc0140, "", 0xc0040},
      {"allocsizelimit=64,_heap_sampling_interval=0", 0xc0140, "", 0xc0040},
      {"alloceach=5", 0xc0540, "", 0xc0540},
      {"alloceach=5,_heap_sampling_interval=524288", 0xc0540, "", 0xc0440},
      {"allocsampled", 0xc0540, "", 0xc0440},
      {"alloceach=1,_heap_sampling_interval=524288", 0xc0140, "", 0xc0040},
      {"alloceach=1,allocsampled", 0xc0140, "", 0xc0040},
      {"alloc_object_counting", 0xc0140, "", 0xc0040},
      {"", 0x140, "", 0x140},
      {"disable_heap_sampling", 0xc0140, "", 0x80140},
      {"disabletracing,tracing", 0xc0140, "'tracing' cannot be used in combination with 'disabletracing' or 'disableall'",
       0xc0000},
      {"disableall,call_counting", 0xc0140,
       "'call_counting' cannot be used in combination with 'disabletracing' or 'disableall'", 0x40000},
      {"disabletracing,sampling", 0xc0140, "", 0xc0000},
      {"disable_async_sampling,async_sampling_cpu", 0xc0140, asyncMessage, 0x40040},
      {"disableall,async_sampling_periodic", 0xc0140, asyncMessage, 0x40000},
      {"async_sampling_cpu", 0x40140, asyncMessage, 0x40040},
      {"disable_async_sampling,sampling", 0xc0140, "", 0x40040},
      // The first failing check decides.
      {"tracing,sampling,disabletracing", 0xc0140, "'tracing' cannot be used in combination with 'sampling'", 0xc0100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ParseResult result = parse(c.line, c.capabilities);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.capabilities, c.capabilitiesAfter) << std::hex << result.capabilities;
  }
}

TEST_F(OptionParse, IbmJavaMessagesOnlyWhenApplying) {
  ourIsIbm = true;
  struct Case {
    const char* line;
    bool apply;
    const char* error;
  } cases[] = {
      {"periodichprof=10", true, "'periodichprof' cannot be used with IBM Java; use 'periodicmem' instead"},
      {"periodichprof=x", true, "'periodichprof' cannot be used with IBM Java; use 'periodicmem' instead"},
      {"periodichprof=10", false, ""},
      {"periodichprof=x", false, "'periodichprof' value is invalid (should be positive)"},
      {"async_sampling_cpu", true, "'async_sampling_cpu' cannot be used: asynchronous sampling is not available on IBM Java"},
      {"async_sampling_cpu", false,
       "'async_sampling_cpu' cannot be used in combination with 'disable_async_sampling' or 'disableall'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse(c.line, 0x40140, c.apply).error, c.error);
  }
}

TEST_F(OptionParse, EmptyLinesHelpAndStopping) {
  for (const char* line : {"", ",", ",,,"}) {
    ParseResult result = parse(line);
    EXPECT_EQ(result.error, "") << line;
    EXPECT_FALSE(result.help);
    EXPECT_EQ(result.options->telemetryLimit, 3600);
    EXPECT_EQ(result.options->allocMode, 0);
  }

  // Items before help take effect; help skips the rest and the final checks.
  ParseResult help = parse("monitors,tracing,sampling,telemetryperiod=500,help,bogus,dir=x");
  EXPECT_EQ(help.error, "");
  EXPECT_TRUE(help.help);
  EXPECT_TRUE(help.options->monitors);
  EXPECT_EQ(help.options->telemetryLimit, 3600);
  EXPECT_EQ(str(help.options->dir), "");

  // The first error stops the parse; earlier items stay applied.
  ParseResult failed = parse("monitors,disabletracing,bogus,withdebugger,port=0");
  EXPECT_EQ(failed.error, "bogus");
  EXPECT_TRUE(failed.options->monitors);
  EXPECT_FALSE(failed.options->withDebugger);
  EXPECT_EQ(failed.capabilities, ALL_CAPABILITIES & ~0x40L);
}

TEST_F(OptionParse, EncodedValues) {
  struct Case {
    const char* item;
    std::string dir;
  } cases[] = {
      {"dir=KPXQUOTED2c", ","},
      {"dir=KPXQUOTED2C41", ",A"},
      {"dir=KPXQUOTED2f746d702f612c62", "/tmp/a,b"},
      {"dir=KPXQUOTED", ""},
      {"dir=KPXQUOTED2", "KPXQUOTED2"},
      {"dir=KPXQUOTEDzz", "KPXQUOTEDzz"},
      {"dir=KPXQUOTED2g", "KPXQUOTED2g"},
      {"dir=kpxquoted2c", "kpxquoted2c"},
      {"dir=xKPXQUOTED2c", "xKPXQUOTED2c"},
      {"dir=KPXQUOTED610062", std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    ParseResult result = parse(c.item);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(str(result.options->dir), c.dir);
  }
  // Numbers decode before they are read; a hidden NUL is no number.
  EXPECT_EQ(parse("alloceach=KPXQUOTED3132").options->allocEach, 12);
  EXPECT_EQ(parse("alloceach=KPXQUOTED310032").error, "'alloceach' value is invalid (must be a number >= 0)");
  // Bare keys are never decoded.
  EXPECT_EQ(parse("KPXQUOTED6d6f6e69746f7273").error, "KPXQUOTED6d6f6e69746f7273");
}

TEST_F(OptionParse, OutdatedItemsWarnWhenApplying) {
  struct Case {
    const char* item;
    const char* warning;
  } cases[] = {
      {"builtinprobes=all",
       "warning: deprecated option \"builtinprobes=all\" ignored; it corresponds to the default behavior"},
      {"filters=a.*", "warning: deprecated option \"filters=a.*\" ignored; configure CPU tracing settings instead"},
      {"samplingperiod=5",
       "warning: deprecated option \"samplingperiod=5\" ignored; configure CPU sampling settings instead"},
      {"samplingdelta=5", "warning: deprecated option \"samplingdelta=5\" ignored; configure CPU sampling settings instead"},
      {"walltimespec=x",
       "warning: deprecated option \"walltimespec=x\" ignored; configure CPU sampling/tracing settings instead"},
      {"noj2ee", "warning: deprecated option \"noj2ee\" ignored; configure CPU sampling/tracing settings instead"},
      {"disablej2ee",
       "warning: deprecated option \"disablej2ee\" ignored; use probe_off=* or probe_disable=* options instead"},
      {"profileruipath=/ui",
       "warning: obsolete option \"profileruipath=/ui\" ignored; profiler UI won't launch; to fix this issue, install "
       "the newest IDE plugin"},
      {"profileruipathX",
       "warning: obsolete option \"profileruipathX\" ignored; profiler UI won't launch; to fix this issue, install the "
       "newest IDE plugin"},
      {"onlylocal", "warning: obsolete option \"onlylocal\" ignored; see description of \"listen\" for alternative"},
      {"builtinprobes=none",
       "warning: deprecated option: \"builtinprobes=none\"; using \"probe_disable=com.tessaro.probes.builtin.*\" "
       "instead"},
      {"probe=classloading",
       "warning: deprecated option: \"probe=classloading\"; using \"probe_on=com.tessaro.probes.builtin.ClassLoading\" "
       "instead"},
      {"probe=demo.P", "warning: deprecated option: \"probe=demo.P\"; using \"probe_on=demo.P\" instead"},
      {"noprobe=Servlets",
       "warning: deprecated option: \"noprobe=Servlets\"; using \"probe_disable=com.tessaro.probes.builtin.Servlets\" "
       "instead"},
      {"noprobe=classloading",
       "warning: deprecated option: \"noprobe=classloading\"; using "
       "\"probe_disable=com.tessaro.probes.builtin.ClassLoading\" instead"},
      {"probe=KPXQUOTED2e53796e63",
       "warning: deprecated option: \"probe=KPXQUOTED2e53796e63\"; using \"probe_on=.Sync\" instead"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    ParseResult result;
    std::string applied = kpxtest::logAppendedBy([&] { result = parse(c.item, ALL_CAPABILITIES, true); });
    EXPECT_EQ(result.error, "");
    EXPECT_NE(applied.find(std::string(c.warning) + "\n"), std::string::npos) << applied;
    std::string validated = kpxtest::logAppendedBy([&] { result = parse(c.item); });
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(validated.find("warning"), std::string::npos) << validated;
  }
  // Near misses are not outdated items but unknown ones.
  for (const char* item : {"builtinprobes=some", "onlylocal=1", "noj2eex", "disablej2ee=1"}) {
    EXPECT_EQ(parse(item).error, item);
  }
}

TEST_F(OptionParse, MessagesOfTheParse) {
  // The noperclassgc warning is the one message of a validating parse.
  std::string validated = kpxtest::logAppendedBy([] { EXPECT_EQ(parse("noperclassgc,delay=5,probeclasspath=a").error, ""); });
  EXPECT_NE(validated.find("warning: deprecated option \"noperclassgc\" ignored; allocation is always per-class now\n"),
            std::string::npos)
      << validated;
  EXPECT_EQ(validated.find("probeSystemClassPath"), std::string::npos);

  std::string applied = kpxtest::logAppendedBy([] {
    EXPECT_EQ(parse("probeclasspath=a:b,probebootclasspath=c", ALL_CAPABILITIES, true).error, "");
    EXPECT_EQ(parse("delay=5", ALL_CAPABILITIES | ATTACH, true).error, "");
  });
  for (const char* line : {"probeSystemClassPath: a\n", "probeSystemClassPath: b\n", "probeBootClassPath: c\n",
                           "warning: ignoring 'delay' in attach mode\n"}) {
    EXPECT_NE(applied.find(line), std::string::npos) << line << applied;
  }
}

TEST_F(OptionParse, StatusBitsOnlyWhenApplying) {
  struct Case {
    const char* line;
    long status;
  } cases[] = {
      {"", 0x10600},
      {"tracing", 0x18600},
      {"deadlocks=off", 0x00600},
      {"deadlocks=off,deadlocks=on", 0x10600},
      {"exceptions=on", 0x10600},
      {"exceptions=off", 0x10200},
      {"exceptions=disable", 0x10200},
      {"disableexceptiontelemetry,exceptions=on", 0x10600},
      {"disablestacktelemetry", 0x10400},
      {"disableall", 0x0},
      {"disableall,deadlocks=on,exceptions=on", 0x10400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ourStatus = INITIAL_STATUS;
    EXPECT_EQ(parse(c.line, ALL_CAPABILITIES, true).error, "");
    EXPECT_EQ(ourStatus, c.status) << std::hex << ourStatus;
    ourStatus = INITIAL_STATUS;
    EXPECT_EQ(parse(c.line).error, "");
    EXPECT_EQ(ourStatus, INITIAL_STATUS);
  }
  // An error keeps what earlier items did.
  ourStatus = INITIAL_STATUS;
  EXPECT_EQ(parse("deadlocks=off,port=x,tracing", ALL_CAPABILITIES, true).error, "'port' value is invalid");
  EXPECT_EQ(ourStatus, 0x600);
}

TEST_F(OptionParse, ApplyingKeepsTheLine) {
  ParseResult applied = parse("monitors,,dir=KPXQUOTED2c", ALL_CAPABILITIES, true);
  EXPECT_EQ(str(applied.options->optionLine), "monitors,,dir=KPXQUOTED2c");
  EXPECT_EQ(str(parse("monitors").options->optionLine), "");
}

TEST_F(OptionParse, ValidateOptionsLeavesTheAgentAlone) {
  ourIsIbm = true;
  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {"", ""},
      {"tracing,sampling", "'tracing' cannot be used in combination with 'sampling'"},
      // The front end's word has heap sampling: disableall keeps allocation options usable.
      {"disableall,alloceach=5", ""},
      {"disableall,tracing", "'tracing' cannot be used in combination with 'disabletracing' or 'disableall'"},
      {"periodichprof=10", ""},
      {"async_sampling_cpu", ""},
      {"probe_disable=*,deadlocks=off,exceptions=on,tracing", ""},
      {"listen=a:1", "'listen' option no longer allows port specification; please use the dedicated option 'port' to set the port"},
      {"delay=x", "'delay' is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(str(Options::validateOptions(c.line)), c.error);
  }
  EXPECT_EQ(ourStatus, INITIAL_STATUS);
  EXPECT_EQ(ourCapabilities, INITIAL_CAPABILITIES);
  EXPECT_EQ(ourProbe2ActivityMode.probeNames.length, 0);
}

TEST_F(OptionParse, DefaultsFromTheCommandLine) {
  std::unique_ptr<Options> plain = kpxtest::optionsFor({"/usr/bin/java", "-Xmx1g", "com.acme.Main"});
  const Options& o = *plain;
  EXPECT_EQ(str(o.defaultSessionName), "Main");
  EXPECT_EQ(str(o.sessionName), "Main");
  EXPECT_EQ(str(o.snapshotNameFormat), "{sessionname}-{date}");
  EXPECT_EQ(str(o.listen), "localhost");
  EXPECT_FALSE(o.disableNatives);
  EXPECT_FALSE(o.withDebugger);
  EXPECT_EQ(o.delay, 0);
  EXPECT_EQ(o.allocEach, 10);
  EXPECT_EQ(o.allocSizeLimit, 4096);
  EXPECT_EQ(o.telemetryLimit, 3600);
  EXPECT_EQ(o.telemetryPeriodMs, 1000);
  EXPECT_EQ(o.probeTableLengthLimit, 100000);
  EXPECT_EQ(o.deadThreadLimit, 50);
  EXPECT_EQ(o.portFrom, -1);
  EXPECT_EQ(o.portTo, -1);
  EXPECT_EQ(o.idePort, -1);
  EXPECT_EQ(o.exceptionsMode, 0);
  EXPECT_EQ(strings(o.commandLineParameters), (std::vector<std::string>{"/usr/bin/java", "-Xmx1g", "com.acme.Main"}));

  EXPECT_TRUE(kpxtest::optionsFor({"java", "-Djava.library.path=/NativeLibs4Java/lib", "Main"})->disableNatives);
  EXPECT_FALSE(kpxtest::optionsFor({"/nativelibs4java/java", "Main"})->disableNatives);
  for (const char* debugger : {"-Xdebug", "-Xrunjdwp:transport=dt_socket", "-agentlib:jdwp=server=y"}) {
    EXPECT_TRUE(kpxtest::optionsFor({"java", debugger, "Main"})->withDebugger) << debugger;
  }
  EXPECT_FALSE(kpxtest::optionsFor({"-Xdebug", "Main"})->withDebugger);
  // A prefix, not a whole argument.
  EXPECT_TRUE(kpxtest::optionsFor({"java", "-XdebugX=no"})->withDebugger);

  EXPECT_EQ(kpxtest::optionsFor({"java", "-Djboss.home=/opt/JBoss", "Main"})->delay, 10000);
  EXPECT_EQ(kpxtest::optionsFor({"/opt/jboss/bin/java", "Main"})->delay, 0);
  ourCapabilities |= ATTACH;
  EXPECT_EQ(kpxtest::optionsFor({"java", "-Djboss.home=/opt/JBoss", "Main"})->delay, 0);

  // Without a given command line the process's own is read.
  Options own;
  ASSERT_GE(own.commandLineParameters.length, 1);
  EXPECT_NE(str(own.commandLineParameters[0]).find("test_agent_startup"), std::string::npos);
}

// Option lines come from outside the process: generated lines made of the
// language's own fragments must give a result, never a failed check, and
// leave the probe list consistent.
TEST_F(OptionParse, GeneratedLinesNeverBreakTheParse) {
  const char* const fragments[] = {
      ",", "=", "-", ":", "*", ".", "{", "}", "_", " ", "\xff", "KPXQUOTED", "2c", "00", "7", "99999999999",
      "port=", "listen=", "probe_on=", "probe_off=", "probe=", "noprobe=", "delay=", "delay=-1", "telemetrylimit=",
      "telemetryperiod=", "alloceach=", "probeclasspath=", "probebootclasspath=", "debug=", "sessionname=", "help",
      "tracing", "sampling", "disableall", "exceptions=on", "usedmem=", "periodichprof=", "builtinprobes=none",
      "probe_disable=", "_max_queue_size=", ".jar", "{default}",
  };
  const int fragmentCount = sizeof(fragments) / sizeof(fragments[0]);
  std::mt19937 random(20191113);
  for (int i = 0; i < 3000; i++) {
    std::string line;
    int length = static_cast<int>(random() % 14);
    for (int j = 0; j < length; j++) line += fragments[random() % fragmentCount];
    SCOPED_TRACE(line);
    bool apply = (i % 2) == 0;
    long capabilities = (i % 3) == 0 ? ALL_CAPABILITIES | ATTACH : ALL_CAPABILITIES;
    ourIsIbm = (i % 5) == 0;
    reset();
    EXPECT_NO_THROW({
      ParseResult result = parse(line, capabilities, apply);
      result.options->getInternalInt("_max_queue_size", 1);
      result.options->getInternalOption("_max_queue_size");
      substituteEnvironmentVars(xs(line));
    });
    ASSERT_EQ(ourProbe2ActivityMode.probeNames.length, ourProbe2ActivityMode.probeModes.length);
    std::set<std::string> names;
    for (int k = 0; k < ourProbe2ActivityMode.probeNames.length; k++) {
      EXPECT_TRUE(names.insert(str(ourProbe2ActivityMode.probeNames[k])).second);
    }
  }
}

}  // namespace
