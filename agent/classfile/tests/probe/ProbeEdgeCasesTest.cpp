// Edge cases of the probe instrumentation: placement in constructors,
// return sites, refusals (with the method left exactly as read), selection
// rules, kind errors, neutral bodies and the typed instructions. Classes
// are javac fixtures or assembled by hand (version 52, so the JVM's type
// checker sees the frames); where it matters they run under -Xverify:all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../ClassBytes.h"
#include "ProbeTestSupport.h"
#include "agent/foundation/tests/LogCapture.h"
#include "classfile/ClassFile.h"
#include "classfile/CodeAttribute.h"
#include "classfile/LineNumberTableAttribute.h"
#include "classfile/LocalVariableTables.h"
#include "classfile/ProbeCallSequences.h"
#include "classfile/ProbeInstrumentation.h"
#include "db/DB.h"
#include "db/DBTable.h"
#include "db/XMethod.h"
#include "foundation/LockHolder.h"

using namespace kpxtest;

namespace {

const char* const OBJ = "Ljava/lang/Object;";
const char* const THROWABLE = "Ljava/lang/Throwable;";

std::vector<unsigned char> codeOf(const std::vector<unsigned char>& classBytes, const std::string& name,
                                  const std::string& descriptor = "") {
  std::unique_ptr<ClassFile> cls = parseClass(classBytes);
  for (int i = 0; i < cls->methods.length; i++) {
    MethodInfo* m = cls->methods.items[i];
    if (text(m->getName()) != name || (!descriptor.empty() && text(m->getDescriptor()) != descriptor)) continue;
    CodeAttribute* code = m->getCodeAttribute();
    return std::vector<unsigned char>(code->code, code->code + code->codeLength);
  }
  ADD_FAILURE() << "no method " << name;
  return {};
}

// Everything of a method's Code attribute that a refusal must keep.
std::string codeSummary(const std::vector<unsigned char>& classBytes, const std::string& name) {
  std::unique_ptr<ClassFile> cls = parseClass(classBytes);
  for (int i = 0; i < cls->methods.length; i++) {
    MethodInfo* m = cls->methods.items[i];
    if (text(m->getName()) != name) continue;
    CodeAttribute* code = m->getCodeAttribute();
    std::string out = std::to_string(code->maxStack) + "/" + std::to_string(code->maxLocals) + "/" +
                      std::to_string(code->attributeLength) + ":";
    out.append(code->code, code->code + code->codeLength);
    for (int k = 0; k < code->exceptionTable.length; k++) {
      auto* e = code->exceptionTable.items[k];
      out += "|" + std::to_string(e->startPc) + "," + std::to_string(e->endPc) + "," + std::to_string(e->handlerPc);
    }
    for (int k = 0; k < code->frames.length; k++) out += "@" + std::to_string(code->frames.items[k]->offset);
    return out;
  }
  ADD_FAILURE() << "no method " << name;
  return "";
}

int methodRef(ClassBytes& c, const std::string& cls, const std::string& name, const std::string& descriptor) {
  int k = c.cls(cls);
  int nat = c.entry(Out().u1(12).u2(c.utf8(name)).u2(c.utf8(descriptor)).bytes);
  return c.entry(Out().u1(10).u2(k).u2(nat).bytes);
}

// A class with one method; the frames (a StackMapTable body) when given.
Bytes handClass(const std::string& name, int flags, const std::string& method, const std::string& descriptor,
                int maxStack, int maxLocals, const Bytes& code, const std::vector<Bytes>& handlers = {},
                const Bytes& frames = {}, std::function<void(ClassBytes&, Bytes&)> patch = nullptr) {
  ClassBytes c;
  c.major = 52;
  c.basic(name);
  Bytes body = code;
  if (patch) patch(c, body);
  std::vector<Bytes> attributes;
  if (!frames.empty()) attributes.push_back(attribute(c.utf8("StackMapTable"), frames));
  int codeName = c.utf8("Code");
  c.methods.push_back(member(flags, c.utf8(method), c.utf8(descriptor),
                             {attribute(codeName, codeBody(maxStack, maxLocals, body, handlers, attributes))}));
  return c.build();
}

Bytes handler(int start, int end, int pc) { return Out().u2(start).u2(end).u2(pc).u2(0).bytes; }

ProbeSpec handProbe() {
  ProbeSpec s;
  s.className = "pp/HandProbe";
  s.onReturn = "(II)V";
  s.returnParameters = {param(CPK_RETURN_VALUE, "I"), param(CPK_PARAM, "I", 2)};
  s.onException = "(Ljava/lang/Throwable;I)V";
  s.exceptionParameters = {param(CPK_THROWN_EXCEPTION, THROWABLE), param(CPK_PARAM, "I", 2)};
  return s;
}

ProbeSpec enterOnly(const std::string& className = "pp/X") {
  ProbeSpec s;
  s.className = className;
  s.onEnter = "()V";
  return s;
}

std::string runHand(const std::string& name, const Bytes& bytes, const std::string& calls) {
  std::string dir = freshDirectory(name);
  writeFileBytes(dir + "/" + name + ".class", bytes);
  int status;
  std::string out = runJava(dir + ":" + KPX_PROBE_FIXTURES + "/classes", "pt.Hand " + name + " " + calls, &status);
  EXPECT_EQ(status, 0) << out;
  return out;
}

// ---- Hand-assembled methods under the verifier.

// f(int a, int b): "lstore_0" overwrites a and b; b must be saved at entry.
TEST(ProbeEdgeCases, LongStoreOverwritesTheNextParameterToo) {
  Bytes code = {0x1b, 0x99, 0x00, 0x07, 0x09, 0x3f, 0x04, 0xac, 0x05, 0xac};
  Bytes frames = Out().u2(1).u1(8).bytes;  // same_frame at 8
  Bytes original = handClass("F6", 0x9, "f", "(II)I", 2, 2, code, {}, frames);
  Probe probe = makeProbe(handProbe());
  bool changed = false;
  Bytes out = instrument(original, probe.descriptor.get(), &changed);
  ASSERT_TRUE(changed);
  EXPECT_EQ(runHand("F6", out, "5 1 5 0"),
            "onReturn rv=1 b=1\nf(5,1) = 1\nonReturn rv=2 b=0\nf(5,0) = 2\n");
}

// A frame that dropped the never-written b gets its type back, so that the
// exit callbacks may read it.
TEST(ProbeEdgeCases, WipedArgumentIsRestoredInTheFrames) {
  Bytes code = {0x1b, 0x99, 0x00, 0x05, 0x04, 0xac, 0x05, 0xac};
  Bytes frames = Out().u2(1).u1(250).u2(6).bytes;  // chop 1 at 6: locals [int]
  Bytes original = handClass("Smt", 0x9, "f", "(II)I", 1, 2, code, {}, frames);
  Probe probe = makeProbe(handProbe());
  bool changed = false;
  Bytes out;
  std::string log = logAppendedBy([&] { out = instrument(original, probe.descriptor.get(), &changed); });
  ASSERT_TRUE(changed);
  EXPECT_NE(log.find("smt_restore applied: Smt.f(int, int)"), std::string::npos) << log;
  EXPECT_EQ(runHand("Smt", out, "0 0 0 3"),
            "onReturn rv=2 b=0\nf(0,0) = 2\nonReturn rv=1 b=3\nf(0,3) = 1\n");
}

// ---- Refusals: logged, and the method stays exactly as read.

struct Refusal {
  const char* name;
  Bytes bytes;
  const char* method;
  ProbeSpec spec;
  const char* warning;
};

Bytes bigMethod(int nops) {
  Bytes code(nops, 0x00);
  code.push_back(0xb1);
  return handClass("Big", 0x9, "f", "()V", 0, 0, code);
}

Bytes noSuperConstructor(const std::string& name, bool tableswitch) {
  return handClass(name, 0x1, "<init>", "()V", 1, 1, {}, {}, {}, [&](ClassBytes& c, Bytes& body) {
    int superInit = methodRef(c, "java/lang/Object", "<init>", "()V");
    if (tableswitch) {
      body = {0x03, 0xaa, 0, 0, 0, 0, 0, 19, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 19};
    } else {
      int site = methodRef(c, "Helper", "$getCallSiteArray", "()V");
      body = {0xb8, static_cast<uint8_t>(site >> 8), static_cast<uint8_t>(site)};
    }
    Bytes tail = {0x2a, 0xb7, static_cast<uint8_t>(superInit >> 8), static_cast<uint8_t>(superInit), 0xb1};
    body.insert(body.end(), tail.begin(), tail.end());
  });
}

std::vector<Refusal> refusals() {
  ProbeSpec returnOnly;
  returnOnly.className = "pp/X";
  returnOnly.onReturn = "()V";
  ProbeSpec exceptionSide;
  exceptionSide.className = "pp/X";
  exceptionSide.onException = "(Ljava/lang/Throwable;)V";
  exceptionSide.exceptionParameters = {param(CPK_THROWN_EXCEPTION, THROWABLE)};
  ProbeSpec discardVoid = exceptionSide;
  discardVoid.discard = true;
  // super() inside [0, 5): the handler would have to go inside the code.
  Bytes enclosed = handClass("Enclosed", 0x1, "<init>", "()V", 1, 1, {}, {handler(0, 5, 6)}, {},
                             [](ClassBytes& c, Bytes& body) {
                               int init = methodRef(c, "java/lang/Object", "<init>", "()V");
                               body = {0x2a, 0xb7, static_cast<uint8_t>(init >> 8), static_cast<uint8_t>(init),
                                       0x00, 0xb1, 0xbf};
                             });
  ProbeSpec timed;
  timed.className = "pp/X";
  timed.onReturn = "(J)V";
  timed.returnParameters = {param(CPK_METHOD_TIME_MS, "J")};
  timed.methodTimeUsed = true;
  return {
      {"no local slot left", handClass("Full", 0x9, "f", "()V", 0, 32766, {0xb1}), "f", timed,
       "warning: Full.f() not instrumented by probe pp.X because no local variable slot is left"},
      {"code too long with entry and handler", bigMethod(65532), "f", enterOnly(),
       "warning: Big.f() not instrumented by probe pp.X because resulting bytecode is too long (A)"},
      {"code too long with return sites", bigMethod(65532), "f", returnOnly,
       "warning: Big.f() not instrumented by probe pp.X because resulting bytecode is too long (B)"},
      {"tableswitch before the super call", noSuperConstructor("NoSuper", true), "<init>", enterOnly(),
       "warning: no 'super' or 'this' call in a constructor: NoSuper.<init>()"},
      {"call site array before the super call", noSuperConstructor("Groovyish", false), "<init>", enterOnly(),
       "warning: no 'super' or 'this' call in a constructor: Groovyish.<init>()"},
      {"super call inside an exception range", enclosed, "<init>", exceptionSide,
       "warning: Enclosed.<init>() not instrumented by probe pp.X because its 'super' or 'this' call lies inside an "
       "exception range"},
      {"void discarding callback on a method with a value", fixtureClass("pt/Target"), "fail", discardVoid,
       "warning: pt.Target.fail(int) not instrumented by probe pp.X because its exception callback returns no value "
       "for the method's result"},
  };
}

class ProbeRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(ProbeRefusal, LogsAndLeavesTheMethodAsRead) {
  const Refusal& r = GetParam();
  ProbeSpec spec = r.spec;
  spec.methods = {r.method};
  Probe probe = makeProbe(spec);
  bool changed = true;
  Bytes out;
  std::string log = logAppendedBy([&] { out = instrument(r.bytes, probe.descriptor.get(), &changed); });
  EXPECT_FALSE(changed);
  EXPECT_NE(log.find(std::string(r.warning) + "\n"), std::string::npos) << log;
  EXPECT_EQ(codeSummary(out, r.method), codeSummary(r.bytes, r.method));
}

INSTANTIATE_TEST_SUITE_P(Cases, ProbeRefusal, testing::ValuesIn(refusals()),
                         [](const testing::TestParamInfo<Refusal>& info) {
                           std::string name = info.param.name;
                           for (char& c : name) c = isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

TEST(ProbeEdgeCases, CodeJustBelowTheLimitIsInstrumented) {
  Probe probe = makeProbe(enterOnly());
  bool changed = false;
  Bytes out = instrument(bigMethod(65529), probe.descriptor.get(), &changed);
  EXPECT_TRUE(changed);
  EXPECT_EQ(codeOf(out, "f").size(), 65533u);
}

// ---- Constructors.

TEST(ProbeEdgeCases, SuperCallIsFoundPastNewObjectsOfTheClassItself) {
  Bytes bytes = handClass("Self", 0x1, "<init>", "()V", 4, 1, {}, {}, {}, [](ClassBytes& c, Bytes& body) {
    int self = c.cls("Self");
    int selfInit = methodRef(c, "Self", "<init>", "(I)V");
    int superInit = methodRef(c, "java/lang/Object", "<init>", "()V");
    body = {0xbb, static_cast<uint8_t>(self >> 8), static_cast<uint8_t>(self), 0x59, 0x04, 0xb7,
            static_cast<uint8_t>(selfInit >> 8), static_cast<uint8_t>(selfInit), 0x57, 0x2a, 0xb7,
            static_cast<uint8_t>(superInit >> 8), static_cast<uint8_t>(superInit), 0xb1};
  });
  std::unique_ptr<ClassFile> cls = parseClass(bytes);
  int ref = -1;
  EXPECT_EQ(getConstructorSuperOrThisCallOffset(cls.get(), cls->methods.items[0]->getCodeAttribute(), &ref), 13);
  EXPECT_EQ(text(cls->getConstantClassSignature(
                static_cast<ConstantMethodRefInfo*>(cls->constantPool.items[ref])->classIndex)),
            "java/lang/Object");
}

TEST(ProbeEdgeCases, EntryCodeGoesAfterTheSuperCallOnlyForThis) {
  Bytes original = fixtureClass("pt/Target");
  Bytes before = codeOf(original, "<init>", "(I)V");
  ProbeSpec withThis = enterOnly();
  withThis.onEnter = "(Ljava/lang/Object;)V";
  withThis.enterParameters = {param(CPK_THIS, OBJ)};
  withThis.methods = {"<init>"};
  ProbeSpec withoutThis = enterOnly();
  withoutThis.methods = {"<init>"};
  struct Case {
    ProbeSpec spec;
    size_t position;
    Bytes entryStart;
  } cases[] = {{withThis, 4, {0x2a, 0xb8}}, {withoutThis, 0, {0xb8}}};
  for (const Case& c : cases) {
    Probe probe = makeProbe(c.spec);
    bool changed = false;
    Bytes after = codeOf(instrument(original, probe.descriptor.get(), &changed), "<init>", "(I)V");
    ASSERT_TRUE(changed);
    // aload_0, invokespecial java/lang/Object.<init> take offsets 0 to 3.
    EXPECT_EQ(Bytes(after.begin(), after.begin() + c.position), Bytes(before.begin(), before.begin() + c.position));
    EXPECT_EQ(Bytes(after.begin() + c.position, after.begin() + c.position + c.entryStart.size()), c.entryStart);
    // The rest of the constructor follows the entry code unchanged.
    size_t rest = before.size() - c.position;
    EXPECT_EQ(Bytes(after.end() - rest, after.end()), Bytes(before.begin() + c.position, before.end()));
  }
}

TEST(ProbeEdgeCases, CatchAllOfAConstructorStartsAfterTheSuperCall) {
  ProbeSpec spec;
  spec.className = "pp/X";
  spec.onException = "(Ljava/lang/Throwable;)V";
  spec.exceptionParameters = {param(CPK_THROWN_EXCEPTION, THROWABLE)};
  spec.methods = {"<init>"};
  Probe probe = makeProbe(spec);
  bool changed = false;
  Bytes out = instrument(fixtureClass("pt/Target"), probe.descriptor.get(), &changed);
  std::unique_ptr<ClassFile> cls = parseClass(out);
  for (int i = 0; i < cls->methods.length; i++) {
    MethodInfo* m = cls->methods.items[i];
    if (text(m->getName()) != "<init>" || text(m->getDescriptor()) != "(Ljava/lang/String;)V") continue;
    CodeAttribute* code = m->getCodeAttribute();
    ASSERT_EQ(code->exceptionTable.length, 1);
    EXPECT_EQ(code->exceptionTable.items[0]->startPc, 4);
    EXPECT_EQ(code->exceptionTable.items[0]->handlerPc, code->exceptionTable.items[0]->endPc);
  }
}

// ---- Return sites and switches.

TEST(ProbeEdgeCases, EveryReturnGetsItsOwnSequenceAndSwitchesStayAligned) {
  ProbeSpec spec;
  spec.className = "pp/X";
  spec.onEnter = "(Ljava/lang/String;)V";
  spec.enterParameters = {param(CPK_METHOD_NAME, "Ljava/lang/String;")};
  spec.onReturn = "()V";
  spec.methods = {"three", "sw"};
  Probe probe = makeProbe(spec);
  Bytes original = fixtureClass("pt/Target");
  bool changed = false;
  Bytes out = instrument(original, probe.descriptor.get(), &changed);
  auto countCallReturn = [](const Bytes& code) {
    int n = 0;
    for (size_t i = 0; i + 3 < code.size(); i++) n += code[i] == 0xb8 && code[i + 3] == 0xac;
    return n;
  };
  Bytes three = codeOf(out, "three");
  EXPECT_EQ(countCallReturn(three), 3);
  // No switch: entry (ldc, invokestatic) 5 bytes, each return site 3.
  EXPECT_EQ(three.size(), codeOf(original, "three").size() + 5 + 3 * 3);
  // With a tableswitch: both padded to 8 and 4 bytes; sw has four returns.
  Bytes sw = codeOf(out, "sw");
  int padded = 0;
  for (size_t i = 0; i + 4 < sw.size(); i++) padded += sw[i] == 0xb8 && sw[i + 3] == 0x00 && sw[i + 4] == 0xac;
  EXPECT_EQ(padded, 4);
  EXPECT_EQ(sw.size(), codeOf(original, "sw").size() + 8 + 4 * 4);
}

// ---- Selection.

TEST(ProbeEdgeCases, InstanceOfPreTest) {
  struct Case {
    const char* cls;
    const char* instanceOf;
    bool changed;
    // The code of `method` starts with aload_0, instanceof: a run-time test.
    bool runtimeTest;
    const char* method;
  } cases[] = {
      {"pt/Base", "java/lang/Runnable", false, false, "id"},  // Object subclass without interfaces
      {"pt/Base", "java/lang/Thread", false, false, "id"},    // never a Thread
      {"pt/Sub", "pt/Base", true, false, "twice"},            // the direct superclass
      {"pt/Sub2", "java/lang/Runnable", true, false, "run"},  // a direct interface
      {"pt/Sub", "java/lang/Runnable", true, true, "twice"},
      {"java/lang/Object", "java/lang/Runnable", false, false, nullptr},
  };
  for (const Case& c : cases) {
    ProbeSpec spec = enterOnly();
    spec.instanceOf = c.instanceOf;
    Probe probe = makeProbe(spec);
    Bytes original = std::string(c.cls) == "java/lang/Object" ? handClass("java/lang/Object", 0x1, "f", "()V", 0, 1, {0xb1})
                                                                 : fixtureClass(c.cls);
    if (std::string(c.cls) == "java/lang/Object") {
      // A class without superclass.
      std::unique_ptr<ClassFile> cls = parseClass(original);
      cls->superClass = 0;
      original = writeClass(*cls);
    }
    bool changed = true;
    Bytes out = instrument(original, probe.descriptor.get(), &changed);
    EXPECT_EQ(changed, c.changed) << c.cls << " " << c.instanceOf;
    if (!c.changed) {
      EXPECT_EQ(out, writeClass(*parseClass(original))) << c.cls << ": no pool entries";
      continue;
    }
    Bytes code = codeOf(out, c.method);
    EXPECT_EQ(code[0] == 0x2a && code[1] == 0xc1, c.runtimeTest) << c.cls << " " << c.instanceOf;
  }
}

TEST(ProbeEdgeCases, MethodSelectionRules) {
  Bytes original = fixtureClass("pt/Target");
  struct Case {
    const char* name;
    std::function<void(ProbeSpec&)> setup;
    std::vector<std::string> changed;
    std::vector<std::string> unchanged;
  } cases[] = {
      {"instance-of rule skips static methods", [](ProbeSpec& s) { s.instanceOf = "pt/Target"; }, {"inc"}, {"add", "out"}},
      {"excluding pattern wins", [](ProbeSpec& s) { s.methods = {"*", "-add"}; }, {"inc"}, {"add"}},
      {"value-returning callback needs that return type",
       [](ProbeSpec& s) {
         s.onEnter = "";
         s.onReturn = "(I)I";
         s.returnParameters = {param(CPK_RETURN_VALUE, "I")};
         s.callbackReturnType = "I";
       },
       {"add", "inc"},
       {"str", "dbl", "hello"}},
  };
  for (const Case& c : cases) {
    ProbeSpec spec = enterOnly();
    c.setup(spec);
    Probe probe = makeProbe(spec);
    bool changed = false;
    Bytes out = instrument(original, probe.descriptor.get(), &changed);
    for (const std::string& m : c.changed) EXPECT_NE(codeOf(out, m), codeOf(original, m)) << c.name << ": " << m;
    for (const std::string& m : c.unchanged) EXPECT_EQ(codeOf(out, m), codeOf(original, m)) << c.name << ": " << m;
  }
}

TEST(ProbeEdgeCases, UndeclaredCallbackExceptionSkipsWithAWarningAndAddsNothing) {
  ProbeSpec spec = enterOnly("pp/Thrower");
  spec.callbackExceptions = {"java/io/IOException"};
  spec.methods = {"add"};
  Probe probe = makeProbe(spec);
  Bytes original = fixtureClass("pt/Target");
  bool changed = true;
  Bytes out;
  std::string log = logAppendedBy([&] { out = instrument(original, probe.descriptor.get(), &changed); });
  EXPECT_FALSE(changed);
  EXPECT_NE(log.find("Warning: pt.Target.add(int, int) not instrumented by probe pp.Thrower because probe callbacks "
                     "throw exceptions non-thrown in the method\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(out, writeClass(*parseClass(original)));
}

TEST(ProbeEdgeCases, RewrittenMethodsAreMarkedInTheMethodTable) {
  ProbeSpec spec = enterOnly();
  spec.methods = {"inc"};
  Probe probe = makeProbe(spec);
  bool changed = false;
  instrument(fixtureClass("pt/Target"), probe.descriptor.get(), &changed);
  ASSERT_TRUE(changed);
  LockHolder lock(&ourLock, "ProbeEdgeCasesTest:1");
  int index = XMethod::getByName("pt.Target", "inc", "(int)", "int", "Target.java", false);
  MethodRecord* record = ourDB->methodTable->getRecord(index, false);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->flags & METHOD_FLAG_PROBE_INSTRUMENTED, METHOD_FLAG_PROBE_INSTRUMENTED);
  EXPECT_EQ(record->stamp, ourDB->currentStamp);
}

// ---- Kinds a callback cannot take.

TEST(ProbeEdgeCases, UnexpectedKindsFailTheClass) {
  struct Case {
    const char* side;
    CallbackParameterKind kind;
  } cases[] = {{"enter", CPK_RETURN_VALUE},     {"enter", CPK_THROWN_EXCEPTION}, {"enter", CPK_ON_ENTER_RESULT},
               {"enter", CPK_METHOD_TIME_MS},   {"enter", CPK_NONE},             {"enter", CPK_SEVERAL},
               {"return", CPK_NONE},            {"return", CPK_SEVERAL},         {"exception", CPK_NONE},
               {"exception", CPK_SEVERAL}};
  for (const Case& c : cases) {
    ProbeSpec spec;
    spec.className = "pp/X";
    std::string side = c.side;
    if (side == "enter") {
      spec.onEnter = "(I)V";
      spec.enterParameters = {param(c.kind, "I")};
    } else if (side == "return") {
      spec.onReturn = "(I)V";
      spec.returnParameters = {param(c.kind, "I")};
    } else {
      spec.onException = "(I)V";
      spec.exceptionParameters = {param(c.kind, "I")};
    }
    spec.methods = {"inc"};
    Probe probe = makeProbe(spec);
    bool changed = false;
    EXPECT_AGENT_FAILURE(instrument(fixtureClass("pt/Target"), probe.descriptor.get(), &changed),
                         "unexpected callback parameter kind: " + std::to_string(c.kind));
  }
}

// ---- Neutral bodies.

TEST(ProbeEdgeCases, NeutralBodiesAreMinimalAndCarryNoTables) {
  ProbeSpec spec;
  spec.className = "pp/NeutralShapes";
  spec.onReturn = "(JI)I";
  spec.returnParameters = {param(CPK_PARAM, "J", 1), param(CPK_RETURN_VALUE, "I")};
  spec.onException = "(Ljava/lang/Throwable;)V";
  spec.exceptionParameters = {param(CPK_THROWN_EXCEPTION, THROWABLE)};
  spec.callbackReturnType = "I";
  spec.discard = true;
  Probe probe = makeProbe(spec);
  Bytes original = fixtureClass("pp/NeutralShapes");
  std::unique_ptr<ClassFile> cls = parseClass(original);
  makeProbeCallbackMethodsEmpty(probe.descriptor.get(), cls.get());
  Bytes out = writeClass(*cls);
  EXPECT_EQ(codeOf(out, "onReturn"), Bytes({0x1c, 0xac}));
  EXPECT_EQ(codeOf(out, "onUncaughtException"), Bytes({0x2a, 0xbf}));
  EXPECT_EQ(codeOf(out, "onEnter"), codeOf(original, "onEnter"));
  std::unique_ptr<ClassFile> written = parseClass(out);
  for (const char* name : {"onReturn", "onUncaughtException"}) {
    bool several = false;
    CodeAttribute* code = written->findFirstMethod(XStringImpl<char>(name), &several)->getCodeAttribute();
    EXPECT_EQ(code->getLineNumberTable(), nullptr) << name;
    EXPECT_EQ(code->getLocalVariableTable(), nullptr) << name;
    EXPECT_EQ(code->exceptionTable.length, 0) << name;
    if (std::string(name) == "onReturn") {
      EXPECT_EQ(code->maxStack, 1);
      EXPECT_EQ(code->maxLocals, 3);
    }
  }
  // onExit(int rv, Throwable t): rethrow a non-null t, else return rv; one
  // frame, behind the athrow.
  ProbeSpec exit;
  exit.className = "pp/NeutralExit";
  exit.onReturn = exit.onException = "(ILjava/lang/Throwable;)I";
  exit.returnParameters = exit.exceptionParameters = {param(CPK_RETURN_VALUE, "I"), param(CPK_THROWN_EXCEPTION, THROWABLE)};
  exit.callbackReturnType = "I";
  exit.discard = true;
  exit.hasOnExit = true;
  Probe exitProbe = makeProbe(exit);
  std::unique_ptr<ClassFile> exitClass = parseClass(fixtureClass("pp/NeutralExit"));
  makeProbeCallbackMethodsEmpty(exitProbe.descriptor.get(), exitClass.get());
  std::unique_ptr<ClassFile> exitWritten = parseClass(writeClass(*exitClass));
  bool several = false;
  CodeAttribute* exitCode = exitWritten->findFirstMethod(XStringImpl<char>("onExit"), &several)->getCodeAttribute();
  EXPECT_EQ(Bytes(exitCode->code, exitCode->code + exitCode->codeLength),
            Bytes({0x2b, 0xc6, 0x00, 0x05, 0x2b, 0xbf, 0x1a, 0xac}));
  ASSERT_EQ(exitCode->frames.length, 2);
  EXPECT_EQ(exitCode->frames.items[1]->offset, 6);
  EXPECT_AGENT_FAILURE(makeProbeCallbackMethodsEmpty(probe.descriptor.get(), parseClass(fixtureClass("pt/Log")).get()),
                       "assertion failed");
}

TEST(ProbeEdgeCases, EmptyMethodBodiesReturnZeroAndRepeatTheSuperCall) {
  std::unique_ptr<ClassFile> cls = parseClass(fixtureClass("pt/Target"));
  for (int i = 0; i < cls->methods.length; i++) setEmptyMethodBody(cls.get(), cls->methods.items[i]);
  std::string dir = freshDirectory("empty_bodies");
  writeFileBytes(dir + "/pt/Target.class", writeClass(*cls));
  int status;
  std::string out = runJava(dir + ":" + KPX_PROBE_FIXTURES + "/classes", "pt.Main add str hello ctor ctorNull", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "add = Integer:0\nstr = null\nhello = null\nctor = Integer:0\nctorNull = Integer:0\n");
}

// ---- Typed instructions.

TEST(ProbeEdgeCases, LocalsUseTheShortByteAndWideForms) {
  struct Case {
    const char* type;
    int local;
    Bytes load;
    Bytes store;
  } cases[] = {
      {"I", 3, {0x1d}, {0x3e}},
      {"Z", 4, {0x15, 4}, {0x36, 4}},
      {"J", 255, {0x16, 255}, {0x37, 255}},
      {"F", 0, {0x22}, {0x43}},
      {"D", 256, {0xc4, 0x18, 0x01, 0x00}, {0xc4, 0x39, 0x01, 0x00}},
      {"[I", 300, {0xc4, 0x19, 0x01, 0x2c}, {0xc4, 0x3a, 0x01, 0x2c}},
      {"Ljava/lang/String;", 1, {0x2b}, {0x4c}},
  };
  for (const Case& c : cases) {
    ByteCodeGenerator load;
    ByteCodeGenerator store;
    generateVariableLoad(load, XStringImpl<char>(c.type), c.local);
    generateVariableStore(store, XStringImpl<char>(c.type), c.local);
    EXPECT_EQ(Bytes(load.bytes.items, load.bytes.items + load.bytes.length), c.load) << c.type;
    EXPECT_EQ(Bytes(store.bytes.items, store.bytes.items + store.bytes.length), c.store) << c.type;
  }
  ByteCodeGenerator gen;
  EXPECT_AGENT_FAILURE(generateVariableLoad(gen, XStringImpl<char>("V"), 0), "unexpected java type: V");
  EXPECT_AGENT_FAILURE(generateReturn(gen, XStringImpl<char>("Q")), "unexpected return type: Q");
}

}  // namespace

namespace {

// Statements before super(...) (JDK 25): the entry code of a `This`
// callback follows the super call, the catch-all covers only what follows
// it, and a probe without `This` enters before the statements.
TEST(ProbeEdgeCases, FlexibleConstructorBodies) {
#ifndef KPX_JAVA25
  GTEST_SKIP() << "no JDK 25 installed";
#else
  std::string classes = std::string(KPX_PROBE_FIXTURES) + "/java25";
  ProbeSpec withThis;
  withThis.className = "fx25/P25";
  withThis.onEnter = "(Ljava/lang/Object;[Ljava/lang/Object;)V";
  withThis.enterParameters = {param(CPK_THIS, OBJ), param(CPK_PARAMS, "[Ljava/lang/Object;")};
  withThis.onException = "(Ljava/lang/Throwable;Ljava/lang/Object;)V";
  withThis.exceptionParameters = {param(CPK_THROWN_EXCEPTION, THROWABLE), param(CPK_THIS, OBJ)};
  withThis.methods = {"<init>"};
  ProbeSpec withoutThis = withThis;
  withoutThis.enterParameters = {param(CPK_METHOD_NAME, "Ljava/lang/String;"), param(CPK_PARAMS, "[Ljava/lang/Object;")};
  withoutThis.onException = "";
  struct Case {
    const char* name;
    ProbeSpec spec;
    int entryAt;
    const char* expected;
  } cases[] = {
      {"flex_this", withThis, 34,
       "onEnter Flex [3]\nFlex(3) v=7 base=6\nFlex(-1) threw negative -1\nonEnter Flex [7]\n"
       "onUncaughtException seven 15\nFlex(7) threw seven\n"},
      {"flex_no_this", withoutThis, 0,
       "onEnter String [3]\nFlex(3) v=7 base=6\nonEnter String [-1]\nFlex(-1) threw negative -1\n"
       "onEnter String [7]\nFlex(7) threw seven\n"},
  };
  for (const Case& c : cases) {
    Probe probe = makeProbe(c.spec);
    Bytes original = readFileBytes(classes + "/fx25/Flex.class");
    bool changed = false;
    Bytes out = instrument(original, probe.descriptor.get(), &changed);
    ASSERT_TRUE(changed) << c.name;
    Bytes before = codeOf(original, "<init>");
    Bytes after = codeOf(out, "<init>");
    EXPECT_EQ(Bytes(after.begin(), after.begin() + c.entryAt), Bytes(before.begin(), before.begin() + c.entryAt));
    std::string dir = freshDirectory(c.name);
    writeFileBytes(dir + "/fx25/Flex.class", out);
    std::string command = "timeout -k 5 40 " + std::string(KPX_JAVA25) + " -Xverify:all -XX:-UsePerfData -cp " + dir +
                          ":" + classes + " fx25.Main25 2>&1";
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
    EXPECT_EQ(output, c.expected) << c.name;
  }
  // An instance-of test needs a frame behind the super call; y, stored
  // before it, would be missing there.
  ProbeSpec instanceOf = withThis;
  instanceOf.instanceOf = "java/lang/Runnable";
  Probe probe = makeProbe(instanceOf);
  Bytes original = readFileBytes(classes + "/fx25/Flex.class");
  bool changed = true;
  Bytes out;
  std::string log = logAppendedBy([&] { out = instrument(original, probe.descriptor.get(), &changed); });
  EXPECT_FALSE(changed);
  EXPECT_NE(log.find("warning: fx25.Flex.<init>(int) not instrumented by probe fx25.P25 because locals set before its "
                     "'super' or 'this' call would be lost\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(codeSummary(out, "<init>"), codeSummary(original, "<init>"));
#endif
}

}  // namespace

namespace {

// Every slot a store writes: a long or double store writes two.
TEST(ProbeEdgeCases, ModifiedVariablesAndSavedParameters) {
  struct Case {
    const char* name;
    Bytes code;
    std::vector<int> modified;
  } cases[] = {
      {"istore, astore_2, iinc", {0x03, 0x36, 0x05, 0x01, 0x4d, 0x84, 0x07, 0x01, 0xb1}, {5, 2, 7}},
      {"lstore_1 and dstore 4", {0x09, 0x40, 0x0e, 0x39, 0x04, 0xb1}, {1, 2, 4, 5}},
      {"wide dstore 300 and wide iinc 2",
       {0x0e, 0xc4, 0x39, 0x01, 0x2c, 0xc4, 0x84, 0x00, 0x02, 0x00, 0x01, 0xb1},
       {300, 301, 2}},
  };
  for (const Case& c : cases) {
    Bytes bytes = handClass("Mod", 0x9, "f", "(JI)V", 4, 400, c.code);
    std::unique_ptr<ClassFile> cls = parseClass(bytes);
    XVector<int, 10> modified;
    fillModifiedVariableIndices(cls->methods.items[0]->getCodeAttribute(), &modified);
    EXPECT_EQ(std::vector<int>(modified.items, modified.items + modified.length), c.modified) << c.name;
  }
  // f(long a, int b, long c): slots 0, 2, 3. A store into slot 1 or 4
  // breaks a and c; b stays readable.
  ProbeSpec spec;
  spec.className = "pp/X";
  spec.onReturn = "([Ljava/lang/Object;)V";
  spec.returnParameters = {param(CPK_PARAMS, "[Ljava/lang/Object;")};
  Probe probe = makeProbe(spec);
  XVectorSafe<XStringImpl<char> > types;
  for (const char* t : {"J", "I", "J"}) types.push(XStringImpl<char>(t));
  XVector<int, 10> modified;
  modified.push(1);
  modified.push(4);
  XVector<int, 10> entrySlots;
  XVector<int, 10> exitSlots;
  fillParamIndices(probe.descriptor.get(), true, &types, &modified, &entrySlots, &exitSlots);
  EXPECT_EQ(std::vector<int>(entrySlots.items, entrySlots.items + entrySlots.length), std::vector<int>({0, 2, 3}));
  EXPECT_EQ(std::vector<int>(exitSlots.items, exitSlots.items + exitSlots.length), std::vector<int>({-1, 2, -1}));
}

}  // namespace

namespace {

// A method is instrumented when it may throw what the callbacks declare, as
// Java has it: it declares the exception or, once the link check has read
// the exception's supertypes, one of them; or the exception is unchecked.
TEST(ProbeEdgeCases, CallbackExceptionsMustBeOnesTheMethodMayThrow) {
  const std::string ioSupertypes = "java/lang/Exception java/lang/Throwable ";
  const std::string runtimeSupertypes = "java/lang/RuntimeException " + ioSupertypes;
  struct Case {
    const char* exception;
    // Empty: not read yet.
    std::string supertypes;
    // declares() throws Exception; add(int, int) declares nothing.
    const char* method;
    bool changed;
  } cases[] = {{"java/io/IOException", "", "declares", false},
               {"java/io/IOException", ioSupertypes, "declares", true},
               {"java/lang/Exception", "", "declares", true},
               {"java/io/IOException", ioSupertypes, "add", false},
               {"java/lang/IllegalStateException", runtimeSupertypes, "add", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.exception) + " " + c.method + " " + c.supertypes);
    ProbeSpec spec = enterOnly();
    spec.callbackExceptions = {c.exception};
    spec.methods = {c.method};
    Probe probe = makeProbe(spec);
    if (!c.supertypes.empty()) probe.descriptor->callbackExceptionSupertypes.push(c.supertypes.c_str());
    bool changed = !c.changed;
    std::string log = logAppendedBy([&] { instrument(fixtureClass("pt/Target"), probe.descriptor.get(), &changed); });
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(log.find("because probe callbacks throw exceptions non-thrown in the method") != std::string::npos,
              !c.changed)
        << log;
  }
}

// In a class without superclass, constructors, static initializers and
// finalize are never rewritten.
TEST(ProbeEdgeCases, ObjectKeepsItsLifeCycleMethods) {
  ClassBytes c;
  c.major = 52;
  c.basic("java/lang/Object", "");
  int codeName = c.utf8("Code");
  Bytes ret = attribute(codeName, codeBody(0, 1, {0xb1}));
  for (const char* name : {"<init>", "<clinit>", "finalize", "f"}) {
    int flags = std::string(name) == "<clinit>" ? 0x8 : 0x1;
    c.methods.push_back(member(flags, c.utf8(name), c.utf8("()V"), {ret}));
  }
  Bytes original = c.build();
  Probe probe = makeProbe(enterOnly());
  bool changed = false;
  Bytes out = instrument(original, probe.descriptor.get(), &changed);
  EXPECT_TRUE(changed);
  for (const char* name : {"<init>", "<clinit>", "finalize"}) EXPECT_EQ(codeOf(out, name), Bytes({0xb1})) << name;
  EXPECT_EQ(codeOf(out, "f").size(), 4u);
}

// An exception-side callback alone adds entry code only to save a written
// parameter it reads.
TEST(ProbeEdgeCases, ExceptionCallbackAloneAddsEntryCodeOnlyToSaveParameters) {
  Bytes original = fixtureClass("pt/Target");
  Bytes before = codeOf(original, "inc");
  struct Case {
    std::vector<CallbackParameter> parameters;
    const char* descriptor;
    Bytes entry;
  } cases[] = {
      {{param(CPK_THROWN_EXCEPTION, THROWABLE)}, "(Ljava/lang/Throwable;)V", {}},
      // inc(int a) writes a: iload_1, istore_2 keep its value for the handler.
      {{param(CPK_THROWN_EXCEPTION, THROWABLE), param(CPK_PARAM, "I", 1)}, "(Ljava/lang/Throwable;I)V", {0x1b, 0x3d}},
  };
  for (const Case& c : cases) {
    ProbeSpec spec;
    spec.className = "pp/X";
    spec.onException = c.descriptor;
    spec.exceptionParameters = c.parameters;
    spec.methods = {"inc"};
    Probe probe = makeProbe(spec);
    bool changed = false;
    Bytes after = codeOf(instrument(original, probe.descriptor.get(), &changed), "inc");
    ASSERT_TRUE(changed);
    Bytes expected = c.entry;
    expected.insert(expected.end(), before.begin(), before.end());
    EXPECT_EQ(Bytes(after.begin(), after.begin() + expected.size()), expected);
  }
}

}  // namespace
