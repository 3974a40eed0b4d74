// The probe model without class files: descriptors, top-probe records and
// activity, and the creation result with its error texts and log lines.
#include <gtest/gtest.h>

#include "ProbeTestSupport.h"
#include "agent/foundation/tests/LogCapture.h"
#include "startup/AgentFlags.h"
#include "startup/Options.h"

using namespace kpxtest;

namespace {

ProbeDescriptor* makeDescriptor(const std::string& className,
                                const XVectorSafe<XStringImpl<char> >* exceptions = nullptr) {
  XStringImpl<char> none;
  return new ProbeDescriptor(xs(className), none, none, none, nullptr, nullptr, nullptr, false, false, false, none,
                             none, exceptions, Probes::findOrCreateTopProbe(xs(className)), false);
}

using DescriptorTest = ProbeRegistryTest;

TEST_F(DescriptorTest, ClassNameToSignature) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"java.lang.Object", "Ljava/lang/Object;"},
      {"a.B$C*", "La/B$C*;"},
      {"a/b.C", "La/b/C;"},
  };
  for (const auto& [name, signature] : cases) EXPECT_EQ(str(className2signature(name)), signature) << name;
}

TEST_F(DescriptorTest, ConstructionListsItselfAndKeepsEachExceptionOnce) {
  XVectorSafe<XStringImpl<char> > exceptions;
  for (const char* name : {"a/E", "b/F", "a/E", "a/E2"}) exceptions.push(name);
  ProbeDescriptor* descriptor = makeDescriptor("a/Probe", &exceptions);
  EXPECT_EQ(strings(descriptor->callbackExceptions), (std::vector<std::string>{"a/E", "b/F", "a/E2"}));
  EXPECT_EQ(descriptor->status, PROBE_STATUS_ADDED);
  TopProbe* top = descriptor->topProbe;
  EXPECT_EQ(str(top->name), "a.Probe");
  ASSERT_EQ(top->descriptors.length, 1);
  EXPECT_EQ(top->descriptors[0], descriptor);
  delete descriptor;
  EXPECT_EQ(top->descriptors.length, 0);
}

TEST_F(DescriptorTest, CpuTracingSupportByInternalNamePrefix) {
  const std::pair<const char*, bool> cases[] = {
      {"com/tessaro/probes/builtin/CpuTracingSupport", true},
      {"com/tessaro/probes/builtin/CpuTracingSupport$Inner", true},
      {"com/tessaro/probes/builtin/CpuTracingSupportX", true},
      {"com.tessaro.probes.builtin.CpuTracingSupport", false},
      {"com/tessaro/probes/builtin/CpuTracing", false},
  };
  for (const auto& [name, expected] : cases) {
    ProbeDescriptor* descriptor = makeDescriptor(name);
    EXPECT_EQ(descriptor->cpuTracingSupport, expected) << name;
    delete descriptor;
  }
}

TEST_F(DescriptorTest, DestructionRemovesExactlyOneListEntry) {
  ProbeDescriptor* descriptor = makeDescriptor("a/Probe");
  ProbeDescriptor* other = makeDescriptor("a/Probe$Nested");
  TopProbe* top = descriptor->topProbe;
  ASSERT_EQ(other->topProbe, top);
  top->descriptors.push(descriptor);
  delete descriptor;
  ASSERT_EQ(top->descriptors.length, 2);
  EXPECT_EQ(top->descriptors[0], other);
  EXPECT_EQ(top->descriptors[1], descriptor);  // the duplicate entry, never dereferenced
  top->descriptors.pop();
  delete other;
  EXPECT_EQ(top->descriptors.length, 0);
}

TEST_F(DescriptorTest, AddMethodPatternGrowsAllSevenLists) {
  ProbeDescriptor* descriptor = makeDescriptor("a/Probe");
  descriptor->addMethodPattern("a.*", "run", "()", "*", "a.Marked", "", false);
  descriptor->addMethodPattern("", "", "", "", "", "x.y.Z$I", true);
  const XVectorSafe<XStringImpl<char> >* lists[] = {
      &descriptor->classPatterns, &descriptor->methodPatterns, &descriptor->parameterPatterns,
      &descriptor->returnTypePatterns, &descriptor->classAnnotationPatterns, &descriptor->methodAnnotationPatterns};
  for (const auto* list : lists) EXPECT_EQ(list->length, 2);
  ASSERT_EQ(descriptor->excludePatterns.length, 2);
  EXPECT_FALSE(descriptor->excludePatterns[0]);
  EXPECT_TRUE(descriptor->excludePatterns[1]);
  EXPECT_EQ(strings(descriptor->classAnnotationPatterns), (std::vector<std::string>{"La/Marked;", ""}));
  EXPECT_EQ(strings(descriptor->methodAnnotationPatterns), (std::vector<std::string>{"", "Lx/y/Z$I;"}));
  EXPECT_EQ(strings(descriptor->classPatterns), (std::vector<std::string>{"a.*", ""}));
  delete descriptor;
}

// ---------------------------------------------------------------- top probes

using TopProbeTest = ProbeRegistryTest;

TEST_F(TopProbeTest, NestedNamesShareTheOutermostRecord) {
  TopProbe* nested = Probes::findOrCreateTopProbe("a/B$Inner$X");
  EXPECT_EQ(str(nested->name), "a.B");
  EXPECT_EQ(Probes::findOrCreateTopProbe("a.B"), nested);
  EXPECT_EQ(Probes::findOrCreateTopProbe("a/B"), nested);
  EXPECT_NE(Probes::findOrCreateTopProbe("a.BC"), nested);
  EXPECT_EQ(Probes::ourTopProbes.length, 2);
}

TEST_F(TopProbeTest, ModeComesFromTheOptionsOrIsOn) {
  Options::setProbeActivityMode("p.Off", PROBE_ACTIVITY_MODE_OFF);
  Options::setProbeActivityMode("p.Auto", PROBE_ACTIVITY_MODE_AUTO);
  EXPECT_EQ(Probes::findOrCreateTopProbe("p.Off")->activityMode, PROBE_ACTIVITY_MODE_OFF);
  EXPECT_EQ(Probes::findOrCreateTopProbe("p/Auto$Inner")->activityMode, PROBE_ACTIVITY_MODE_AUTO);
  EXPECT_EQ(Probes::findOrCreateTopProbe("p.Unknown")->activityMode, PROBE_ACTIVITY_MODE_ON);
}

TEST_F(TopProbeTest, ListingSkipsRecordsWithoutDescriptorsOrTables) {
  Options::setProbeActivityMode("p.Tables", PROBE_ACTIVITY_MODE_AUTO);
  ProbeDescriptor* descriptor = makeDescriptor("p/WithDescriptor");
  Probes::findOrCreateTopProbe("p.Empty");
  Probes::findOrCreateTopProbe("p.Tables")->eventTableIndexes.push(40);
  Probes::findOrCreateTopProbe("p.TablesOn")->eventTableIndexes.push(41);
  XVectorSafe<XStringImpl<char> > out;
  out.push("stale");
  Probes::getTopProbeClasses(&out, PROBE_ACTIVITY_MODE_ON);
  EXPECT_EQ(strings(out), (std::vector<std::string>{"p.WithDescriptor", "p.TablesOn"}));
  Probes::getTopProbeClasses(&out, PROBE_ACTIVITY_MODE_AUTO);
  EXPECT_EQ(strings(out), (std::vector<std::string>{"p.Tables"}));
  Probes::getTopProbeClasses(&out, PROBE_ACTIVITY_MODE_OFF);
  EXPECT_TRUE(strings(out).empty());
  delete descriptor;
}

TEST_F(TopProbeTest, AutoProbesActiveWhileSamplingOrTracing) {
  const std::pair<long, bool> cases[] = {
      {INITIAL_STATUS, false},         // CPU profiling stopped
      {INITIAL_STATUS | 0x4, true},    // sampling
      {INITIAL_STATUS | 0xc, true},    // tracing
      {INITIAL_STATUS | 0x1004, false},  // call counting
      {0x1000, false},
  };
  for (const auto& [status, expected] : cases) {
    ourStatus = status;
    EXPECT_EQ(isModeAutoProbesActive(), expected) << std::hex << status;
  }
}

// ---------------------------------------------------------------- creation result

TEST(ProbeCreationResultTest, ErrorTexts) {
  ProbeCreationResult result;
  result.addError("t");
  result.addError("p.A", "t");
  result.addError("p.A", "onEnter", "t");
  result.addError("p.A", "onEnter", 0, "t");
  result.addError("p.A", "onEnter", -2, "t");
  result.addError("p.A", "onExit", 9, "t");
  EXPECT_EQ(strings(result.errors), (std::vector<std::string>{
                                        "Error: t",
                                        "Error: probe class p.A: t",
                                        "Error: probe class p.A, method onEnter: t",
                                        "Error: probe class p.A, method onEnter, parameter #1: t",
                                        "Error: probe class p.A, method onEnter, parameter #-1: t",
                                        "Error: probe class p.A, method onExit, parameter #10: t",
                                    }));
  EXPECT_FALSE(result.isOK());
}

TEST(ProbeCreationResultTest, JoinedTexts) {
  ProbeCreationResult result;
  EXPECT_TRUE(result.isOK());
  EXPECT_EQ(str(result.getAllErrors()), "");
  EXPECT_EQ(str(result.getScannedClasses()), "");
  result.addError("a");
  result.addError("b");
  EXPECT_EQ(str(result.getAllErrors()), "Error: a\nError: b");
  result.scannedClasses.push("p.A");
  EXPECT_EQ(str(result.getScannedClasses()), "p.A");
  result.scannedClasses.push("p.B");
  result.scannedClasses.push("p.C");
  EXPECT_EQ(str(result.getScannedClasses()), "p.A, p.B, p.C");
  std::string report = failureReport([] { joinArray(nullptr); });
  EXPECT_NE(report.find("error at ProbeCreationResult:27: assertion failed: value is NULL"), std::string::npos)
      << report;
}

TEST(ProbeCreationResultTest, ClassNamesForLogShortenTheBuiltInPackage) {
  const std::pair<const char*, const char*> cases[] = {
      {"com/tessaro/probes/builtin/Servlets", ".Servlets"},
      {"com/acme/Foo", "com/acme/Foo"},
      {"com.tessaro.probes.builtin.Servlets", "com.tessaro.probes.builtin.Servlets"},
      {"com/tessaro/probes/builtin/A$com/tessaro/probes/builtin/B", ".A$.B"},
      {"com/tessaro/probes/builtin/", "."},
      {"", ""},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(str(ProbeCreationResult::getProbeClassSignatureForLog(name)), expected) << name;
  }
}

using RegistrationLogTest = ProbeRegistryTest;

TEST_F(RegistrationLogTest, OneLinePerTopProbeInFirstAppearanceOrder) {
  ProbeCreationResult result;
  for (const char* name : {"com/tessaro/probes/builtin/Servlets$Servlet_service_Probe", "com/acme/MyProbe",
                           "com/tessaro/probes/builtin/Servlets"}) {
    result.descriptors.push(makeDescriptor(name));
  }
  std::string log = loggedText([&] { result.logRegisteredProbeClasses(); });
  EXPECT_EQ(log, "Successfully registered probes: 2\n  Registered: .Servlets\n  Registered: com.acme.MyProbe\n");
}

TEST_F(RegistrationLogTest, EmptyResultGivesTheHeaderOnly) {
  ProbeCreationResult result;
  EXPECT_EQ(loggedText([&] { result.logRegisteredProbeClasses(); }), "Successfully registered probes: 0\n");
}

// The "bci" category is asked once per process: each case runs in a child.
TEST_F(RegistrationLogTest, BciDebugAddsClassLinesWhenOnAtTheFirstCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto logFor = [](bool bciAtFirstCall) {
    ourOptions.debugOptions.clear();
    if (bciAtFirstCall) ourOptions.debugOptions.push("bci");
    ProbeDescriptor* earlier = makeDescriptor("com/tessaro/probes/builtin/Servlets$Earlier");
    ProbeCreationResult result;
    result.descriptors.push(makeDescriptor("com/tessaro/probes/builtin/Servlets"));
    result.descriptors.push(makeDescriptor("a/b/User$Inner"));
    std::string first = loggedText([&] { result.logRegisteredProbeClasses(); });
    ourOptions.debugOptions.push("bci");
    std::string second = loggedText([&] { result.logRegisteredProbeClasses(); });
    delete earlier;
    removeTestDirectories();
    return first + "--\n" + second;
  };
  const std::string withBci =
      "Successfully registered probes: 2\n  Registered: .Servlets\n    class: .Servlets$Earlier\n"
      "    class: .Servlets\n  Registered: a.b.User\n    class: a.b.User$Inner\n";
  const std::string withoutBci = "Successfully registered probes: 2\n  Registered: .Servlets\n  Registered: a.b.User\n";
  EXPECT_EXIT(exit(logFor(true) == withBci + "--\n" + withBci ? 0 : 1), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(exit(logFor(false) == withoutBci + "--\n" + withoutBci ? 0 : 1), testing::ExitedWithCode(0), "");
}

TEST(ProbeCreationResultTest, MissingInnerClassesAreWarnedOncePerListing) {
  ProbeCreationResult result;
  EXPECT_EQ(loggedText([&] { result.logMissingInnerClassesWarning(); }), "");
  for (const char* name : {"p.A", "p.A$Found"}) result.scannedClasses.push(name);
  for (const char* name : {"p.A$Found", "p.A$Gone", "p.A$Gone", "p.A$Found2"}) result.innerClassNames.push(name);
  EXPECT_EQ(loggedText([&] { result.logMissingInnerClassesWarning(); }),
            "warning: missing inner class: p.A$Gone\nwarning: missing inner class: p.A$Gone\n"
            "warning: missing inner class: p.A$Found2\n");
  EXPECT_TRUE(result.isOK());
}

using ResultOwnershipTest = ProbeRegistryTest;

TEST_F(ResultOwnershipTest, DestructionDeletesOnlyDescriptorsNotHandedOver) {
  TopProbe* top = Probes::findOrCreateTopProbe("p.Kept");
  {
    ProbeCreationResult failed;
    failed.descriptors.push(makeDescriptor("p/Kept$One"));
    failed.descriptors.push(makeDescriptor("p/Kept$Two"));
    failed.addError("some fault");
    Probes::addProbes(&failed);
    EXPECT_EQ(Probes::ourProbeDescriptors.length, 0);
    EXPECT_EQ(top->descriptors.length, 2);
  }
  EXPECT_EQ(top->descriptors.length, 0);
  {
    ProbeCreationResult registered;
    registered.descriptors.push(makeDescriptor("p/Kept"));
    Probes::addProbes(&registered);
    ASSERT_TRUE(registered.isOK());
    // A failure after the hand-over, as a failed class definition records it.
    registered.addError("p.Kept", "DefineClass exception: java.lang.LinkageError: duplicate");
  }
  ASSERT_EQ(Probes::ourProbeDescriptors.length, 1);
  EXPECT_EQ(str(Probes::ourProbeDescriptors[0]->className), "p/Kept");
  EXPECT_EQ(top->descriptors.length, 1);
}

}  // namespace
