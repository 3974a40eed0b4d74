// The class driver: which methods it instruments, the references it always
// creates, the fallback without line calls, the stop at the first method
// that does not fit, method records, and its log lines.
#include "AssembledClasses.h"
#include "TracingTestSupport.h"

#include "classfile/OpCodes.h"
#include "probes/Probes.h"
#include "startup/AgentFlags.h"
#include "startup/ClassNameFilter.h"

namespace kpxtest {
namespace {

uint8_t hi16(int v) { return static_cast<uint8_t>(v >> 8); }
uint8_t lo16(int v) { return static_cast<uint8_t>(v); }

bool startsWithEntry(MethodInfo* m) { return m->getCodeAttribute()->code[0] == 0x13; }

int flagsOf(int methodIndex) { return ourDB->methodTable->getRecord(methodIndex, true)->flags; }

TEST_F(TracingTest, NothingRequestedLeavesTheClassAlone) {
  auto cf = loadFixture("Fx");
  int pool = cf->getConstantPool().length;
  Bytes before = write(*cf);
  EXPECT_FALSE(instrument(*cf, false, false));
  EXPECT_EQ(cf->getConstantPool().length, pool);
  EXPECT_EQ(write(*cf), before);
}

TEST_F(TracingTest, AClassOfTrivialMethodsStillGainsTheReferences) {
  Bytes bytes = assemble("Trivial", [](ClassBytes&) {
    return std::vector<AssembledMethod>{{.name = "m", .descriptor = "()I", .code = {3, 172}}};
  });
  auto cf = parse(bytes);
  int pool = cf->getConstantPool().length;
  std::string log = logAppendedBy([&] { EXPECT_FALSE(instrument(*cf, true, true)); });
  EXPECT_EQ(poolTail(*cf, pool).size(), 17u);
  EXPECT_EQ(cf->getMethods()[0]->getCodeAttribute()->getCodeLength(), 2);
  EXPECT_NE(log.find("-skip (should_skip): Trivial m ()I\n"), std::string::npos) << log;
}

TEST_F(TracingTest, ObjectsInitializerAndFinalizerAreNeverInstrumented) {
  int ref = 0;
  Bytes bytes = assemble(
      "java/lang/Object",
      [&](ClassBytes& c) {
        ref = methodRef(c, "java/lang/Object", "hashCode", "()I");
        Bytes call = {42, 182, static_cast<uint8_t>(ref >> 8), static_cast<uint8_t>(ref), 87, 177};
        Bytes staticCall = {1, 182, static_cast<uint8_t>(ref >> 8), static_cast<uint8_t>(ref), 87, 177};
        return std::vector<AssembledMethod>{
            {.flags = 8, .name = "<clinit>", .descriptor = "()V", .maxLocals = 0, .code = staticCall},
            {.flags = 4, .name = "finalize", .descriptor = "()V", .code = call},
            {.flags = 1, .name = "touch", .descriptor = "()V", .code = call}};
      },
      61);
  auto cf = parse(bytes);
  EXPECT_TRUE(instrument(*cf, true, true));
  EXPECT_FALSE(startsWithEntry(cf->getMethods()[0]));
  EXPECT_FALSE(startsWithEntry(cf->getMethods()[1]));
  EXPECT_TRUE(startsWithEntry(cf->getMethods()[2]));
}

// The counting hooks take the thread's id; Java 19 and later's getId calls
// threadId(), which the skip rule would let through.
TEST_F(TracingTest, ThreadsIdMethodsThatTheHooksCallAreNeverInstrumented) {
  Bytes bytes = assemble("java/lang/Thread", [](ClassBytes& c) {
    int threadId = methodRef(c, "java/lang/Thread", "threadId", "()J");
    Bytes call = {42, 182, static_cast<uint8_t>(threadId >> 8), static_cast<uint8_t>(threadId), 173};
    return std::vector<AssembledMethod>{{.flags = 1, .name = "getId", .descriptor = "()J", .code = call},
                                        {.flags = 17, .name = "threadId", .descriptor = "()J", .code = call},
                                        {.flags = 1, .name = "getIdLater", .descriptor = "()J", .code = call},
                                        {.flags = 1, .name = "getId", .descriptor = "(J)J", .code = call}};
  });
  auto cf = parse(bytes);
  std::string log = logAppendedBy([&] { EXPECT_TRUE(instrument(*cf, true, true)); });
  EXPECT_FALSE(startsWithEntry(cf->getMethods()[0]));
  EXPECT_FALSE(startsWithEntry(cf->getMethods()[1]));
  EXPECT_TRUE(startsWithEntry(cf->getMethods()[2]));
  EXPECT_TRUE(startsWithEntry(cf->getMethods()[3]));
  EXPECT_NE(log.find("-skip (runtime_hook): java.lang.Thread getId ()J\n"), std::string::npos) << log;
}

TEST_F(TracingTest, InstrumentedMethodsCarryTheFlagAndTheCurrentStamp) {
  ourDB->currentStamp = 7;
  auto cf = loadFixture("Fx");
  std::string log = logAppendedBy([&] { EXPECT_TRUE(instrument(*cf, true, true)); });
  int f = methodIndexOf("Fx", "f", "(int)", "int", "Fx.java");
  EXPECT_EQ(flagsOf(f) & METHOD_FLAG_INSTRUMENTED, METHOD_FLAG_INSTRUMENTED);
  EXPECT_EQ(ourDB->methodTable->getRecord(f, false)->stamp, 7);
  // g is skipped: registered by nobody, so its record is new and bare.
  int g = methodIndexOf("Fx", "g", "(int)", "int", "Fx.java");
  EXPECT_EQ(flagsOf(g) & METHOD_FLAG_INSTRUMENTED, 0);
  // Debug lines name the reason: the opcode that forbade skipping, or -2
  // and -3 for long methods and loops.
  EXPECT_NE(log.find("-skip (should_skip): Fx g (I)I\n"), std::string::npos) << log;
  EXPECT_NE(log.find("bci_TA (184): Fx f (I)I\n"), std::string::npos) << log;
  EXPECT_NE(log.find("bci_TA (108): Fx divide (II)I\n"), std::string::npos) << log;
  EXPECT_NE(log.find("bci_TA (-2): Fx arrays (I)Ljava/lang/Object;\n"), std::string::npos) << log;
  EXPECT_NE(log.find("bci_TA (-3): Fx loop (I)I\n"), std::string::npos) << log;
  EXPECT_NE(log.find("-skip (should_skip): Fx straight (II)I\n"), std::string::npos) << log;
}

TEST_F(TracingTest, FilteredMethodsAreLoggedOncePerText) {
  ClassNameFilter* saved = Probes::ourBCIFilter;
  Probes::ourBCIFilter = new ClassNameFilter("Fx$Cov:get()");
  auto cf = loadFixture("Fx$Cov");
  std::string log = logAppendedBy([&] { EXPECT_TRUE(instrument(*cf, true, true)); });
  delete Probes::ourBCIFilter;
  Probes::ourBCIFilter = saved;
  const std::string line = "-skip (bci_filter): Fx$Cov.get()\n";
  size_t first = log.find(line);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
  for (int i = 0; i < cf->getMethods().length; i++) {
    MethodInfo* m = cf->getMethods()[i];
    EXPECT_EQ(startsWithEntry(m), text(m->getName()) == "<init>") << text(m->getName());
  }
}

TEST_F(TracingTest, AllocationAloneLeavesMethodsWithoutCreationsWithoutEntryCode) {
  auto cf = loadFixture("Fx");
  CodeAttribute* before = method(*cf, "f")->getCodeAttribute();
  Bytes old(before->code, before->code + before->getCodeLength());
  int pool = cf->getConstantPool().length;
  EXPECT_TRUE(instrument(*cf, true, false));
  CodeAttribute* f = method(*cf, "f")->getCodeAttribute();
  EXPECT_EQ(Bytes(f->code, f->code + f->getCodeLength()), old);
  EXPECT_EQ(f->maxLocals, 1);
  // Only the creation sites' constants follow the runtime references.
  for (const std::string& entry : poolTail(*cf, pool)) {
    EXPECT_NE(entry, "Integer " + std::to_string(methodIndexOf("Fx", "f", "(int)", "int", "Fx.java")));
  }
  std::vector<std::string> withDup = listing(*cf, method(*cf, "withDup")->getCodeAttribute());
  EXPECT_EQ(withDup[0], "0 iconst_m1");
  EXPECT_EQ(withDup[5], "8 new java/lang/StringBuilder");
}

TEST_F(TracingTest, BigMethodIsLargeThenTooLongWithAndWithoutLines) {
  auto cf = loadFixture("Big");
  bool tooLong = false;
  std::string log = logAppendedBy([&] { EXPECT_FALSE(instrument(*cf, true, true, &tooLong)); });
  EXPECT_TRUE(tooLong);
  size_t large = log.find("tracing=off: large method: 43733 Big.big(int)\n");
  size_t fallback = log.find("warning: resulting bytecode is too long, trying a fallback: Big big (I)I\n");
  size_t failed = log.find("warning: cannot instrument method because resulting bytecode is too long: Big big (I)I\n");
  EXPECT_NE(large, std::string::npos) << log;
  EXPECT_NE(fallback, std::string::npos) << log;
  EXPECT_NE(failed, std::string::npos) << log;
  EXPECT_LT(large, fallback);
  EXPECT_LT(fallback, failed);
  EXPECT_TRUE(ourClassesWithLargeMethods.contains("Big"));
  MethodInfo* big = method(*cf, "big");
  EXPECT_EQ(big->getCodeAttribute()->getCodeLength(), 43733);
  // Rolled back whole: no added locals.
  EXPECT_EQ(big->getCodeAttribute()->maxLocals, 1);
}

TEST_F(TracingTest, ALargeClassInitializerStillGetsLineCalls) {
  auto cf = loadFixture("BigInit");
  ASSERT_GE(method(*cf, "<clinit>")->getCodeAttribute()->getCodeLength(), 2048);
  std::string log = logAppendedBy([&] { EXPECT_TRUE(instrument(*cf, false, true)); });
  EXPECT_EQ(log.find("large method"), std::string::npos) << log;
  EXPECT_FALSE(ourClassesWithLargeMethods.contains("BigInit"));
  std::vector<std::string> lines = listing(*cf, method(*cf, "<clinit>")->getCodeAttribute());
  int calls = 0;
  for (const std::string& line : lines) calls += line.find("kpxMethodLine") != std::string::npos;
  // Integer.getInteger, its unboxing, and 300 bitCount calls.
  EXPECT_EQ(calls, 302);
}

TEST_F(TracingTest, TheFirstMethodThatDoesNotFitStopsTheClass) {
  auto cf = loadFixture("Five");
  bool tooLong = false;
  EXPECT_FALSE(instrument(*cf, false, true, &tooLong));
  EXPECT_TRUE(tooLong);
  EXPECT_TRUE(startsWithEntry(method(*cf, "m1")));
  EXPECT_TRUE(startsWithEntry(method(*cf, "m2")));
  EXPECT_FALSE(startsWithEntry(method(*cf, "m3")));
  EXPECT_FALSE(startsWithEntry(method(*cf, "m4")));
  EXPECT_FALSE(startsWithEntry(method(*cf, "m5")));
  EXPECT_NE(flagsOf(methodIndexOf("Five", "m2", "(int)", "int", "Five.java")) & METHOD_FLAG_INSTRUMENTED, 0);
  EXPECT_EQ(flagsOf(methodIndexOf("Five", "m4", "(int)", "int", "Five.java")) & METHOD_FLAG_INSTRUMENTED, 0);
}

bool hasLineCall(ClassFile& cf, MethodInfo* m) {
  for (const std::string& line : listing(cf, m->getCodeAttribute())) {
    if (line.find("kpxMethodLine") != std::string::npos) return true;
  }
  return false;
}

TEST_F(TracingTest, JspClassesAndTheServletMethodGetNoLineCalls) {
  auto page = loadFixture("Page");
  std::string log = logAppendedBy([&] { EXPECT_TRUE(instrument(*page, false, true)); });
  EXPECT_NE(log.find("-lines (jsp_class): Page\n"), std::string::npos) << log;
  for (const std::string& entry : poolTail(*page, 1)) EXPECT_EQ(entry.find("kpxMethodLine"), std::string::npos);
  EXPECT_TRUE(startsWithEntry(method(*page, "calls")));
  EXPECT_FALSE(hasLineCall(*page, method(*page, "calls")));

  auto servlet = loadFixture("Servlet");
  log = logAppendedBy([&] { EXPECT_TRUE(instrument(*servlet, false, true)); });
  EXPECT_FALSE(hasLineCall(*servlet, method(*servlet, "_jspService")));
  EXPECT_TRUE(hasLineCall(*servlet, method(*servlet, "other")));
  EXPECT_NE(log.find("-lines (jsp_method): Servlet._jspService(javax.servlet.http.HttpServletRequest, "
                     "javax.servlet.http.HttpServletResponse)\n"),
            std::string::npos)
      << log;
}

TEST_F(TracingTest, BadCodeThrowsOutOfTheDriver) {
  struct Case {
    const char* what;
    Bytes code;
    const char* failure;
  } cases[] = {
      {"undefined opcode", {4, 203, 177}, "Wrong instruction opcode found: 203"},
      {"invoke cut off", {4, 87, 184, 0}, "Wrong instruction opcode found: 184"},
      {"bad newarray type", {4, 188, 3, 87, 177}, "unexpected primitive type: 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes code = c.code;
    auto cf = parse(assemble("Bad", [&](ClassBytes&) {
      return std::vector<AssembledMethod>{{.name = "m", .descriptor = "()V", .code = code}};
    }));
    EXPECT_AGENT_FAILURE(instrument(*cf, true, true), c.failure);
  }
}

TEST_F(TracingTest, CodeOfExactly65535BytesFitsAndOneMoreDoesNot) {
  // Tracing alone: 13 bytes of entry and 10 before the return.
  for (int extra : {0, 1}) {
    int length = 65535 - 13 - 10 + extra;
    auto cf = parse(assemble("Exact", [&](ClassBytes& c) {
      int ref = methodRef(c, "Exact", "n", "()V");
      Bytes code = {184, static_cast<uint8_t>(ref >> 8), static_cast<uint8_t>(ref)};
      code.resize(length - 1, 0);
      code.push_back(177);
      return std::vector<AssembledMethod>{{.name = "m", .descriptor = "()V", .code = code}};
    }));
    bool tooLong = false;
    bool ok = instrument(*cf, false, true, &tooLong);
    EXPECT_EQ(ok, extra == 0) << extra;
    EXPECT_EQ(tooLong, extra == 1) << extra;
    EXPECT_EQ(cf->getMethods()[0]->getCodeAttribute()->getCodeLength(), extra == 0 ? 65535 : length);
  }
}

TEST_F(TracingTest, ABranchOutOfReachWithLinesFitsWithout) {
  // iload_0; ifeq over 3,000 calls to the return: 9,000 bytes apart, 39,000
  // with line calls, which a 16-bit offset cannot reach.
  auto cf = parse(assemble(
      "Reach",
      [](ClassBytes& c) {
        int ref = methodRef(c, "Reach", "n", "()V");
        Bytes code = {26, 153, hi16(9003), lo16(9003)};
        for (int i = 0; i < 3000; i++) code.insert(code.end(), {184, hi16(ref), lo16(ref)});
        code.push_back(177);
        return std::vector<AssembledMethod>{{.name = "m", .descriptor = "(I)V", .code = code, .lines = true}};
      },
      49));
  long savedStatus = ourStatus;
  ourStatus = (ourStatus & ~0x100cL) | 0xc;
  std::string log = logAppendedBy([&] { EXPECT_TRUE(instrument(*cf, false, true)); });
  ourStatus = savedStatus;
  EXPECT_NE(log.find("warning: resulting bytecode is too long, trying a fallback: Reach m (I)V\n"), std::string::npos)
      << log;
  std::vector<std::string> lines = listing(*cf, cf->getMethods()[0]->getCodeAttribute());
  // Entry 13, iload_0, the branch to the exit call before the return, and
  // the exit by exception (9 instructions) behind it.
  int m = methodIndexOf("Reach", "m", "(int)", "void", "");
  EXPECT_EQ(lines[5], "14 ifeq 9017") << lines[5];
  EXPECT_EQ(lines[lines.size() - 13], "9017 ldc_w " + std::to_string(m));
  EXPECT_EQ(lines[lines.size() - 10], "9027 return");
  EXPECT_EQ(joined(std::vector<std::string>(lines.end() - 9, lines.end())), joined(exitByException(9028, m, 1)));
}

TEST_F(TracingTest, JumpsToAReturnOrACallLandOnTheCodeBeforeIt) {
  auto cf = parse(assemble(
      "Jumps",
      [](ClassBytes& c) {
        int ref = methodRef(c, "Jumps", "n", "()V");
        Bytes code = {26,  153, 0, 9,   // 0 iload_0, 1 ifeq -> 10 (return)
                      167, 0,   3,      // 4 goto -> 7 (the call)
                      184, static_cast<uint8_t>(ref >> 8), static_cast<uint8_t>(ref),  // 7 invokestatic n
                      177};             // 10 return
        return std::vector<AssembledMethod>{{.name = "m", .descriptor = "(I)V", .code = code, .lines = true}};
      },
      49));
  EXPECT_TRUE(instrument(*cf, false, true));
  std::vector<std::string> lines = listing(*cf, cf->getMethods()[0]->getCodeAttribute());
  // Entry 13; iload_0 at 13, ifeq at 14, goto at 17, line call at 20, the
  // call at 30, exit call at 33, return at 43.
  EXPECT_EQ(lines[5], "14 ifeq 33") << joined(lines);
  EXPECT_EQ(lines[6], "17 goto 20") << joined(lines);
  EXPECT_EQ(lines[7], "20 sipush 1") << joined(lines);
  EXPECT_EQ(lines[lines.size() - 10], "43 return") << joined(lines);
}

}  // namespace
}  // namespace kpxtest
