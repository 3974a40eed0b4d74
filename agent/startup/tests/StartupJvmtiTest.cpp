// The load sequence, JVM identification, capability rules, callback
// installation, environment disposal, property dump and JVMTI error texts,
// run against a fake JVM made of tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/foundation/tests/LogCapture.h"
#include "agent/startup/tests/FakeJvmti.h"
#include "agent/startup/tests/OptionsTestSupport.h"
#include "startup/AgentEntry.h"
#include "startup/AgentGlobals.h"
#include "startup/JvmIdentification.h"
#include "startup/JvmtiUtils.h"
#include "startup/JvmtiWiring.h"
#include "startup/VmLifecycle.h"

namespace kpxtest {
namespace {

using testing::HasSubstr;
using testing::Not;

bool containsInOrder(const std::string& text, const std::vector<std::string>& parts, std::string* missing) {
  size_t from = 0;
  for (const std::string& part : parts) {
    size_t at = text.find(part, from);
    if (at == std::string::npos) {
      *missing = part;
      return false;
    }
    from = at + part.size();
  }
  return true;
}

class StartupJvmtiTest : public AgentGlobalsTest {
 protected:
  void SetUp() override {
    AgentGlobalsTest::SetUp();
    clearJvmGlobals();
    rebuildOptions();
  }
  void TearDown() override {
    clearJvmGlobals();
    rebuildOptions();
    AgentGlobalsTest::TearDown();
  }
  static void clearJvmGlobals() {
    ourVM = nullptr;
    ourJVMTI = nullptr;
    ourJVMTI_ClassesLoadedBeforeAttach = nullptr;
    ourJVMTI_SnapshotTemp_Classes = nullptr;
    ourJVMTI_ClassInstanceStats = nullptr;
    ourJVMTI_MonitorProfiling = nullptr;
    ourJVMTI_Exceptions_class2classNameStrID = nullptr;
    ourJVMTI_ClassUnload_class2classNameStrID = nullptr;
    ourJVMTI_PersistentObjectIDs = nullptr;
    ourJVMTI_AllocatorMethod = nullptr;
    ourIsJava9orNewer = false;
    ourIsJava12orNewer = false;
  }
  static void rebuildOptions() {
    XVectorSafe<XStringImpl<char> > commandLine;
    commandLine.push("java");
    commandLine.push("Main");
    ourOptions.~Options();
    new (&ourOptions) Options(commandLine);
  }
};

TEST(JvmIdentificationTest, RulesOfTheVendorAndVersionTexts) {
  struct Case {
    const char* vendor;
    const char* version;
    jint jvmti;
    const char* classVersion;
    bool openJ9, ibm, java9, unsupported;
  };
  const Case cases[] = {
      {"Oracle Corporation", "25.301-b09", 0x30010200, "", false, false, false, false},
      {"Oracle Corporation", "R28.2.0", 0x30010200, "", false, false, true, true},
      {"BEA Systems", "R27", 0x30010100, "", false, false, true, true},
      {"Sun Microsystems", "20.45-b01", 0x30010200, "", false, false, false, true},
      {"Sun Microsystems", "19.1-b02", 0x30010200, "", false, false, false, true},
      {"Sun Microsystems", "21.0-b17", 0x30010200, "", false, false, false, false},
      {"Example", "-1.0-x", 0x30010200, "", false, false, false, true},
      {"Example", "00.1-b", 0x30010200, "", false, false, false, false},
      {"Example", "20.1-b", 0x30090000, "", false, false, true, false},
      {"IBM Corporation", "2.4", 0x30010200, "", false, true, false, true},
      {"IBM Corporation", "2.6", 0x30010200, "50.0", false, true, false, true},
      {"IBM Corporation", "2.6", 0x30010200, "51.0", false, true, false, false},
      {"Eclipse OpenJ9", "openj9-0.15.1", 0x30090000, "55.0", true, true, true, false},
      {"Example", "11.0.2+9", 0x300B0000, "", false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.vendor) + " / " + c.version);
    JvmIdentity id = identifyJvm(c.vendor, c.version, c.jvmti, c.classVersion);
    EXPECT_EQ(id.isOpenJ9, c.openJ9);
    EXPECT_EQ(id.isIbm, c.ibm);
    EXPECT_EQ(id.isJava9orNewer, c.java9);
    EXPECT_EQ(id.unsupported, c.unsupported);
  }
}

TEST(JvmIdentificationTest, JavaMajorVersion) {
  struct Case {
    const char* version;
    const char* spec;
    int major;
  };
  const Case cases[] = {{"13-ea+33", "13", 13},
                        {"11.0.2+9", "11", 11},
                        {"17.0.15+6-Debian-1deb12u1", "17", 17},
                        {"14.0.1+7", "14", 14},
                        {"openj9-0.15.1", "11", 11},
                        {"25.0-b70", "1.8", 25},
                        {"x", "1.8", 0},
                        {"", "", 0},
                        {"-3", "9", 9}};
  for (const Case& c : cases) {
    EXPECT_EQ(javaMajorVersion(c.version, c.spec), c.major) << c.version << " / " << c.spec;
  }
}

TEST_F(StartupJvmtiTest, LoadRefusesJvmsByVersionWithItsCode) {
  struct Case {
    const char* name;
    jint jvmti;
    const char* vendor;
    const char* version;
    const char* options;
    int code;
    const char* logged;
    jvmtiError versionError = JVMTI_ERROR_NONE;
  };
  const Case cases[] = {
      {"old JVMTI", 0x30010154, "Example", "13.0.1", "", 2, "Cannot start: Java 7 or newer is required."},
      {"BEA", 0x30010200, "BEA Systems", "R27", "", 4, "Cannot start: Java 7 or newer is required."},
      {"Oracle R2", 0x30010200, "Oracle Corporation", "R28.1", "", 4, "Cannot start: Java 7 or newer is required."},
      {"future Java", 0x30090000, "Example", "14.0.1+7", "", 16,
       "Cannot start: Java version 14.0.1+7 is not supported. Please check whether a newer version"},
      {"bad option", 0x30090000, "Example", "13.0.1+9", "nonsense", 3, "Cannot start: invalid option: nonsense"},
      {"failure inside the load", 0x30090000, "Example", "13.0.1+9", "_agent_cp=/runtime", 24,
       "Cannot start: the agent failed to load; see the agent log for details", JVMTI_ERROR_WRONG_PHASE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearJvmGlobals();
    rebuildOptions();
    FakeJvm jvm;
    jvm.jvmtiVersion = c.jvmti;
    jvm.properties["java.vm.vendor"] = c.vendor;
    jvm.properties["java.vm.version"] = c.version;
    jvm.versionError = c.versionError;
    int code = -1;
    std::string log = logAppendedBy([&] { code = agentLoadImpl(jvm.vm(), c.options); });
    EXPECT_EQ(code, c.code);
    EXPECT_THAT(log, HasSubstr(c.logged));
  }
}

TEST_F(StartupJvmtiTest, AttachWithoutJniEnvironmentReturns9AfterTheWholeLoad) {
  FakeJvm jvm;
  ourCapabilities |= 0x400;
  int code = -1;
  std::string log = logAppendedBy([&] { code = agentLoadImpl(jvm.vm(), "_agent_cp=/runtime/classes"); });
  EXPECT_EQ(code, 9);
  EXPECT_TRUE(ourIsJava9orNewer);
  EXPECT_TRUE(ourIsJava12orNewer);
  EXPECT_EQ(jvm.bootClassPath, std::vector<std::string>{"/runtime/classes"});
  std::string missing;
  EXPECT_TRUE(containsInOrder(
      log,
      {"jvmtiVersion: 30110000\n", "phase: 1\n", "vendor: Example Corporation\n", "version: 13.0.1+9\n",
       "specVersion: 13\n", "info: mixed mode\n", "heap_sampling: capability is available\n",
       "asynchronous sampling: available\n",
       "JVMTI 30110000; 13.0.1+9; Example Corporation; mixed mode; [Java 9 or newer]\n", "on_attach: 1\n"},
      &missing))
      << missing << "\n"
      << log;
  // Threads made from the load on draw their first sampling point at the
  // interval of exact recording.
  EXPECT_EQ(jvm.samplingIntervals, std::vector<jint>{0});
  // Main environment plus eight extra ones, before anything was disposed.
  ASSERT_EQ(jvm.envs.size(), 9u);
  FakeEnv* main = jvm.env(0);
  EXPECT_TRUE(main->added.can_get_thread_cpu_time);
  EXPECT_TRUE(main->callbacks.ThreadStart != nullptr);
  std::vector<jvmtiEvent> enabled;
  for (auto& n : main->notifications) enabled.push_back(n.second);
  EXPECT_EQ(enabled,
            (std::vector<jvmtiEvent>{JVMTI_EVENT_VM_DEATH, JVMTI_EVENT_CLASS_FILE_LOAD_HOOK, JVMTI_EVENT_CLASS_LOAD,
                                     JVMTI_EVENT_CLASS_PREPARE, JVMTI_EVENT_COMPILED_METHOD_LOAD,
                                     JVMTI_EVENT_COMPILED_METHOD_UNLOAD, JVMTI_EVENT_DYNAMIC_CODE_GENERATED,
                                     JVMTI_EVENT_EXCEPTION, JVMTI_EVENT_EXCEPTION_CATCH, JVMTI_EVENT_OBJECT_FREE,
                                     JVMTI_EVENT_THREAD_END, JVMTI_EVENT_THREAD_START}));
  for (int i : {5, 6}) {
    EXPECT_TRUE(jvm.env(i)->added.can_generate_object_free_events) << i;
    ASSERT_EQ(jvm.env(i)->notifications.size(), 1u);
    EXPECT_EQ(jvm.env(i)->notifications[0].second, JVMTI_EVENT_OBJECT_FREE);
  }
  for (int i : {1, 2, 3, 4, 7, 8}) {
    EXPECT_TRUE(jvm.env(i)->added.can_tag_objects) << i;
    EXPECT_FALSE(jvm.env(i)->added.can_generate_object_free_events) << i;
  }

  // Already loaded: nothing more happens.
  std::string again = logAppendedBy([&] { code = agentLoadImpl(jvm.vm(), ""); });
  EXPECT_EQ(code, 0);
  EXPECT_THAT(again, HasSubstr("Agent already loaded"));
}

TEST_F(StartupJvmtiTest, DisposalFollowsTheFixedOrderAndClearsTheGlobals) {
  FakeJvm jvm;
  jvmtiEnv** globals[] = {&ourJVMTI_ThreadGroupNames,
                          &ourJVMTI_AllocatorMethod,
                          &ourJVMTI_PersistentObjectIDs,
                          &ourJVMTI_ClassUnload_class2classNameStrID,
                          &ourJVMTI_Exceptions_class2classNameStrID,
                          &ourJVMTI_MonitorProfiling,
                          &ourJVMTI_ClassInstanceStats,
                          &ourJVMTI_SnapshotTemp_Classes,
                          &ourJVMTI};
  // Made in reverse, so that the numbers show the order: 8 is ourJVMTI.
  for (jvmtiEnv** global : globals) *global = jvm.newEnv();
  disposeAllEnvironments();
  EXPECT_EQ(jvm.disposeOrder, (std::vector<int>{8, 7, 6, 5, 4, 3, 2, 1, 0}));
  for (jvmtiEnv** global : globals) EXPECT_EQ(*global, nullptr);
  EXPECT_EQ(ourJVMTI_ClassesLoadedBeforeAttach, nullptr);
}

TEST_F(StartupJvmtiTest, CapabilityRules) {
  struct Case {
    const char* name;
    void (*potential)(jvmtiCapabilities*);
    const char* options;
    bool ibm;
    long extraCapabilities;
    long expectedBits;
    std::vector<const char*> lines;
    void (*check)(const jvmtiCapabilities&);
  };
  const Case cases[] = {
      {"everything offered",
       [](jvmtiCapabilities*) {},
       "",
       false,
       0,
       0,
       {},
       [](const jvmtiCapabilities& r) {
         EXPECT_TRUE(r.can_generate_exception_events);
         EXPECT_TRUE(r.can_suspend);
         EXPECT_TRUE(r.can_get_line_numbers);
         EXPECT_FALSE(r.can_generate_early_class_hook_events);
         EXPECT_TRUE(r.can_get_thread_cpu_time);
         EXPECT_FALSE(r.can_generate_compiled_method_load_events);
       }},
      {"no exception events",
       [](jvmtiCapabilities* p) { p->can_generate_exception_events = 0; },
       "",
       false,
       0,
       0x4000,
       {"can_generate_exception_events: optional capability is not available"},
       [](const jvmtiCapabilities& r) { EXPECT_FALSE(r.can_generate_exception_events); }},
      {"IBM without exceptions option",
       [](jvmtiCapabilities*) {},
       "",
       true,
       0,
       0x14000,
       {"can_generate_exception_events: disabled by default on IBM - specify startup option \"exceptions=on\" or "
        "\"exceptions=off\" to override",
        "can_access_local_variables: disabled by default on IBM - specify startup option \"_with_local_vars\" to "
        "override"},
       [](const jvmtiCapabilities& r) {
         EXPECT_FALSE(r.can_generate_exception_events);
         EXPECT_FALSE(r.can_access_local_variables);
       }},
      {"IBM with exceptions=on",
       [](jvmtiCapabilities*) {},
       "exceptions=on,_with_local_vars",
       true,
       0,
       0,
       {},
       [](const jvmtiCapabilities& r) {
         EXPECT_TRUE(r.can_generate_exception_events);
         EXPECT_TRUE(r.can_access_local_variables);
       }},
      {"exceptions=disable",
       [](jvmtiCapabilities*) {},
       "exceptions=disable",
       false,
       0,
       0x24000,
       {"can_generate_exception_events: explicitly disabled with a startup option"},
       [](const jvmtiCapabilities& r) { EXPECT_FALSE(r.can_generate_exception_events); }},
      {"debugger",
       [](jvmtiCapabilities*) {},
       "withdebugger",
       false,
       0,
       0x8000,
       {"can_suspend: optional capability is not available; is_debugger=1"},
       [](const jvmtiCapabilities& r) { EXPECT_FALSE(r.can_suspend); }},
      {"no suspend",
       [](jvmtiCapabilities* p) { p->can_suspend = 0; },
       "",
       false,
       0,
       0x8000,
       {"can_suspend: optional capability is not available; is_debugger=0"},
       nullptr},
      {"required missing",
       [](jvmtiCapabilities* p) {
         p->can_tag_objects = 0;
         p->can_retransform_classes = 0;
       },
       "",
       false,
       0,
       0,
       {"error: can_tag_objects: required capability is not available",
        "error: can_retransform_classes: required capability is not available"},
       [](const jvmtiCapabilities& r) {
         EXPECT_TRUE(r.can_tag_objects);
         EXPECT_TRUE(r.can_retransform_classes);
       }},
      {"attach, async and heap sampling",
       [](jvmtiCapabilities* p) { p->can_get_thread_cpu_time = 0; },
       "",
       false,
       0x400 | 0x80000 | 0x40000,
       0,
       {"heap_sampling: will be used instead of BCI",
        "error: can_get_thread_cpu_time: required capability is not available"},
       [](const jvmtiCapabilities& r) {
         EXPECT_TRUE(r.can_get_thread_cpu_time);
         EXPECT_TRUE(r.can_generate_compiled_method_load_events);
         EXPECT_TRUE(r.can_generate_sampled_object_alloc_events);
       }},
      {"bci debug",
       [](jvmtiCapabilities* p) { p->can_generate_early_class_hook_events = 0; },
       "debug=bci",
       false,
       0,
       0,
       {"can_generate_early_class_hook_events: optional capability is not available"},
       nullptr},
      {"optional ones missing",
       [](jvmtiCapabilities* p) {
         p->can_generate_all_class_hook_events = 0;
         p->can_access_local_variables = 0;
         p->can_get_line_numbers = 0;
         p->can_get_source_file_name = 0;
       },
       "",
       false,
       0,
       0,
       {"can_generate_all_class_hook_events: optional capability is not available",
        "can_access_local_variables: optional capability is not available",
        "can_get_line_numbers: optional capability is not available",
        "can_get_source_file_name: optional capability is not available"},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    rebuildOptions();
    ASSERT_TRUE(ourOptions.applyOptions(c.options));
    ourIsIbm = c.ibm;
    ourCapabilities = (ourCapabilities & ~0xC0000L) | c.extraCapabilities;
    long before = ourCapabilities;
    FakeJvm jvm;
    c.potential(&jvm.potential);
    jvmtiCapabilities requested;
    std::string log = logAppendedBy([&] { chooseCapabilities(jvm.newEnv(), jvm.potential, &requested); });
    EXPECT_EQ(ourCapabilities & ~before, c.expectedBits);
    std::string missing;
    EXPECT_TRUE(containsInOrder(log, std::vector<std::string>(c.lines.begin(), c.lines.end()), &missing))
        << missing << "\n"
        << log;
    if (c.lines.empty()) {
      EXPECT_THAT(log, Not(HasSubstr("not available")));
    }
    if (c.check != nullptr) c.check(requested);
  }
}

TEST_F(StartupJvmtiTest, NoExceptionEventsWithTracingSwitchesOnTheTracingSupportProbe) {
  FakeJvm jvm;
  jvm.potential.can_generate_exception_events = 0;
  jvmtiCapabilities requested;
  ourCapabilities |= 0x40;
  logAppendedBy([&] { chooseCapabilities(jvm.newEnv(), jvm.potential, &requested); });
  EXPECT_THAT(probeList(), testing::Contains(".CpuTracingSupport:1"));
  ourCapabilities |= 0x4000;
  jvmtiEventCallbacks callbacks;
  fillMainCallbacks(&callbacks);
  EXPECT_EQ(callbacks.Exception, nullptr);
  EXPECT_EQ(callbacks.ExceptionCatch, nullptr);
  EXPECT_EQ(callbacks.SampledObjectAlloc, nullptr);
  EXPECT_NE(callbacks.VMObjectAlloc, nullptr);
}

TEST_F(StartupJvmtiTest, CallbacksFallBackToTheShorterStructureUnlessHeapSamplingIsUsed) {
  const jint full = 37 * sizeof(void*);
  const jint shorter = 35 * sizeof(void*);
  FakeJvm jvm;
  jvm.largestCallbackSize = shorter;
  jvmtiEnv* env = jvm.newEnv();
  jvmtiEventCallbacks callbacks;
  fillMainCallbacks(&callbacks);
  setEventCallbacks(env, &callbacks);
  EXPECT_EQ(jvm.env(0)->callbackSizes, (std::vector<jint>{full, shorter}));

  ourCapabilities |= 0x40000;
  jvmtiEnv* other = jvm.newEnv();
  ourJVMTI = other;
  std::string report = failureReport([&] { setEventCallbacks(other, &callbacks); });
  EXPECT_THAT(report, HasSubstr("ERROR: JVMTI error 103:JVMTI_ERROR_INTERNAL at JvmtiWiring:"));
  EXPECT_EQ(jvm.env(1)->callbackSizes, (std::vector<jint>{full}));
}

TEST_F(StartupJvmtiTest, ErrorNamesAndTheFatalCheck) {
  FakeJvm jvm;
  ourJVMTI = jvm.newEnv();
  EXPECT_EQ(str(getJvmtiErrorName(ourJVMTI, JVMTI_ERROR_WRONG_PHASE)), "112:JVMTI_ERROR_WRONG_PHASE");
  EXPECT_EQ(str(getJvmtiErrorName(ourJVMTI, JVMTI_ERROR_NONE)), "0:JVMTI_ERROR_NONE");
  EXPECT_EQ(str(getJvmtiErrorName(ourJVMTI, static_cast<jvmtiError>(-5))), "-5:JVMTI_ERROR_INTERNAL");
  jvm.errorNamesKnown = false;
  EXPECT_EQ(str(getJvmtiErrorName(ourJVMTI, JVMTI_ERROR_WRONG_PHASE)), "112:<null>");
  jvm.errorNamesKnown = true;

  EXPECT_EQ(logAppendedBy([] { check_JVMTI_error_impl(JVMTI_ERROR_NONE, "Somewhere", 7); }), "");
  EXPECT_AGENT_FAILURE(check_JVMTI_error_impl(JVMTI_ERROR_WRONG_PHASE, "Somewhere", 7),
                       "ERROR: JVMTI error 112:JVMTI_ERROR_WRONG_PHASE at Somewhere:7");
  EXPECT_EQ(str(getSystemProperty("no.such.property")), "");
  EXPECT_EQ(str(getSystemProperty("java.vm.info")), "mixed mode");
}

TEST_F(StartupJvmtiTest, PropertyDumpIsFramedBy39And34DashesAndSorted) {
  FakeJvm jvm;
  jvm.properties = {{"b.second", "2"}, {"a.first", "1"}, {"c.third", "3"}};
  ourJVMTI = jvm.newEnv();
  std::string log = logAppendedBy([] { dumpSystemProperties(); });
  const std::string d39(39, '-');
  const std::string d34(34, '-');
  std::string missing;
  EXPECT_TRUE(containsInOrder(log,
                              {": " + d39 + "\n", ": Dumping all system properties via JVMTI\n", ": " + d39 + "\n",
                               ":   a.first=1\n", ":   b.second=2\n", ":   c.third=3\n", ": " + d34 + "\n"},
                              &missing))
      << missing << "\n"
      << log;
  EXPECT_THAT(log, Not(HasSubstr(d39 + "-")));
}

TEST(VmLifecycleTest, ExitSnapshotFlags) {
  struct Case {
    bool snapshot, memory;
    long status;
    long flags;
  };
  const Case cases[] = {
      {true, true, 0, 1},      {true, false, 0x2, 1},       {true, false, 0x4002, 0}, {true, false, 0, 0},
      {false, true, 0, 1},     {false, false, 0x4, 0},      {false, false, 0x2, 1},   {false, false, 0x4002, 0},
      {false, false, 0x80, 0}, {false, false, 0x10600, -1}, {false, false, 0, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exitSnapshotFlags(c.snapshot, c.memory, c.status), c.flags)
        << c.snapshot << c.memory << " status=" << std::hex << c.status;
  }
}

}  // namespace
}  // namespace kpxtest
