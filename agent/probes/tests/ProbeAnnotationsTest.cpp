// Probe annotations read from class files: the class-level annotations and
// the callback parameter annotations of javac-compiled classes, and class
// bytes that break the annotation format, which must end the parsing of
// that class with a failure and leave nothing behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ProbeTestSupport.h"
#include "agent/classfile/tests/ClassBytes.h"
#include "agent/foundation/tests/LogCapture.h"
#include "classfile/ClassFile.h"
#include "classfile/MethodInfo.h"

using namespace kpxtest;

namespace {

std::unique_ptr<ClassFile> parseClass(const XVector<unsigned char, 10>& bytes) {
  DataInput in(bytes);
  return std::make_unique<ClassFile>(in);
}

struct ClassAnnotationsCase {
  std::string path;  // under the fixtures
  std::vector<std::string> patterns;
  std::string instanceOf;
  std::vector<std::string> retransform;
  bool discard;
};

TEST(ProbeAnnotationsTest, ClassLevelAnnotations) {
  const ClassAnnotationsCase cases[] = {
      // Unknown annotations with nested annotations, arrays, enums and
      // classes before and between the probe annotations are skipped.
      {"main/cases/Cases$Full.class",
       {"java.io.File:delete(*)", "-java.io.File:exists()"},
       "java/io/File",
       {" java.io.Closeable\t", "java.lang.Runnable"},
       true},
      {"main/cases/Cases$EnterOnly.class", {"x.Y:foo()"}, "", {}, false},
      {"main/cases/Cases$EmptyPatterns.class", {}, "", {}, false},
      // Kept at run time only: not read for probes.
      {"visible/p/Visible.class", {}, "", {}, false},
      {"main/cases/Cases.class", {}, "", {}, false},
  };
  for (const ClassAnnotationsCase& c : cases) {
    auto bytes = readBytes(fixture(c.path));
    auto classFile = parseClass(*bytes);
    XVectorSafe<XStringImpl<char> > patterns;
    XVectorSafe<XStringImpl<char> > retransform;
    XStringImpl<char> instanceOf;
    bool discard = false;
    classFile->fillMethodPatterns(&patterns, instanceOf, &retransform, &discard);
    EXPECT_EQ(strings(patterns), c.patterns) << c.path;
    EXPECT_EQ(str(instanceOf), c.instanceOf) << c.path;
    EXPECT_EQ(strings(retransform), c.retransform) << c.path;
    EXPECT_EQ(discard, c.discard) << c.path;
  }
}

TEST(ProbeAnnotationsTest, ClassAnnotationMatchCoversVisibleAndInvisible) {
  auto full = parseClass(*mainClass("cases/Cases$Full"));
  EXPECT_TRUE(full->hasMatchingAnnotation(""));
  EXPECT_TRUE(full->hasMatchingAnnotation("Lcases/Nested;"));
  EXPECT_TRUE(full->hasMatchingAnnotation("Lcom/tessaro/*/InstanceOf;"));
  EXPECT_FALSE(full->hasMatchingAnnotation("Lcases/Nested2;"));
  auto visible = parseClass(*readBytes(fixture("visible/p/Visible.class")));
  EXPECT_TRUE(visible->hasMatchingAnnotation("Lcom/tessaro/probes/MethodPattern;"));
  auto plain = parseClass(*mainClass("np/Plain"));
  EXPECT_TRUE(plain->hasMatchingAnnotation(""));
  EXPECT_FALSE(plain->hasMatchingAnnotation("*"));
}

struct Parameter {
  std::string type;
  CallbackParameterKind kind;
  int index;
  bool out;
  bool operator==(const Parameter& o) const {
    return type == o.type && kind == o.kind && index == o.index && out == o.out;
  }
};

std::ostream& operator<<(std::ostream& os, const Parameter& p) {
  return os << "{" << p.type << " " << p.kind << " " << p.index << " " << p.out << "}";
}

std::vector<Parameter> callbackParameters(ClassFile& classFile, const char* method) {
  bool several = false;
  MethodInfo* info = classFile.findFirstMethod(method, &several);
  EXPECT_NE(info, nullptr) << method;
  XVectorSafe<CallbackParameter> list;
  info->fillCallbackParameters(&list);
  std::vector<Parameter> result;
  for (int i = 0; i < list.length; i++) {
    result.push_back({str(list[i].type), list[i].kind, list[i].index, list[i].out});
  }
  return result;
}

TEST(ProbeAnnotationsTest, ParameterAnnotations) {
  auto kinds = parseClass(*mainClass("cases/Cases$Kinds"));
  EXPECT_EQ(callbackParameters(*kinds, "mixed"), (std::vector<Parameter>{
                                                     {"Ljava/lang/Object;", CPK_PARAM, 2, true},
                                                     {"[Ljava/lang/Object;", CPK_PARAMS, -1, true},
                                                     {"Ljava/lang/Object;", CPK_NONE, -1, true},
                                                     {"Ljava/lang/Object;", CPK_SEVERAL, -1, false},
                                                     {"Ljava/lang/Object;", CPK_SEVERAL, -1, false},
                                                     {"I", CPK_PARAM, 1, false},
                                                     {"J", CPK_NONE, -1, false},
                                                 }));
  EXPECT_EQ(callbackParameters(*kinds, "bare"), (std::vector<Parameter>{
                                                    {"I", CPK_NONE, -1, false},
                                                    {"Ljava/lang/String;", CPK_NONE, -1, false},
                                                }));
  EXPECT_TRUE(callbackParameters(*kinds, "none").empty());
  auto full = parseClass(*mainClass("cases/Cases$Full"));
  std::vector<CallbackParameterKind> enterKinds;
  for (const Parameter& p : callbackParameters(*full, "onEnter")) enterKinds.push_back(p.kind);
  EXPECT_EQ(enterKinds, (std::vector<CallbackParameterKind>{CPK_THIS, CPK_PARAMS, CPK_PARAM, CPK_METHOD_NAME,
                                                            CPK_METHOD_SIGNATURE, CPK_METHOD_PARAMETER_TYPES,
                                                            CPK_CLASS_REF}));
  std::vector<CallbackParameterKind> exitKinds;
  for (const Parameter& p : callbackParameters(*full, "onExit")) exitKinds.push_back(p.kind);
  EXPECT_EQ(exitKinds, (std::vector<CallbackParameterKind>{CPK_ON_ENTER_RESULT, CPK_RETURN_VALUE,
                                                           CPK_THROWN_EXCEPTION, CPK_METHOD_TIME_MS}));
}

// ---------------------------------------------------------------- malformed bytes

// A public probe class "bad/P" with a static method onEnter(I)V; the bodies
// of its class annotations attribute and of onEnter's parameter annotations
// attribute are given by the case.
struct MalformedClass {
  ClassBytes c;
  int methodPattern, instanceOf, param, value, values, pattern, text;

  MalformedClass() {
    c.basic("bad/P");
    methodPattern = c.utf8("Lcom/tessaro/probes/MethodPattern;");
    instanceOf = c.utf8("Lcom/tessaro/probes/InstanceOf;");
    param = c.utf8("Lcom/tessaro/probes/Param;");
    value = c.utf8("value");
    values = c.utf8("values");
    pattern = c.utf8("x.Y:foo(*)");
    text = c.utf8("Ljava/lang/Object;");
  }

  // A valid MethodPattern annotation holding one pattern.
  Out validPatterns() const {
    return std::move(Out().u2(1).u2(methodPattern).u2(1).u2(value).u1('[').u2(1).u1('s').u2(pattern));
  }

  Bytes build(const Bytes& classAnnotations, const Bytes* parameterAnnotations = nullptr) {
    int invisible = c.utf8("RuntimeInvisibleAnnotations");
    int parameters = c.utf8("RuntimeInvisibleParameterAnnotations");
    int name = c.utf8("onEnter");
    int descriptor = c.utf8("(I)V");
    std::vector<Bytes> methodAttributes;
    if (parameterAnnotations != nullptr) methodAttributes.push_back(attribute(parameters, *parameterAnnotations));
    c.methods = {member(0x0009, name, descriptor, methodAttributes)};
    c.attributes = {attribute(invisible, classAnnotations)};
    return c.build();
  }
};

struct MalformedCase {
  const char* what;
  std::function<Bytes(MalformedClass&)> bytes;
  const char* failure;  // the start of the logged failure
};

TEST_F(ProbeRegistryTest, MalformedAnnotationsFailTheClassAndLeaveNothing) {
  const MalformedCase cases[] = {
      {"two element pairs",
       [](MalformedClass& m) {
         return m.build(Out().u2(1).u2(m.methodPattern).u2(2).u2(m.value).u1('[').u2(0).u2(m.value).u1('[').u2(0).bytes);
       },
       "error at AnnotationsAttribute:"},
      {"element name not value",
       [](MalformedClass& m) {
         return m.build(Out().u2(1).u2(m.methodPattern).u2(1).u2(m.values).u1('[').u2(1).u1('s').u2(m.pattern).bytes);
       },
       "error at AnnotationsAttribute:"},
      {"string where an array belongs",
       [](MalformedClass& m) {
         return m.build(Out().u2(1).u2(m.methodPattern).u2(1).u2(m.value).u1('s').u2(m.pattern).bytes);
       },
       "error at AnnotationsAttribute:"},
      {"array element not a string",
       [](MalformedClass& m) {
         return m.build(Out().u2(1).u2(m.methodPattern).u2(1).u2(m.value).u1('[').u2(1).u1('I').u2(m.pattern).bytes);
       },
       "error at AnnotationsAttribute:"},
      {"array where the instance-of string belongs",
       [](MalformedClass& m) {
         Out out = m.validPatterns();
         out.bytes[1] = 2;
         return m.build(out.u2(m.instanceOf).u2(1).u2(m.value).u1('[').u2(0).bytes);
       },
       "error at AnnotationsAttribute:"},
      {"zero-length attribute", [](MalformedClass& m) { return m.build({}); }, "error at XVector:5: op=xvector::xvector 0"},
      {"type index outside the pool",
       [](MalformedClass& m) { return m.build(Out().u2(1).u2(999).u2(0).bytes); },
       "error at XVector:5: op=xvector::[] 999"},
      {"element name index outside the pool",
       [](MalformedClass& m) {
         return m.build(Out().u2(1).u2(m.methodPattern).u2(1).u2(777).u1('[').u2(0).bytes);
       },
       "error at XVector:5: op=xvector::[] 777"},
      {"pattern index naming a class entry",
       [](MalformedClass& m) {
         return m.build(Out().u2(1).u2(m.methodPattern).u2(1).u2(m.value).u1('[').u2(1).u1('s').u2(m.c.thisClass).bytes);
       },
       "error at AnnotationsAttribute:"},
      {"annotations that end early",
       [](MalformedClass& m) { return m.build(Out().u2(2).u2(m.methodPattern).u2(1).u2(m.value).bytes); },
       "error at XVector:5: op=xvector::[] 8 8"},
      {"more parameter positions than parameters",
       [](MalformedClass& m) {
         Bytes parameters = Out().u1(2).u2(0).u2(0).bytes;
         return m.build(m.validPatterns().bytes, &parameters);
       },
       "error at AnnotationsAttribute:"},
      {"@Param whose value is not an int constant",
       [](MalformedClass& m) {
         Bytes parameters = Out().u1(1).u2(1).u2(m.param).u2(1).u2(m.value).u1('I').u2(m.text).bytes;
         return m.build(m.validPatterns().bytes, &parameters);
       },
       "error at AnnotationsAttribute:"},
      {"@Param without its value",
       [](MalformedClass& m) {
         Bytes parameters = Out().u1(1).u2(1).u2(m.param).u2(0).bytes;
         return m.build(m.validPatterns().bytes, &parameters);
       },
       "error at AnnotationsAttribute:"},
      {"parameter annotations that end early",
       [](MalformedClass& m) {
         Bytes parameters = Out().u1(1).u2(1).bytes;
         return m.build(m.validPatterns().bytes, &parameters);
       },
       "error at XVector:5: op=xvector::[] 3 3"},
      {"class bytes that end early",
       [](MalformedClass& m) {
         Bytes whole = m.build(m.validPatterns().bytes);
         return Bytes(whole.begin(), whole.end() - 5);
       },
       "error at XVector:5: op=xvector::[]"},
  };
  for (const MalformedCase& c : cases) {
    MalformedClass m;
    auto bytes = vectorOf(c.bytes(m));
    ProbeCreationResult result;
    std::string report =
        failureReport([&] { Probes::createProbeDescriptor(bytes.get(), PROBE_STATUS_ADDED, &result, nullptr); });
    EXPECT_EQ(report.find(c.failure) != std::string::npos, true) << c.what << "\n" << report;
    EXPECT_TRUE(result.isOK()) << c.what;
    EXPECT_EQ(result.descriptors.length, 0) << c.what;
    EXPECT_EQ(Probes::ourProbeDescriptors.length, 0) << c.what;
    for (int i = 0; i < Probes::ourTopProbes.length; i++) {
      EXPECT_EQ(Probes::ourTopProbes[i]->descriptors.length, 0) << c.what;
    }
  }
}

TEST_F(ProbeRegistryTest, UnknownPoolTagIsAnInvalidClassFile) {
  ClassBytes c;
  c.basic("bad/P");
  c.entry(Out().u1(99).u2(0).bytes);
  auto bytes = vectorOf(c.build());
  ProbeCreationResult result;
  XStringImpl<char> internalName("untouched");
  Probes::createProbeDescriptor(bytes.get(), PROBE_STATUS_ADDED, &result, &internalName);
  EXPECT_EQ(strings(result.errors), (std::vector<std::string>{"Error: invalid class file"}));
  EXPECT_TRUE(strings(result.scannedClasses).empty());
  EXPECT_TRUE(strings(result.innerClassNames).empty());
  EXPECT_EQ(str(internalName), "untouched");
}

TEST_F(ProbeRegistryTest, WellFormedBytesOfTheMalformedFixtureMakeAProbe) {
  // The fixture itself is sound: only the case's damage makes it fail.
  MalformedClass m;
  Bytes parameters = Out().u1(1).u2(1).u2(m.param).u2(1).u2(m.value).u1('I').u2(m.c.entry(Out().u1(3).u4(4).bytes)).bytes;
  auto bytes = vectorOf(m.build(m.validPatterns().bytes, &parameters));
  ProbeCreationResult result;
  Probes::createProbeDescriptor(bytes.get(), PROBE_STATUS_ADDED, &result, nullptr);
  EXPECT_TRUE(strings(result.errors).empty()) << str(result.getAllErrors());
  ASSERT_EQ(result.descriptors.length, 1);
  ASSERT_NE(result.descriptors[0]->onEnterParameters, nullptr);
  ASSERT_EQ(result.descriptors[0]->onEnterParameters->length, 1);
  EXPECT_EQ((*result.descriptors[0]->onEnterParameters)[0].kind, CPK_PARAM);
  EXPECT_EQ((*result.descriptors[0]->onEnterParameters)[0].index, 4);
}

}  // namespace
