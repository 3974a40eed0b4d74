// Probe class parsing of javac-compiled classes: each rule a probe class can
// break gives its exact error list (order and repeats included) and log
// lines; valid classes give their descriptor fields.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ProbeTestSupport.h"
#include "agent/foundation/tests/LogCapture.h"

using namespace kpxtest;

namespace {

const std::string C = "Error: probe class cases.Cases$";

struct ParseOutcome {
  std::vector<std::string> errors;
  std::string log;
  ProbeDescriptor* descriptor = nullptr;  // owned by `result`
  std::unique_ptr<ProbeCreationResult> result = std::make_unique<ProbeCreationResult>();
};

ParseOutcome parse(const std::unique_ptr<XVector<unsigned char, 10> >& bytes, PROBE_STATUS status = PROBE_STATUS_ADDED) {
  ParseOutcome outcome;
  outcome.log = loggedText(
      [&] { Probes::createProbeDescriptor(bytes.get(), status, outcome.result.get(), nullptr); });
  outcome.errors = strings(outcome.result->errors);
  EXPECT_LE(outcome.result->descriptors.length, 1);
  if (outcome.result->descriptors.length == 1) outcome.descriptor = outcome.result->descriptors[0];
  return outcome;
}

ParseOutcome parseCase(const std::string& nested) { return parse(mainClass("cases/Cases$" + nested)); }

struct FaultCase {
  const char* nested;
  std::vector<std::string> errors;
  std::string log;
};

using ProbeParsingTest = ProbeRegistryTest;

TEST_F(ProbeParsingTest, EachBrokenRuleGivesItsErrors) {
  const std::string enterReturnWarning =
      "warning: probe class cases.Cases$NotStatic: onEnter() and onReturn() without onUncaughtException(); "
      "consider using onExit()\n";
  const FaultCase cases[] = {
      {"NotPublic", {C + "NotPublic: class must be public"}, ""},
      {"TwoOnReturn", {C + "TwoOnReturn: more than one method onReturn()"}, ""},
      {"TwoOnUncaught", {C + "TwoOnUncaught: more than one method onUncaughtException()"}, ""},
      {"TwoOnExit", {C + "TwoOnExit: more than one method onExit()"}, ""},
      {"Ext",
       {C + "Ext: onUncaughtExceptionExt() callback is not supported: use @DiscardThrownException annotation with "
            "either onExit() or onUncaughtException()"},
       ""},
      {"ReturnAndExit", {C + "ReturnAndExit: onExit() and onReturn() callbacks cannot be used together"}, ""},
      {"EnterExitUncaught",
       {C + "EnterExitUncaught: onExit() and onUncaughtException() callbacks cannot be used together"},
       ""},
      {"ExitUncaughtOnly",
       {C + "ExitUncaughtOnly: onExit() and onUncaughtException() callbacks cannot be used together"},
       ""},
      {"DiscardWithoutSlot",
       {C + "DiscardWithoutSlot: @DiscardThrownException annotation can be used only when onExit() or "
            "onUncaughtException() callback is present"},
       ""},
      {"NoCallbacks", {C + "NoCallbacks: no callbacks found (onEnter(), onExit(), onReturn() or onUncaughtException())"}, ""},
      {"UncaughtInt",
       {C + "UncaughtInt: onUncaughtException() callback must be void unless @DiscardThrownException annotation is "
            "present"},
       ""},
      {"ReturnTypesDiffer", {C + "ReturnTypesDiffer: onUncaughtException() and onReturn() callback return types are different"}, ""},
      {"NotStatic",
       {C + "NotStatic, method onEnter: callback must be public static",
        C + "NotStatic, method onReturn: callback must be public static"},
       enterReturnWarning},
      {"EnterIntUnused",
       {C + "EnterIntUnused: onEnter()'s return value is not used; either use it via @OnEnterResult or make onEnter() void"},
       ""},
      {"ReturnStringMissing",
       {C + "ReturnStringMissing, method onReturn: parameter with @ReturnValue annotation and matching return type is "
            "required but not found"},
       ""},
      {"ThisMismatch",
       {C + "ThisMismatch, method onExit, parameter #1: parameters with @This annotation must have the same types in "
            "all callbacks",
        C + "ThisMismatch, method onExit, parameter #1: parameters with @This annotation must have the same types in "
            "all callbacks"},
       ""},
      {"InstanceOfThis",
       {C + "InstanceOfThis, method onEnter, parameter #1: in probes annotated with @InstanceOf, parameters annotated "
            "with @This must be of type java.lang.Object"},
       ""},
      {"OutOnReturn", {C + "OutOnReturn, method onReturn, parameter #1: @Out must be used only in onEnter()"}, ""},
      {"OutAlone",
       {C + "OutAlone, method onEnter, parameter #1: parameter must be annotated",
        C + "OutAlone, method onEnter, parameter #2: @Out must be used only with @Params"},
       ""},
      {"NameTypes",
       {C + "NameTypes, method onEnter, parameter #1: parameters annotated with @MethodName and @MethodSignature must "
            "be of type java.lang.String",
        C + "NameTypes, method onEnter, parameter #2: parameters annotated with @MethodName and @MethodSignature must "
            "be of type java.lang.String",
        C + "NameTypes, method onEnter, parameter #4: parameter annotated with @ClassRef must be of type "
            "java.lang.Class"},
       ""},
      {"ExitDiscardNoThrown",
       {C + "ExitDiscardNoThrown, method onExit: parameter with @ThrownException annotation is required but not found",
        C + "ExitDiscardNoThrown, method onExit: parameter with @ThrownException annotation is required but not found"},
       ""},
      {"EnterParameters",
       {C + "EnterParameters, method onEnter, parameter #1: invalid @Param annotation: index must be 1 or greater",
        C + "EnterParameters, method onEnter, parameter #2: @Params must be Object[]",
        C + "EnterParameters, method onEnter, parameter #4: parameter with @Params annotation already exists",
        C + "EnterParameters, method onEnter, parameter #5: @This must be a reference type",
        C + "EnterParameters, method onEnter, parameter #6: parameter with @This annotation already exists",
        C + "EnterParameters, method onEnter, parameter #7: @ReturnValue is only allowed in onReturn() and onExit()",
        C + "EnterParameters, method onEnter, parameter #8: @ThrownException is only allowed in onUncaughtException() "
            "and onExit()",
        C + "EnterParameters, method onEnter, parameter #9: @OnEnterResult is not allowed in onEnter()",
        C + "EnterParameters, method onEnter, parameter #10: @MethodTimeMs is not allowed in onEnter()",
        C + "EnterParameters, method onEnter, parameter #11: more than 1 callback annotation",
        C + "EnterParameters, method onEnter, parameter #12: parameter must be annotated"},
       ""},
      {"OnEnterResultWithoutEnter",
       {C + "OnEnterResultWithoutEnter, method onReturn, parameter #1: @OnEnterResult cannot be used unless you "
            "define onEnter()"},
       ""},
      {"ThrownInReturn",
       {C + "ThrownInReturn, method onReturn, parameter #1: @ThrownException is only allowed in "
            "onUncaughtException() and onExit()"},
       ""},
  };
  for (const FaultCase& c : cases) {
    ParseOutcome outcome = parseCase(c.nested);
    EXPECT_EQ(outcome.errors, c.errors) << c.nested;
    EXPECT_EQ(outcome.log, c.log) << c.nested;
    EXPECT_EQ(outcome.descriptor, nullptr) << c.nested;
    EXPECT_EQ(strings(outcome.result->scannedClasses), std::vector<std::string>{std::string("cases.Cases$") + c.nested});
  }
}

TEST_F(ProbeParsingTest, ExitCallbackFaultsAreReportedOncePerSlot) {
  std::vector<std::string> once = {
      C + "ExitParameters, method onExit, parameter #1: parameter annotated with @ThrownException must be "
          "java.lang.Throwable",
      C + "ExitParameters, method onExit, parameter #3: parameter with @ThrownException annotation already exists",
      C + "ExitParameters, method onExit, parameter #4: type of parameter annotated with @OnEnterResult and onEnter() "
          "return type must be the same",
      C + "ExitParameters, method onExit, parameter #6: parameter with @OnEnterResult annotation already exists",
      C + "ExitParameters, method onExit, parameter #7: parameter annotated with @MethodTimeMs must be long",
      C + "ExitParameters, method onExit, parameter #9: parameter with @MethodTimeMs annotation already exists",
  };
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(parseCase("ExitParameters").errors, twice);
}

// Where a pattern spells out the method's parameter or return types, a
// callback parameter that could only ever get 0 or null is refused.
TEST_F(ProbeParsingTest, CallbacksThatCannotTakeWhatTheirPatternSpellsOutAreRefused) {
  const FaultCase cases[] = {
      {"FitWidening", {}, ""},
      {"FitWildcards", {}, ""},
      {"FitExcluded", {}, ""},
      {"FitNarrowing",
       {C + "FitNarrowing, method onEnter, parameter #1: type int cannot take @Param(1) of method pattern "
            "x.Y:foo(long), a long; use that type or java.lang.Object"},
       ""},
      {"FitReturn",
       {C + "FitReturn, method onReturn, parameter #1: type java.lang.Integer cannot take @ReturnValue of method "
            "pattern x.Y:foo() java.lang.String, a java.lang.String; use that type or java.lang.Object"},
       ""},
      {"FitExit", {C + "FitExit, method onExit, parameter #1: @Param(2) names no parameter of method pattern x.Y:foo(int)"}, ""},
      {"FitSecondPattern",
       {C + "FitSecondPattern, method onEnter, parameter #1: type int cannot take @Param(1) of method pattern "
            "x.Y:bar(java.lang.String), a java.lang.String; use that type or java.lang.Object"},
       ""},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.nested);
    ParseOutcome outcome = parseCase(c.nested);
    EXPECT_EQ(outcome.errors, c.errors);
    EXPECT_EQ(outcome.log, c.log);
    // A refused probe's descriptor stays with the result, which is not OK.
    EXPECT_NE(outcome.descriptor, nullptr);
  }
}

TEST_F(ProbeParsingTest, OverloadedOnEnterGivesOneErrorOnly) {
  ParseOutcome outcome = parse(readBytes(fixture("overload/p/A.class")));
  EXPECT_EQ(outcome.errors, std::vector<std::string>{"Error: probe class p.A: more than one method onEnter()"});
  EXPECT_EQ(outcome.log, "");
}

TEST_F(ProbeParsingTest, SimpleProbe) {
  ParseOutcome outcome = parse(mainClass("cases/Cases$EnterOnly"), PROBE_STATUS_APPLIED);
  ASSERT_TRUE(outcome.errors.empty()) << outcome.errors[0];
  ASSERT_NE(outcome.descriptor, nullptr);
  const ProbeDescriptor& d = *outcome.descriptor;
  EXPECT_EQ(str(d.className), "cases/Cases$EnterOnly");
  EXPECT_EQ(d.status, PROBE_STATUS_APPLIED);
  EXPECT_EQ(str(d.topProbe->name), "cases.Cases");
  EXPECT_EQ(strings(d.classPatterns), std::vector<std::string>{"x.Y"});
  EXPECT_EQ(strings(d.methodPatterns), std::vector<std::string>{"foo"});
  EXPECT_EQ(strings(d.parameterPatterns), std::vector<std::string>{"()"});
  EXPECT_EQ(strings(d.returnTypePatterns), std::vector<std::string>{"*"});
  EXPECT_EQ(strings(d.classAnnotationPatterns), std::vector<std::string>{""});
  EXPECT_EQ(strings(d.methodAnnotationPatterns), std::vector<std::string>{""});
  EXPECT_EQ(str(d.onEnterDescriptor), "()V");
  ASSERT_NE(d.onEnterParameters, nullptr);
  EXPECT_EQ(d.onEnterParameters->length, 0);
  EXPECT_EQ(d.onReturnParameters, nullptr);
  EXPECT_EQ(d.onExceptionParameters, nullptr);
  EXPECT_EQ(str(d.onReturnDescriptor), "");
  EXPECT_EQ(str(d.onExceptionDescriptor), "");
  EXPECT_EQ(str(d.callbackReturnType), "");
  EXPECT_EQ(str(d.instanceOfClass), "");
  EXPECT_TRUE(strings(d.instanceOfClasses).empty());
  EXPECT_FALSE(d.hasOnExit || d.discardThrownException || d.onEnterResultUsed || d.methodTimeUsed ||
               d.cpuTracingSupport);
  EXPECT_EQ(strings(outcome.result->scannedClasses), std::vector<std::string>{"cases.Cases$EnterOnly"});
  EXPECT_TRUE(strings(outcome.result->innerClassNames).empty());
  EXPECT_EQ(outcome.log, "");
}

TEST_F(ProbeParsingTest, EveryCallbackFeature) {
  ParseOutcome outcome = parseCase("Full");
  ASSERT_TRUE(outcome.errors.empty()) << outcome.errors[0];
  ASSERT_NE(outcome.descriptor, nullptr);
  const ProbeDescriptor& d = *outcome.descriptor;
  EXPECT_EQ(strings(d.classPatterns), (std::vector<std::string>{"java.io.File", "java.io.File"}));
  EXPECT_EQ(strings(d.methodPatterns), (std::vector<std::string>{"delete", "exists"}));
  ASSERT_EQ(d.excludePatterns.length, 2);
  EXPECT_FALSE(d.excludePatterns[0]);
  EXPECT_TRUE(d.excludePatterns[1]);
  EXPECT_EQ(str(d.instanceOfClass), "java/io/File");
  EXPECT_EQ(strings(d.instanceOfClasses),
            (std::vector<std::string>{"java.io.File", "java.io.Closeable", "java.lang.Runnable"}));
  EXPECT_EQ(str(d.getCallbackReturnType()), "Z");
  EXPECT_EQ(strings(d.callbackExceptions),
            (std::vector<std::string>{"java/io/IOException", "java/lang/InterruptedException"}));
  EXPECT_TRUE(d.hasOnExit);
  EXPECT_TRUE(d.discardThrownException);
  EXPECT_TRUE(d.onEnterResultUsed);
  EXPECT_TRUE(d.methodTimeUsed);
  EXPECT_EQ(str(d.onEnterDescriptor),
            "(Ljava/lang/Object;[Ljava/lang/Object;Ljava/lang/Object;Ljava/lang/String;Ljava/lang/String;"
            "Ljava/lang/String;Ljava/lang/Class;)J");
  EXPECT_EQ(str(d.onReturnDescriptor), "(JZLjava/lang/Throwable;J)Z");
  EXPECT_EQ(str(d.onExceptionDescriptor), "(JZLjava/lang/Throwable;J)Z");
  ASSERT_NE(d.onReturnParameters, nullptr);
  ASSERT_NE(d.onExceptionParameters, nullptr);
  EXPECT_NE(d.onReturnParameters, d.onExceptionParameters);
  EXPECT_EQ(d.onReturnParameters->length, 4);
  EXPECT_EQ(d.onExceptionParameters->length, 4);
  ASSERT_EQ(d.onEnterParameters->length, 7);
  EXPECT_EQ((*d.onEnterParameters)[1].kind, CPK_PARAMS);
  EXPECT_TRUE((*d.onEnterParameters)[1].out);
  EXPECT_EQ((*d.onEnterParameters)[2].index, 1);
  EXPECT_EQ(outcome.log, "");
}

struct ValidCase {
  const char* nested;
  std::string callbackReturnType;
  std::string instanceOfClass;
  std::vector<std::string> instanceOfClasses;
  std::string log;
};

TEST_F(ProbeParsingTest, ValidVariants) {
  const std::string star =
      "warning: possible performance issue: probe class pattern is \"*\", none of @InstanceOf, @This, "
      "@RetransformIfInstanceOf specified: cases.Cases$StarPattern\n";
  const ValidCase cases[] = {
      {"UncaughtIntDiscard", "I", "", {}, ""},
      {"ReturnString", "Ljava/lang/String;", "", {}, ""},
      {"ThisObject", "", "", {}, ""},
      {"ThisString", "", "java/lang/String", {"java.lang.String"}, ""},
      {"EnterReturn", "", "", {},
       "warning: probe class cases.Cases$EnterReturn: onEnter() and onReturn() without onUncaughtException(); "
       "consider using onExit()\n"},
      {"EnterUncaught", "", "", {},
       "warning: probe class cases.Cases$EnterUncaught: onEnter() and onUncaughtException() without onReturn(); "
       "consider using onExit()\n"},
      {"StarPattern", "", "", {}, star},
      {"StarPatternWithThis", "", "java/lang/String", {"java.lang.String"}, ""},
      {"StarPatternRetransform", "", "", {"java.lang.Runnable"}, ""},
  };
  for (const ValidCase& c : cases) {
    ParseOutcome outcome = parseCase(c.nested);
    EXPECT_TRUE(outcome.errors.empty()) << c.nested;
    ASSERT_NE(outcome.descriptor, nullptr) << c.nested;
    EXPECT_EQ(str(outcome.descriptor->callbackReturnType), c.callbackReturnType) << c.nested;
    EXPECT_EQ(str(outcome.descriptor->instanceOfClass), c.instanceOfClass) << c.nested;
    EXPECT_EQ(strings(outcome.descriptor->instanceOfClasses), c.instanceOfClasses) << c.nested;
    EXPECT_EQ(outcome.log, c.log) << c.nested;
  }
  ParseOutcome uncaught = parseCase("UncaughtIntDiscard");
  EXPECT_EQ(uncaught.descriptor->onReturnParameters, nullptr);
  EXPECT_EQ(str(uncaught.descriptor->onExceptionDescriptor), "(Ljava/lang/Throwable;)I");
}

TEST_F(ProbeParsingTest, PatternsAreTrimmedAndBadOnesReported) {
  ParseOutcome outcome = parseCase("PatternsMixed");
  EXPECT_EQ(outcome.errors, std::vector<std::string>{
                                C + "PatternsMixed: invalid pattern syntax, must be <class>:<method>(<params>)"});
  ASSERT_NE(outcome.descriptor, nullptr);
  EXPECT_EQ(strings(outcome.descriptor->classPatterns), (std::vector<std::string>{"x.Y", "x.Y"}));
  EXPECT_EQ(strings(outcome.descriptor->methodPatterns), (std::vector<std::string>{"foo", "bar"}));
  EXPECT_EQ(strings(outcome.descriptor->parameterPatterns), (std::vector<std::string>{"()", "(int)"}));
  ASSERT_EQ(outcome.descriptor->excludePatterns.length, 2);
  EXPECT_TRUE(outcome.descriptor->excludePatterns[0]);
  EXPECT_FALSE(outcome.descriptor->excludePatterns[1]);
  // Not OK: the registry refuses it, and the result deletes it.
  Probes::addProbes(outcome.result.get());
  EXPECT_EQ(Probes::ourProbeDescriptors.length, 0);
}

std::vector<std::string> nestedClassFiles() {
  std::vector<std::string> names;
  DIR* dir = opendir(fixture("main/cases").c_str());
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name.rfind("Cases$", 0) == 0) names.push_back("cases." + name.substr(0, name.size() - 6));
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(ProbeParsingTest, ClassesWithoutPatternsAreOnlyScanned) {
  ParseOutcome outer = parse(mainClass("cases/Cases"));
  EXPECT_TRUE(outer.errors.empty());
  EXPECT_EQ(outer.descriptor, nullptr);
  EXPECT_EQ(strings(outer.result->scannedClasses), std::vector<std::string>{"cases.Cases"});
  std::vector<std::string> inner = strings(outer.result->innerClassNames);
  std::sort(inner.begin(), inner.end());
  EXPECT_EQ(inner, nestedClassFiles());
  EXPECT_EQ(Probes::ourTopProbes.length, 0);
  for (const char* path : {"main/cases/Cases$EmptyPatterns.class", "visible/p/Visible.class"}) {
    ParseOutcome outcome = parse(readBytes(fixture(path)));
    EXPECT_TRUE(outcome.errors.empty()) << path;
    EXPECT_EQ(outcome.descriptor, nullptr) << path;
    EXPECT_EQ(outcome.result->scannedClasses.length, 1) << path;
  }
}

TEST_F(ProbeParsingTest, AnEarlierErrorKeepsValidClassesOutButFaultsAreStillReported) {
  ProbeCreationResult result;
  result.addError("earlier");
  Probes::createProbeDescriptor(mainClass("cases/Cases$EnterOnly").get(), PROBE_STATUS_ADDED, &result, nullptr);
  Probes::createProbeDescriptor(mainClass("cases/Cases$OutOnReturn").get(), PROBE_STATUS_ADDED, &result, nullptr);
  Probes::createProbeDescriptor(mainClass("cases/Cases$PatternsMixed").get(), PROBE_STATUS_ADDED, &result, nullptr);
  EXPECT_EQ(strings(result.errors),
            (std::vector<std::string>{"Error: earlier",
                                      C + "OutOnReturn, method onReturn, parameter #1: @Out must be used only in "
                                          "onEnter()"}));
  EXPECT_EQ(result.descriptors.length, 0);
  EXPECT_EQ(strings(result.scannedClasses),
            (std::vector<std::string>{"cases.Cases$EnterOnly", "cases.Cases$OutOnReturn", "cases.Cases$PatternsMixed"}));
}

TEST_F(ProbeParsingTest, InternalNameIsHandedBack) {
  ProbeCreationResult result;
  XStringImpl<char> internalName;
  Probes::createProbeDescriptor(mainClass("np/Plain").get(), PROBE_STATUS_ADDED, &result, &internalName);
  EXPECT_EQ(str(internalName), "np/Plain");
  EXPECT_EQ(strings(result.innerClassNames), std::vector<std::string>{"np.Plain$Inner"});
}

TEST_F(ProbeParsingTest, NullArgumentsAreAssertionFailures) {
  ProbeCreationResult result;
  auto bytes = mainClass("p/A");
  std::string report =
      failureReport([&] { Probes::createProbeDescriptor(nullptr, PROBE_STATUS_ADDED, &result, nullptr); });
  EXPECT_NE(report.find("assertion failed: value is NULL"), std::string::npos) << report;
  report = failureReport([&] { Probes::createProbeDescriptor(bytes.get(), PROBE_STATUS_ADDED, nullptr, nullptr); });
  EXPECT_NE(report.find("assertion failed: value is NULL"), std::string::npos) << report;
}

}  // namespace
