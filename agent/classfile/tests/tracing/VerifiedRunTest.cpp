// Instrumented classes run by a JVM under -Xverify:all against the stub
// runtime class: javac's output, and hand-assembled creation patterns that
// javac never writes, among them the two that a literal reading of the
// rules gets wrong (a new before dup_x1, a new, dup, pop inside another
// creation) and a method that fits only on the retry without line calls.
#include "AssembledClasses.h"
#include "TracingTestSupport.h"

#include "startup/AgentFlags.h"

namespace kpxtest {
namespace {

uint8_t hi(int v) { return static_cast<uint8_t>(v >> 8); }
uint8_t lo(int v) { return static_cast<uint8_t>(v); }

int countOf(const std::vector<std::string>& lines, const std::string& what) {
  int n = 0;
  for (const std::string& l : lines) n += l.find(what) != std::string::npos;
  return n;
}

Bytes instrumentBytes(TracingTest& test, const Bytes& in, bool alloc, bool tracing, std::string* log = nullptr) {
  auto cf = parse(in);
  std::string text = logAppendedBy([&] {
    bool tooLong = false;
    instrumentForTracingAndAllocation(cf.get(), &tooLong, TracingAllocationRequest{.allocation = alloc, .tracing = tracing});
    EXPECT_FALSE(tooLong);
  });
  if (log != nullptr) *log = text;
  (void)test;
  return write(*cf);
}

TEST_F(TracingTest, JavacFixturesRunAsBeforeWithBothFlags) {
  int status = 0;
  std::string original = runCommand(javaCommand() + " -cp " + KPX_TRACING_CLASSES + " Fx 2>&1", &status);
  ASSERT_EQ(status, 0) << original;
  std::vector<std::pair<std::string, Bytes> > classes;
  for (const char* name : {"Fx", "Fx$A", "Fx$B", "Fx$Box"}) {
    classes.push_back({name, instrumentBytes(*this, readFixture(name), true, true)});
  }
  std::string edited = runVerified("fx", classes, "Fx", &status);
  EXPECT_EQ(status, 0) << edited;
  EXPECT_EQ(edited, original);
}

// Constructors that fail before their super or this call, inside it, in a
// field initializer or an initializer block, or overflow the stack in the
// arguments of this(...): the classes verify, and every traced frame that
// the exception ends exits by exception (the stub runtime class counts
// them; without the instrumentation there are none), but for a frame that
// ends in its super or this call, which the verifier lets no handler cover
// (the tracing natives read those off the stack).
TEST_F(TracingTest, ConstructorsEndingByExceptionsExitWhereverTheyFailed) {
  int status = 0;
  std::vector<std::pair<std::string, Bytes> > classes;
  for (const char* name : {"Ctors", "Ctors$Base", "Ctors$Arg", "Ctors$Chained", "Ctors$Field", "Ctors$Block",
                           "Ctors$Inner", "Ctors$Deep", "Ctors$1"}) {
    classes.push_back({name, instrumentBytes(*this, readFixture(name), true, true)});
  }
  std::string edited = runVerified("ctors", classes, "Ctors", &status);
  EXPECT_EQ(status, 0) << edited;
  // Each case's frames: the lambda that makes the object, then those named.
  const char* expected[][2] = {
      {"argument: NumberFormatException", "3"},          // parse, Arg before super
      {"base: IllegalArgumentException", "2"},           // Base (Arg in super)
      {"chained argument: NumberFormatException", "3"},  // parse, Chained before this
      {"chained base: IllegalArgumentException", "2"},   // Base (both Chained in this and super)
      {"field: IllegalStateException", "3"},             // check, Field behind super
      {"block: IllegalStateException", "2"},             // Block behind super
      {"inner: NumberFormatException", "3"},             // parse, Inner before super
      {"anonymous: IllegalArgumentException", "2"},      // Base (the anonymous class in super)
      {"made: made Chained", "0"},
  };
  std::string lines;
  for (const auto& line : expected) lines += std::string(line[0]) + ", exits by exception " + line[1] + "\n";
  EXPECT_EQ(edited, lines + "overflow: StackOverflowError\n");
}

// The same in class files of before Java 6, which the JVM verifies by
// inferring their types: the exit covering a constructor's code before its
// super call passes that verifier too.
TEST_F(TracingTest, ConstructorsOfClassFilesWithoutStackMapsVerify) {
  auto oldVersion = [](Bytes bytes) {
    bytes[6] = 0;
    bytes[7] = 49;
    return bytes;
  };
  std::vector<std::pair<std::string, Bytes> > original;
  std::vector<std::pair<std::string, Bytes> > edited;
  for (const char* name : {"Legacy", "Legacy$Base", "Legacy$Arg"}) {
    original.push_back({name, oldVersion(readFixture(name))});
    edited.push_back({name, instrumentBytes(*this, original.back().second, false, true)});
  }
  auto arg = parse(edited.back().second);
  EXPECT_EQ(exceptionEntries(method(*arg, "<init>")->getCodeAttribute()).size(), 4u) << "both exits, with guards";
  int status = 0;
  std::string before = runVerified("legacy-original", original, "Legacy", &status);
  ASSERT_EQ(status, 0) << before;
  EXPECT_EQ(before, "java.lang.NumberFormatException\njava.lang.IllegalArgumentException\nmade\n");
  std::string after = runVerified("legacy", edited, "Legacy", &status);
  EXPECT_EQ(status, 0) << after;
  EXPECT_EQ(after, before);
}

// Methods of the class "Patterns", each returning normally when verified.
Bytes patterns(int* objectInit, int* builderInit) {
  return assemble("Patterns", [&](ClassBytes& c) {
    int object = c.cls("java/lang/Object");
    int builder = c.cls("java/lang/StringBuilder");
    int init = methodRef(c, "java/lang/Object", "<init>", "()V");
    int sbInit = methodRef(c, "java/lang/StringBuilder", "<init>", "()V");
    *objectInit = init;
    *builderInit = sbInit;
    std::vector<AssembledMethod> methods = {
        // new without dup: the instrumentation makes the copy.
        {.name = "noDup", .descriptor = "()V", .maxStack = 1, .maxLocals = 0,
         .code = {187, hi(object), lo(object), 183, hi(init), lo(init), 177}},
        // The obfuscators' new, swap, ifne: dup_x1 puts the copy under the
        // swapped value.
        {.name = "swapped", .descriptor = "()V", .maxStack = 2, .maxLocals = 0,
         .code = {4, 187, hi(object), lo(object), 95, 154, 0, 3, 183, hi(init), lo(init), 177},
         .frames = Out().u1(255).u2(8).u2(0).u2(1).u1(8).u2(1).bytes, .frameCount = 1},
        // A new without dup whose reference dup_x1 then moves: untracked.
        {.name = "moved", .descriptor = "()V", .maxStack = 3, .maxLocals = 0,
         .code = {187, hi(object), lo(object), 3, 90, 87, 183, hi(init), lo(init), 87, 177}},
        // new; dup_x1: after the constructor the object is not on top.
        {.name = "dupX1", .descriptor = "()Ljava/lang/Object;", .maxStack = 3, .maxLocals = 0,
         .code = {3, 187, hi(object), lo(object), 90, 183, hi(init), lo(init), 87, 176}},
        // new, dup, pop inside another creation: its constructor call must
        // not pair with the outer creation.
        {.name = "dupPop", .descriptor = "()Ljava/lang/Object;", .maxStack = 4, .maxLocals = 0,
         .code = {187, hi(builder), lo(builder), 89, 187, hi(object), lo(object), 89, 87, 183, hi(init), lo(init), 183,
                  hi(sbInit), lo(sbInit), 176}},
    };
    int self = c.cls("Patterns");
    (void)self;
    Bytes main;
    for (const char* name : {"noDup", "swapped", "moved", "dupX1", "dupPop"}) {
      std::string descriptor = methods.size() > 0 && (std::string(name) == "dupX1" || std::string(name) == "dupPop")
                                   ? "()Ljava/lang/Object;"
                                   : "()V";
      int ref = methodRef(c, "Patterns", name, descriptor);
      main.insert(main.end(), {184, hi(ref), lo(ref)});
      if (descriptor != "()V") main.push_back(87);
    }
    main.push_back(177);
    methods.push_back({.name = "main", .descriptor = "([Ljava/lang/String;)V", .code = main});
    return methods;
  });
}

TEST_F(TracingTest, CreationPatternsGetTheirCallsOrNoneAndVerify) {
  int objectInit = 0;
  int builderInit = 0;
  Bytes in = patterns(&objectInit, &builderInit);
  std::string log;
  Bytes out = instrumentBytes(*this, in, true, false, &log);
  auto cf = parse(out);
  int object = perClass("java.lang.Object");
  int builder = perClass("java.lang.StringBuilder");
  // new without dup: dup and three nops after it, nop and the call after
  // the constructor.
  std::vector<std::string> noDup = listing(*cf, method(*cf, "noDup")->getCodeAttribute());
  std::vector<std::string> expected = {"0 iconst_m1", "1 wide istore 0", "5 nop", "6 nop", "7 nop",
                                       "8 new java/lang/Object", "11 dup", "12 nop", "13 nop", "14 nop",
                                       "15 invokespecial java/lang/Object.<init>:()V", "18 nop"};
  int m = methodIndexOf("Patterns", "noDup", "()", "void", "");
  for (const std::string& l : allocationCall(19, 0, object, 0, siteCounter(m, 0, object))) expected.push_back(l);
  expected.push_back("42 return");
  EXPECT_EQ(joined(noDup), joined(expected));
  std::vector<std::string> swapped = listing(*cf, method(*cf, "swapped")->getCodeAttribute());
  ASSERT_GE(swapped.size(), 8u) << joined(swapped);
  EXPECT_EQ(swapped[6], "9 new java/lang/Object");
  EXPECT_EQ(swapped[7], "12 dup_x1");
  EXPECT_EQ(countOf(swapped, "kpxInit"), 1);
  // Re-marked and untracked: four nops, no call.
  std::vector<std::string> moved = listing(*cf, method(*cf, "moved")->getCodeAttribute());
  EXPECT_EQ(moved[6], "11 nop");
  EXPECT_EQ(countOf(moved, "kpxInit"), 0);
  EXPECT_EQ(countOf(moved, " dup\n") + countOf(moved, " dup"), countOf(moved, " dup_x1"));
  EXPECT_EQ(countOf(listing(*cf, method(*cf, "dupX1")->getCodeAttribute()), "kpxInit"), 0);
  std::vector<std::string> dupPop = listing(*cf, method(*cf, "dupPop")->getCodeAttribute());
  EXPECT_EQ(countOf(dupPop, "kpxInit"), 1);
  int mDupPop = methodIndexOf("Patterns", "dupPop", "()", "java.lang.Object", "");
  EXPECT_EQ(countOf(dupPop, "ldc_w " + std::to_string(builder)), 1);
  EXPECT_EQ(countOf(dupPop, "ldc2_w " + std::to_string(siteCounter(mDupPop, 0, builder))), 1);
  EXPECT_NE(log.find("warning: obfuscated bytecode of a known type was detected\n"), std::string::npos) << log;
  EXPECT_NE(log.find("warning: cannot inject object allocation callback due to a bad bytecode pattern (scala?): "
                     "Patterns dupPop\n"),
            std::string::npos)
      << log;
  int status = 0;
  std::string output = runVerified("patterns", {{"Patterns", out}}, "Patterns", &status);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "");
}

// F1.m(int): new Integer(c ? 1 : 2) without dup (the constructor's
// reference is the only one), then `calls` static calls: too long with
// line calls, short enough without.
Bytes fitsOnlyWithoutLines(int calls) {
  return assemble("F1", [&](ClassBytes& c) {
    int integer = c.cls("java/lang/Integer");
    int init = methodRef(c, "java/lang/Integer", "<init>", "(I)V");
    int n = methodRef(c, "F1", "n", "()V");
    int m = methodRef(c, "F1", "m", "(I)V");
    Bytes code = {187, hi(integer), lo(integer), 26, 153, 0, 7, 4, 167, 0, 4, 5, 183, hi(init), lo(init)};
    for (int i = 0; i < calls; i++) code.insert(code.end(), {184, hi(n), lo(n)});
    code.push_back(177);
    // At 11: stack [new@0]; at 12: stack [new@0, int].
    Bytes frames = Out().u1(255).u2(11).u2(1).u1(1).u2(1).u1(8).u2(0)
                       .u1(255).u2(0).u2(1).u1(1).u2(2).u1(8).u2(0).u1(1).bytes;
    return std::vector<AssembledMethod>{
        {.name = "n", .descriptor = "()V", .maxStack = 0, .maxLocals = 0, .code = {177}},
        {.name = "m", .descriptor = "(I)V", .maxStack = 2, .maxLocals = 1, .code = code, .frames = frames,
         .frameCount = 2, .lines = true},
        {.name = "main", .descriptor = "([Ljava/lang/String;)V", .maxStack = 1,
         .code = {4, 184, hi(m), lo(m), 3, 184, hi(m), lo(m), 177}}};
  });
}

TEST_F(TracingTest, AMethodThatFitsOnlyOnTheRetryVerifies) {
  // Large methods get line calls only while CPU tracing runs.
  long savedStatus = ourStatus;
  ourStatus = (ourStatus & ~0x100cL) | 0xc;
  std::string log;
  Bytes out = instrumentBytes(*this, fitsOnlyWithoutLines(6000), true, true, &log);
  ourStatus = savedStatus;
  EXPECT_NE(log.find("tracing=on: large method: 18016 F1.m(int)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("warning: resulting bytecode is too long, trying a fallback: F1 m (I)V\n"), std::string::npos)
      << log;
  auto cf = parse(out);
  CodeAttribute* code = method(*cf, "m")->getCodeAttribute();
  EXPECT_EQ(countOf(listing(*cf, code), "kpxMethodLine"), 0);
  EXPECT_EQ(countOf(listing(*cf, code), "kpxInit"), 1);
  // The frames inside the creation hold the reference and its one copy;
  // the exit by exception and its guard have the last two.
  ASSERT_EQ(code->frames.length, 5);
  EXPECT_EQ(code->frames[1]->stack.length, 2);
  EXPECT_EQ(code->frames[2]->stack.length, 3);
  int status = 0;
  std::string output = runVerified("retry", {{"F1", out}}, "F1", &status);
  EXPECT_EQ(status, 0) << output;
}

}  // namespace
}  // namespace kpxtest
