// Log options read before the log opens, session names with {default} and
// environment variables, the option line framed by the environment,
// applying a line with its usage text, and the queries of the options.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "agent/foundation/tests/LogCapture.h"
#include "foundation/Logger.h"
#include "probes/ProbeCreationResult.h"
#include "probes/ProbeDescriptor.h"
#include "probes/Probes.h"
#include "startup/AgentEntry.h"
#include "startup/FullOptions.h"
#include "startup/ProbeSeam.h"
#include "startup/tests/OptionsTestSupport.h"

namespace {

using kpxtest::str;
using kpxtest::xs;

// Sets or unsets environment variables for one scope.
class ScopedEnvironment {
 public:
  void set(const char* name, const char* value) {
    remember(name);
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second.first) {
        setenv(it->first.c_str(), it->second.second.c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  void remember(const char* name) {
    const char* old = getenv(name);
    saved_.push_back({name, {old != nullptr, old != nullptr ? old : ""}});
  }
  std::vector<std::pair<std::string, std::pair<bool, std::string> > > saved_;
};

// The log's settings as a test found them; put back afterwards so that the
// rest of the tests keep logging into the capture directory.
struct LoggerSettings {
  std::string customLogDirectory = str(Logger::ourCustomLogDirectory);
  std::string sessionName = str(Logger::ourSessionNameFromOptions);
  int sizeLimit = Logger::ourLogFileSizeLimit;
  bool unitedLog = Logger::ourUnitedLog;
  bool withSystemTime = Logger::ourWithSystemTime;
  bool quiet = Logger::ourQuiet;
  bool exitOnException = Logger::ourShouldExitOnException;
  bool debugPS = Logger::ourDebugPS;
  bool fileCreated = Logger::ourLogFileCreated;

  void restore() const {
    Logger::ourCustomLogDirectory = xs(customLogDirectory);
    Logger::ourSessionNameFromOptions = xs(sessionName);
    Logger::ourLogFileSizeLimit = sizeLimit;
    Logger::ourUnitedLog = unitedLog;
    Logger::ourWithSystemTime = withSystemTime;
    Logger::ourQuiet = quiet;
    Logger::ourShouldExitOnException = exitOnException;
    Logger::ourDebugPS = debugPS;
    Logger::ourLogFileCreated = fileCreated;
  }
};

class LogOptions : public testing::Test {
 protected:
  void SetUp() override {
    // Start the capture's log file first: its settings are what is restored.
    Logger::message("-- log options test --");
    saved_ = LoggerSettings();
  }
  void TearDown() override { saved_.restore(); }

  // The state under test starts from the log's defaults.
  static void clearLogSettings() {
    Logger::ourCustomLogDirectory = "";
    Logger::ourSessionNameFromOptions = "";
    Logger::ourLogFileSizeLimit = 1048576;
    Logger::ourUnitedLog = false;
    Logger::ourWithSystemTime = false;
    Logger::ourQuiet = false;
    Logger::ourShouldExitOnException = false;
    Logger::ourDebugPS = false;
    Logger::ourLogFileCreated = true;
  }

  LoggerSettings saved_;
};

TEST_F(LogOptions, LogItems) {
  struct Case {
    const char* line;
    const char* directory;
    int sizeLimit;
    bool unitedLog, withSystemTime, quiet, exitOnException, debugPS;
  } cases[] = {
      {"", "", 1048576, false, false, false, false, false},
      {"logdir=/var/log/a", "/var/log/a", 1048576, false, false, false, false, false},
      {"logdir=/a,logdir=/b", "/b", 1048576, false, false, false, false, false},
      {"logdir=KPXQUOTED2f612c62", "/a,b", 1048576, false, false, false, false, false},
      {"log_file_size_limit=10240", "", 1048576, false, false, false, false, false},
      {"log_file_size_limit=10241", "", 10241, false, false, false, false, false},
      {"log_file_size_limit=1M", "", 1048576, false, false, false, false, false},
      {"log_file_size_limit=", "", 1048576, false, false, false, false, false},
      {"log_file_size_limit=-20000", "", 1048576, false, false, false, false, false},
      {"log_file_size_limit=4294977296", "", 1048576, false, false, false, false, false},
      {"united_log,log_sys_time", "", 1048576, true, true, false, false, false},
      {"quiet,_exit_on_exception,_ps", "", 1048576, false, false, true, true, true},
      // Whole items only.
      {"quiet=1,united_log=yes,_ps=1, log_sys_time", "", 1048576, false, false, false, false, false},
      // Everything else is for the parse; nothing here refuses it.
      {"tracing,bogus,port=x,logdir=/c", "/c", 1048576, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    clearLogSettings();
    kpxtest::plainOptions()->initializeLogger(c.line);
    EXPECT_EQ(str(Logger::ourCustomLogDirectory), c.directory);
    EXPECT_EQ(Logger::ourLogFileSizeLimit, c.sizeLimit);
    EXPECT_EQ(Logger::ourUnitedLog, c.unitedLog);
    EXPECT_EQ(Logger::ourWithSystemTime, c.withSystemTime);
    EXPECT_EQ(Logger::ourQuiet, c.quiet);
    EXPECT_EQ(Logger::ourShouldExitOnException, c.exitOnException);
    EXPECT_EQ(Logger::ourDebugPS, c.debugPS);
    EXPECT_FALSE(Logger::ourLogFileCreated);
    EXPECT_EQ(str(Logger::ourSessionNameFromOptions), "Main");
  }
}

TEST_F(LogOptions, SessionNames) {
  ScopedEnvironment environment;
  environment.set("KPXTEST_SESSION", "svc");
  environment.set("KPXTEST_UNSET", nullptr);
  std::string home = getenv("HOME") != nullptr ? getenv("HOME") : "";
  struct Case {
    const char* line;
    std::string name;
  } cases[] = {
      {"", "Main"},
      {"sessionname=plain", "plain"},
      {"sessionname=my-{default}", "my-Main"},
      {"sessionname={default}{default}", "MainMain"},
      {"sessionname={default", "{default"},
      {"sessionname={HOME}-x", home + "-x"},
      {"sessionname={KPXTEST_SESSION}", "svc"},
      {"sessionname=a-{KPXTEST_SESSION}-{default}", "a-svc-Main"},
      {"sessionname={KPXTEST_UNSET}", "Main"},
      {"sessionname=", "Main"},
      {"sessionname=a{b", "a{b"},
      {"sessionname=a}b{", "a}b{"},
      {"sessionname=x{KPXTEST_SESSION}{", "xsvc{"},
      {"sessionname={}", "Main"},
      // The value is decoded before the placeholders are replaced.
      {"sessionname=KPXQUOTED7b64656661756c747d2c31", "Main,1"},
      {"sessionname=first,sessionname=second", "second"},
      {"sessionname=first,sessionname={KPXTEST_UNSET}", "first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    clearLogSettings();
    std::unique_ptr<Options> options = kpxtest::plainOptions();
    options->initializeLogger(c.line);
    EXPECT_EQ(str(options->sessionName), c.name);
    EXPECT_EQ(str(options->defaultSessionName), "Main");
    EXPECT_EQ(str(Logger::ourSessionNameFromOptions), c.name);
  }
}

TEST(SubstituteEnvironmentVars, Texts) {
  ScopedEnvironment environment;
  environment.set("KPXTEST_A", "alpha");
  environment.set("KPXTEST_EMPTY", "");
  environment.set("KPXTEST_UNSET", nullptr);
  struct Case {
    const char* text;
    const char* result;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"{KPXTEST_A}", "alpha"},
      {"x{KPXTEST_A}y{KPXTEST_A}z", "xalphayalphaz"},
      {"{KPXTEST_UNSET}", ""},
      {"[{KPXTEST_EMPTY}]", "[]"},
      {"{", "{"},
      {"}", "}"},
      {"a{b", "a{b"},
      {"{KPXTEST_A}{rest", "alpha{rest"},
      {"{{KPXTEST_A}}", "}"},  // the name runs from the first "{" to the first "}"
      {"{}", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(str(substituteEnvironmentVars(c.text)), c.result) << c.text;
}

TEST(FullOptions, FramedByTheEnvironment) {
  struct Case {
    const char* prefix;  // null: unset
    const char* suffix;
    const char* options;
    const char* line;
  } cases[] = {
      {nullptr, nullptr, "", ""},
      {nullptr, nullptr, "tracing", "tracing"},
      {nullptr, nullptr, ",x,", "x"},
      {"a", nullptr, "", "a"},
      {nullptr, "b", "", "b"},
      {"a", "b", "", "a,,b"},
      {"a", "b", "x,y", "a,x,y,b"},
      {",,a,", ",b,,", "x", "a,,x,,b"},
      {"", "", ",,", ""},
      {"sessionname={HOME}", nullptr, "port=1", "sessionname={HOME},port=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    ScopedEnvironment environment;
    environment.set("KPX_STARTUP_OPTIONS_PRE", c.prefix);
    environment.set("KPX_STARTUP_OPTIONS_POST", c.suffix);
    EXPECT_EQ(str(getFullOptions(c.options)), c.line);
  }
}

// applyOptions works on the library's own instance: it is rebuilt from a
// known command line and the agent-wide state is reset around each test.
class ApplyOptions : public kpxtest::AgentGlobalsTest {
 protected:
  void SetUp() override {
    kpxtest::AgentGlobalsTest::SetUp();
    rebuildOurOptions();
  }
  void TearDown() override {
    rebuildOurOptions();
    kpxtest::AgentGlobalsTest::TearDown();
  }
  static void rebuildOurOptions() {
    XVectorSafe<XStringImpl<char> > commandLine;
    commandLine.push("java");
    commandLine.push("Main");
    ourOptions.~Options();
    new (&ourOptions) Options(commandLine);
  }
};

const char* const USAGE =
    "\nTessaro Java Profiler 2019.8 JVMTI agent usage: -agentpath:<path to agent library>=[<option>, ...]\n"
    "\nAvailable options are described here:\n"
    "README.md that comes with KPXAgent, section \"Options\"\n";

TEST_F(ApplyOptions, ValidLine) {
  testing::internal::CaptureStdout();
  EXPECT_TRUE(ourOptions.applyOptions("disabletracing,monitors,deadlocks=off"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(ourOptions.monitors);
  EXPECT_EQ(ourCapabilities, 0x100);
  EXPECT_EQ(ourStatus, 0x600);
  EXPECT_EQ(str(ourOptions.optionLine), "disabletracing,monitors,deadlocks=off");
  EXPECT_EQ(ourProbe2ActivityMode.probeNames.length, 29);
}

TEST_F(ApplyOptions, HelpPrintsTheUsageOnly) {
  std::string out;
  std::string log = kpxtest::logAppendedBy([&] {
    testing::internal::CaptureStdout();
    EXPECT_FALSE(ourOptions.applyOptions("monitors,help,bogus"));
    out = testing::internal::GetCapturedStdout();
  });
  EXPECT_EQ(out.rfind(USAGE, 0), 0u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5) << out;
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(log.find("Cannot start"), std::string::npos) << log;
}

TEST_F(ApplyOptions, InvalidLinePrintsTheReasonAndTheUsage) {
  struct Case {
    const char* line;
    const char* message;
  } cases[] = {
      {"bogus", "Cannot start: invalid option: bogus\n"},
      {"tracing,sampling", "Cannot start: invalid option: 'tracing' cannot be used in combination with 'sampling'\n"},
      {"port=0", "Cannot start: invalid option: 'port' value is invalid\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    rebuildOurOptions();
    std::string out;
    std::string log = kpxtest::logAppendedBy([&] {
      testing::internal::CaptureStdout();
      EXPECT_FALSE(ourOptions.applyOptions(c.line));
      out = testing::internal::GetCapturedStdout();
    });
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    // Quiet (as in this test program): the console gets the usage only.
    EXPECT_EQ(out.rfind(USAGE, 0), 0u) << out;
  }

  // Not quiet: the reason comes first on standard output, then the usage.
  bool quiet = Logger::ourQuiet;
  Logger::ourQuiet = false;
  rebuildOurOptions();
  testing::internal::CaptureStdout();
  EXPECT_FALSE(ourOptions.applyOptions("bogus"));
  std::string out = testing::internal::GetCapturedStdout();
  Logger::ourQuiet = quiet;
  size_t reason = out.find("Cannot start: invalid option: bogus\n");
  ASSERT_NE(reason, std::string::npos) << out;
  EXPECT_NE(out.find(USAGE, reason), std::string::npos) << out;
}

// During an attach the program's standard output carries its own data:
// the reason, the usage and the warnings go to standard error and the log.
TEST_F(ApplyOptions, AnAttachWritesNothingOnStandardOutput) {
  struct Case {
    const char* line;
    bool applied;
    const char* message;
    bool usage;
  } cases[] = {
      {"bogus", false, "Cannot start: invalid option: bogus\n", true},
      {"tracing,call_counting", false,
       "Cannot start: invalid option: 'tracing' cannot be used in combination with 'call_counting'\n", true},
      {"help", false, nullptr, true},
      {"samplingperiod=5", true,
       "warning: deprecated option \"samplingperiod=5\" ignored; configure CPU sampling settings instead\n", false},
      {"noperclassgc", true,
       "warning: deprecated option \"noperclassgc\" ignored; allocation is always per-class now\n", false},
  };
  bool quiet = Logger::ourQuiet;
  Logger::ourQuiet = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    reset();
    ourCapabilities |= CAPABILITY_ATTACH_MODE;
    rebuildOurOptions();
    std::string out, err;
    std::string log = kpxtest::logAppendedBy([&] {
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      EXPECT_EQ(ourOptions.applyOptions(c.line), c.applied);
      err = testing::internal::GetCapturedStderr();
      out = testing::internal::GetCapturedStdout();
    });
    EXPECT_EQ(out, "");
    if (c.message != nullptr) {
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
      EXPECT_NE(log.find(c.message), std::string::npos) << log;
    }
    EXPECT_EQ(err.find(USAGE) != std::string::npos, c.usage) << err;
    EXPECT_EQ(log.find(USAGE + 1) != std::string::npos, c.usage) << log;
  }
  Logger::ourQuiet = quiet;
}

// The JVM keeps the library loaded after a failure inside the attach
// steps: what the failed attach applied must not reach the next line.
TEST_F(ApplyOptions, AFailedAttachLeavesNothingForTheNextAttach) {
  struct Case {
    const char* failed;
    const char* next;
    std::function<void()> check;
  } cases[] = {
      {"tracing,exceptions=off,deadlocks=off", "call_counting",
       [] {
         EXPECT_TRUE(ourOptions.callCounting);
         EXPECT_FALSE(ourOptions.tracing);
         EXPECT_EQ(ourStatus, INITIAL_STATUS);
       }},
      {"disableall", "alloceach=1",
       [] {
         EXPECT_EQ(ourOptions.allocMode, 2);
         EXPECT_FALSE(ourOptions.disableNatives);
         EXPECT_EQ(ourOptions.exceptionsMode, 0);
       }},
      {"periodicperf=5,usedmem=60,port=7000,dir=/snaps,tmpdir=/t,probeclasspath=/p/a.jar,debug=bci,_no_http,"
       "probe_on=com.x.Foo,onexit=memory",
       "periodicmem=7",
       [] {
         EXPECT_EQ(str(ourOptions.optionTriggers), "TimerListener delay=7s\n  CaptureMemorySnapshot\n");
         EXPECT_EQ(ourOptions.portFrom, -1);
         EXPECT_EQ(str(ourOptions.dir), "");
         EXPECT_EQ(str(ourOptions.getAgentTempFilePath("x")), "/tmp/x");
         EXPECT_EQ(ourOptions.probeClassPath.length, 0);
         EXPECT_FALSE(ourOptions.isDebug("bci"));
         EXPECT_FALSE(ourOptions.isInternalOption("_no_http"));
         EXPECT_FALSE(ourOptions.onExitMemory);
       }},
  };
  LoggerSettings saved;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failed);
    // The next line as a library just loaded applies it.
    reset();
    rebuildOurOptions();
    ourCapabilities |= CAPABILITY_ATTACH_MODE;
    ASSERT_TRUE(ourOptions.applyOptions(c.next));
    long freshCapabilities = ourCapabilities;
    std::vector<std::string> freshProbes = kpxtest::probeList();
    reset();
    rebuildOurOptions();

    ourCapabilities |= CAPABILITY_ATTACH_MODE;
    ourOptions.initializeLogger("quiet,united_log,log_sys_time,log_file_size_limit=20000,_exit_on_exception,_ps");
    ASSERT_TRUE(ourOptions.applyOptions(c.failed));
    probesAppendClassPathElement("/p/a.jar", false);
    XStringImpl<char> none;
    ProbeCreationResult registered;
    registered.descriptors.push(new ProbeDescriptor("com/x/Foo", none, none, none, nullptr, nullptr, nullptr, false,
                                                    false, false, none, none, nullptr,
                                                    Probes::findOrCreateTopProbe("com.x.Foo"), false));
    registered.descriptors.items[0]->status = PROBE_STATUS_ADDED;
    Probes::addProbes(&registered);
    ASSERT_TRUE(registered.isOK());
    forgetFailedAttach();
    EXPECT_EQ(Probes::ourProbeDescriptors.length, 0);
    EXPECT_EQ(ourCapabilities, INITIAL_CAPABILITIES);
    EXPECT_EQ(ourStatus, INITIAL_STATUS);
    EXPECT_EQ(Probes::ourProbeClassPathElements.length, 0);
    EXPECT_EQ(Probes::ourProbeClassPathHomes.length, 0);
    EXPECT_FALSE(Logger::ourQuiet || Logger::ourUnitedLog || Logger::ourWithSystemTime ||
                 Logger::ourShouldExitOnException || Logger::ourDebugPS);
    EXPECT_EQ(Logger::ourLogFileSizeLimit, 1048576);

    ourCapabilities |= CAPABILITY_ATTACH_MODE;
    EXPECT_TRUE(ourOptions.applyOptions(c.next));
    EXPECT_EQ(ourCapabilities, freshCapabilities);
    EXPECT_EQ(kpxtest::probeList(), freshProbes);
    c.check();
    saved.restore();
  }
}

struct InternalCase {
  const char* line;
  const char* name;
  int defaultValue;
  int result;
};

TEST(OptionQueries, InternalIntegers) {
  InternalCase cases[] = {
      {"_max_queue_size=500,_max_queue_size=600", "_max_queue_size", 10000, 500},
      {"_max_queue_size=5x", "_max_queue_size", 10000, 0},
      {"_max_queue_size=", "_max_queue_size", 10000, 0},
      {"_max_queue_size=-", "_max_queue_size", 10000, 0},
      {"_max_queue_size=-7", "_max_queue_size", 10000, -7},
      {"_max_queue_size=99999999999", "_max_queue_size", 10000, 0},
      {"_max_queue_size=KPXQUOTED3132", "_max_queue_size", 10000, 0},  // not decoded
      {"", "_max_queue_size", 10000, 10000},
      {"_other=1", "_max_queue_size", 10000, 10000},
      {"_max_queue_size", "_max_queue_size", 10000, 10000},
      {"_max_queue_sizeX=5", "_max_queue_size", 10000, 10000},
      {"_page_size=4096,_page_count=8", "_page_count", 0, 8},
      {"_request_buf_size=1048576", "_request_buf_size", 0, 1048576},
      {"_region_limit_mb=64", "_region_limit_mb", 0, 64},
      {"_socket_timeout_ms=x", "_socket_timeout_ms", -1, 0},
      {"_tracing_clt=2147483647", "_tracing_clt", 2048, 2147483647},
  };
  for (const InternalCase& c : cases) {
    SCOPED_TRACE(c.line);
    std::unique_ptr<Options> options = kpxtest::plainOptions();
    long capabilities = 0xc0140;
    bool help = false;
    ASSERT_EQ(str(options->parseOptions(c.line, &capabilities, &help, false)), "");
    EXPECT_EQ(options->getInternalInt(c.name, c.defaultValue), c.result);
  }
}

TEST(OptionQueries, InternalFlagsAndTexts) {
  std::unique_ptr<Options> options = kpxtest::plainOptions();
  long capabilities = 0xc0140;
  bool help = false;
  ASSERT_EQ(str(options->parseOptions("_no_http,_x=1,_agent_cp=/a:/b,_agent_cp=/c,_dump_classes=KPXQUOTED2c,_y=",
                                      &capabilities, &help, false)),
            "");
  EXPECT_TRUE(options->isInternalOption("_no_http"));
  EXPECT_FALSE(options->isInternalOption("_no_htt"));
  EXPECT_FALSE(options->isInternalOption("_no_httpx"));
  EXPECT_FALSE(options->isInternalOption("_x"));  // _x=1 is no flag
  EXPECT_FALSE(options->isInternalOption("_y"));
  EXPECT_EQ(str(options->getInternalOption("_agent_cp")), "/a:/b");
  EXPECT_EQ(str(options->getInternalOption("_dump_classes")), ",");
  EXPECT_EQ(str(options->getInternalOption("_y")), "");
  EXPECT_EQ(str(options->getInternalOption("_no_http")), "");
  EXPECT_EQ(str(options->getInternalOption("_absent")), "");

  std::unique_ptr<Options> empty = kpxtest::plainOptions();
  EXPECT_FALSE(empty->isInternalOption("_no_http"));
  EXPECT_EQ(str(empty->getInternalOption("_agent_cp")), "");
}

TEST(OptionQueries, NullNamesAreProgrammingErrors) {
  std::unique_ptr<Options> options = kpxtest::plainOptions();
  EXPECT_AGENT_FAILURE(options->isInternalOption(nullptr), "error at XString:108: assertion failed");
  EXPECT_AGENT_FAILURE(options->getInternalOption(nullptr), "error at XString:108: assertion failed");
  EXPECT_AGENT_FAILURE(options->getInternalInt(nullptr, 1), "error at XString:108: assertion failed");
  EXPECT_AGENT_FAILURE(options->isDebug(nullptr), "error at XString:108: assertion failed");
}

TEST(OptionQueries, DebugCategories) {
  struct Case {
    const char* line;
    bool bci, tracing, empty;
  } cases[] = {
      {"", false, false, false},
      {"debug=bci", true, false, false},
      {"debug=bci,debug=tracing", true, true, false},
      {"debug=all", true, true, true},
      {"debug=bci,debug=all", true, true, true},
      {"debug=BCI", false, false, false},
      {"debug=bci_times", false, false, false},
      {"debug=", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::unique_ptr<Options> options = kpxtest::plainOptions();
    long capabilities = 0xc0140;
    bool help = false;
    ASSERT_EQ(str(options->parseOptions(c.line, &capabilities, &help, false)), "");
    EXPECT_EQ(options->isDebug("bci"), c.bci);
    EXPECT_EQ(options->isDebug("tracing"), c.tracing);
    EXPECT_EQ(options->isDebug(""), c.empty);
  }
}

TEST(OptionQueries, CommandLine) {
  std::unique_ptr<Options> jvm =
      kpxtest::optionsFor({"/opt/JBOSS/java", "-XX:HeapDumpPath=/dumps", "-Dapp=MyServer", "-XX:HeapDumpPath=/later"});
  EXPECT_TRUE(jvm->containsSubstring("myserver"));
  EXPECT_FALSE(jvm->containsSubstring("MyServer"));  // the text itself is not lowered
  EXPECT_FALSE(jvm->containsSubstring("jboss"));     // the executable is never examined
  EXPECT_TRUE(jvm->containsSubstring(""));
  EXPECT_TRUE(jvm->containsVMArgument("-XX:HeapDump"));
  EXPECT_FALSE(jvm->containsVMArgument("-dapp"));
  EXPECT_FALSE(jvm->containsVMArgument("/opt"));
  EXPECT_EQ(str(jvm->getHeapDumpPath()), "/dumps");

  std::unique_ptr<Options> bare = kpxtest::optionsFor({"java"});
  EXPECT_FALSE(bare->containsSubstring(""));
  EXPECT_FALSE(bare->containsVMArgument(""));
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  EXPECT_EQ(str(bare->getHeapDumpPath()), cwd);
  EXPECT_EQ(str(kpxtest::optionsFor({"java", "-XX:HeapDumpPath="})->getHeapDumpPath()), "");
}

TEST(OptionQueries, AgentTempFilePath) {
  struct Case {
    const char* line;
    const char* path;
  } cases[] = {
      {"", "/tmp/kpxtmp1"},
      {"tmpdir=/var/t", "/var/t/kpxtmp1"},
      {"tmpdir=/var/t/", "/var/t/kpxtmp1"},
      {"tmpdir=", "/tmp/kpxtmp1"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Options> options = kpxtest::plainOptions();
    long capabilities = 0xc0140;
    bool help = false;
    ASSERT_EQ(str(options->parseOptions(c.line, &capabilities, &help, false)), "");
    EXPECT_EQ(str(options->getAgentTempFilePath("kpxtmp1")), c.path) << c.line;
  }
}

}  // namespace
