// The bytecode kit's building blocks: instruction lengths, the generated-
// code buffer, branch tables and their relocation, local-variable moves,
// switch and creation-site detection, and the rule that leaves trivial
// methods alone. Bad offsets and cut-off instructions end in the agent's
// failure, never in a read outside the code.
#include <gtest/gtest.h>

#include <classfile_constants.h>

#include <vector>

#include "ClassBytes.h"
#include "agent/foundation/tests/LogCapture.h"
#include "classfile/ByteCodeGenerator.h"
#include "classfile/CodeAttribute.h"
#include "classfile/CodeRelocation.h"
#include "classfile/InstrumentationSupport.h"
#include "classfile/NewOpCodeDetector.h"
#include "classfile/OffsetTable.h"
#include "classfile/OpCodes.h"
#include "classfile/SwitchDetector.h"
#include "startup/Options.h"

using namespace kpxtest;

namespace {

const char* chars(const Bytes& b) { return reinterpret_cast<const char*>(b.data()); }
int size(const Bytes& b) { return static_cast<int>(b.size()); }

TEST(OpCodes, LengthsAgreeWithTheJdkTable) {
  const unsigned char jdk[] = JVM_OPCODE_LENGTH_INITIALIZER;
  ASSERT_EQ(sizeof(jdk), 202u);
  for (int op = 0; op < 256; op++) {
    int expected;
    if (op < 202) {
      // The JDK marks switches 99 and wide 0: both are variable here.
      expected = (jdk[op] == 0 || jdk[op] == 99) ? -1 : jdk[op];
    } else {
      expected = (op == 202 || op == 254 || op == 255) ? 1 : -1;
    }
    EXPECT_EQ(ourOpCodeLength[op], expected) << "opcode " << op;
  }
}

TEST(OpCodes, VariableLengthInstructions) {
  struct Case {
    const char* what;
    Bytes code;
    int pos;
    int length;  // 0: fails as a wrong opcode
  } cases[] = {
      {"wide iinc", {196, 132, 0, 1, 0, 1}, 0, 6},
      {"wide iload", {196, 21, 1, 0}, 0, 4},
      {"tableswitch 0..2 at 0 ends at 28",
       {170, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}, 0, 28},
      {"tableswitch with high below low", {170, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 5, 0, 0, 0, 2}, 0, 16},
      {"lookupswitch with one pair at 1", {0, 171, 0, 0, 0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 9}, 1, 19},
      {"lookupswitch with no pairs", {171, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0}, 0, 12},
      {"sipush", {17, 1, 2}, 0, 3},
      // Cut off by the code's end.
      {"wide without operand", {196}, 0, 0},
      {"wide iinc cut", {196, 132, 0, 1}, 0, 0},
      {"sipush cut", {17, 1}, 0, 0},
      {"tableswitch header cut", {170, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0}, 0, 0},
      {"tableswitch jumps cut", {170, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1}, 0, 0},
      {"tableswitch with a huge range", {170, 0, 0, 0, 0, 0, 0, 9, 0x80, 0, 0, 0, 0x7f, 0xff, 0xff, 0xff}, 0, 0},
      {"lookupswitch pairs cut", {171, 0, 0, 0, 0, 0, 0, 9, 0x7f, 0xff, 0xff, 0xff}, 0, 0},
      {"undefined opcode", {203}, 0, 0},
  };
  for (const Case& c : cases) {
    if (c.length > 0) {
      EXPECT_EQ(instructionLengthAt(c.code.data(), size(c.code), c.pos), c.length) << c.what;
    } else {
      std::string expected = "Wrong instruction opcode found: " + std::to_string(c.code[c.pos]);
      EXPECT_AGENT_FAILURE(instructionLengthAt(c.code.data(), size(c.code), c.pos), expected.c_str());
    }
  }
}

TEST(ByteCodeGenerator, BranchesAndCopies) {
  ByteCodeGenerator g;
  EXPECT_EQ(g.bytes.length, 0);
  for (int i = 0; i < 10; i++) g.bytes.push(0);
  g.openBranches.push(g.bytes.length);
  g.bytes.push(153);
  g.pushShortValue(0);
  for (int i = 0; i < 7; i++) g.bytes.push(0);
  ASSERT_EQ(g.bytes.length, 20);
  unsigned char out[64];
  EXPECT_AGENT_FAILURE(g.applyTo(out), "assertion failed");
  g.if_end();
  EXPECT_EQ(g.bytes[11], 0);
  EXPECT_EQ(g.bytes[12], 10);
  ASSERT_EQ(g.framePositions.length, 1);
  EXPECT_EQ(g.framePositions[0], 20);
  EXPECT_EQ(g.applyTo(out), 20);
  EXPECT_EQ(out[10], 153);
  EXPECT_EQ(out[12], 10);
  EXPECT_AGENT_FAILURE(g.if_end(), "op=xvector::pop");

  // u2 values big-endian, growing past the initial capacity.
  ByteCodeGenerator h;
  for (int i = 0; i < 40; i++) h.pushShortValue(0x1234 + i);
  EXPECT_EQ(h.bytes.length, 80);
  EXPECT_EQ(h.bytes[78], 0x12);
  EXPECT_EQ(h.bytes[79], 0x34 + 39);
  // A branch whose operand lies outside the code cannot be closed.
  h.openBranches.push(79);
  EXPECT_AGENT_FAILURE(h.if_end(), "op=xvector::set");
}

TEST(OffsetTable, ElementsInOrderWithCheckedIndexes) {
  OffsetTable table;
  table.addOffsetToTable(0, 1, true);
  table.addOffsetToTable(4, 8, false);
  table.addOffsetToTable(4, 12, false);
  EXPECT_EQ(table.size(), 3);
  EXPECT_EQ(table.getInstructionIndex(1), 4);
  EXPECT_EQ(table.getOffsetIndex(2), 12);
  EXPECT_TRUE(table.isShort(0));
  EXPECT_FALSE(table.isShort(2));
  EXPECT_AGENT_FAILURE(table.getOffsetIndex(3), "assertion failed");
  EXPECT_AGENT_FAILURE(table.getInstructionIndex(-1), "assertion failed");
  EXPECT_AGENT_FAILURE(table.addOffsetToTable(-1, 1, true), "assertion failed");
  EXPECT_AGENT_FAILURE(table.addOffsetToTable(0, 0, true), "assertion failed");
}

TEST(NewOpCodeDetector, Classification) {
  struct Case {
    const char* what;
    Bytes code;
    int expected;  // -1: fails as a wrong opcode
    int failingOpcode;
  } cases[] = {
      {"new dup invokespecial areturn", {187, 0, 2, 89, 183, 0, 3, 176}, 1, 0},
      {"new dup pop return", {187, 0, 2, 89, 87, 177}, 0, 0},
      {"new swap ifne", {187, 0, 2, 95, 154, 0, 5, 0, 0, 0, 177}, 2, 0},
      {"new swap pop", {187, 0, 2, 95, 87, 177}, 3, 0},
      {"new dup_x1", {187, 0, 2, 90, 177}, 1, 0},
      {"new then astore", {187, 0, 2, 76, 177}, 1, 0},
      {"newarray", {8, 188, 10, 176}, 1, 0},
      {"anewarray", {8, 189, 0, 1, 176}, 1, 0},
      {"multianewarray", {8, 8, 197, 0, 1, 2, 176}, 1, 0},
      {"no creation", {4, 5, 96, 172}, 0, 0},
      {"empty", {}, 0, 0},
      {"creation behind a switch",
       {3, 170, 0, 0, 0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 20, 187, 0, 2, 89, 183, 0, 3, 176}, 1, 0},
      {"wide iinc before new", {196, 132, 0, 1, 0, 1, 187, 0, 2, 89, 183, 0, 3, 176}, 1, 0},
      {"undefined opcode after a creation", {187, 0, 2, 89, 87, 203}, -1, 203},
      // Cut off by the code's end.
      {"new cut", {187, 0}, -1, 187},
      {"new at the end", {187, 0, 2}, -1, 187},
      {"new dup at the end", {187, 0, 2, 89}, -1, 187},
      {"new swap at the end", {187, 0, 2, 95}, -1, 187},
      {"switch cut", {170, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0}, -1, 170},
      {"lookupswitch count too large", {171, 0, 0, 0, 0, 0, 0, 9, 0, 0, 1, 0, 0}, -1, 171},
      {"wide at the end", {196}, -1, 196},
      {"invokestatic cut", {184, 0}, -1, 184},
  };
  for (const Case& c : cases) {
    if (c.expected >= 0) {
      EXPECT_EQ(NewOpCodeDetector::getNewOpCodeType(chars(c.code), size(c.code)), c.expected) << c.what;
    } else {
      std::string expected = "Wrong instruction opcode found: " + std::to_string(c.failingOpcode);
      EXPECT_AGENT_FAILURE(NewOpCodeDetector::getNewOpCodeType(chars(c.code), size(c.code)), expected.c_str());
    }
  }
  EXPECT_AGENT_FAILURE(NewOpCodeDetector::getNewOpCodeType(nullptr, 3), "assertion failed: value is NULL");
}

TEST(SwitchDetector, FindsSwitchesAndRejectsBadCode) {
  Bytes table = {3, 170, 0, 0, 0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 20, 177};
  Bytes lookup = {171, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 177};
  Bytes plain = {196, 21, 1, 0, 187, 0, 2, 177};
  EXPECT_TRUE(SwitchDetector::containsSwitch(chars(table), size(table)));
  EXPECT_TRUE(SwitchDetector::containsSwitch(chars(lookup), size(lookup)));
  EXPECT_FALSE(SwitchDetector::containsSwitch(chars(plain), size(plain)));
  EXPECT_FALSE(SwitchDetector::containsSwitch(nullptr, 0));
  Bytes undefined = {4, 230, 170};
  EXPECT_AGENT_FAILURE(SwitchDetector::containsSwitch(chars(undefined), size(undefined)),
                       "Wrong instruction opcode found: 230");
  Bytes cut = {4, 17, 0};
  EXPECT_AGENT_FAILURE(SwitchDetector::containsSwitch(chars(cut), size(cut)), "Wrong instruction opcode found: 17");
}

TEST(UpdateAllOffsets, RelocatesBranchesAndRefusesOverflow) {
  // A forward goto at 0 to 5 and a backward ifeq at 5 to 0, in 10 bytes;
  // the map moves offset 5 by `shift`.
  struct Case {
    int shift;
    bool fits;
    int forward;
    int backward;
  } cases[] = {
      {0, true, 5, -5},
      {100, true, 105, -105},
      {32767 - 5, true, 32767, -32767},
      {32768 - 5, false, 0, 0},
      {32768 - 5 + 1, false, 0, 0},
  };
  for (const Case& c : cases) {
    Bytes code = {167, 0, 5, 0, 0, 153, 0xff, 0xfb, 0, 177};
    std::vector<int> map(10);
    for (int i = 0; i < 10; i++) map[i] = i < 5 ? i : i + c.shift;
    OffsetTable table;
    table.addOffsetToTable(0, 1, true);
    table.addOffsetToTable(5, 6, true);
    bool ok = updateAllOffsets(table, reinterpret_cast<char*>(code.data()), map.data(), 10);
    EXPECT_EQ(ok, c.fits) << c.shift;
    if (!c.fits) continue;
    EXPECT_EQ(readShortAt(code.data(), 1), c.forward);
    EXPECT_EQ(readShortAt(code.data(), 6), c.backward);
  }
  {
    // The backward branch alone: -32768 still fits, one more does not.
    for (int shift : {32768 - 5, 32769 - 5}) {
      Bytes code = {0, 0, 0, 0, 0, 153, 0xff, 0xfb, 0, 177};
      std::vector<int> map(10);
      for (int i = 0; i < 10; i++) map[i] = i < 5 ? i : i + shift;
      OffsetTable table;
      table.addOffsetToTable(5, 6, true);
      bool ok = updateAllOffsets(table, reinterpret_cast<char*>(code.data()), map.data(), 10);
      EXPECT_EQ(ok, shift + 5 == 32768) << shift;
      if (ok) {
        EXPECT_EQ(readShortAt(code.data(), 6), -32768);
      }
    }
  }
  {
    // 32-bit operands take any distance.
    Bytes code = {200, 0, 0, 0, 6, 0, 177};
    std::vector<int> map = {0, 1, 2, 3, 4, 5, 40005};
    OffsetTable table;
    table.addOffsetToTable(0, 1, false);
    EXPECT_TRUE(updateAllOffsets(table, reinterpret_cast<char*>(code.data()), map.data(), 7));
    EXPECT_EQ(readIntAt(code.data(), 1), 40005);
  }
}

TEST(UpdateAllOffsets, OffsetsOutsideTheCodeFail) {
  struct Case {
    const char* what;
    Bytes code;
    int instruction;
    int operand;
    bool isShort;
  } cases[] = {
      {"target past the end", {167, 0, 9, 177}, 0, 1, true},
      {"target at the end", {167, 0, 4, 177}, 0, 1, true},
      {"target before the start", {0, 167, 0xff, 0xfe, 177}, 1, 2, true},
      {"long target far away", {200, 0x40, 0, 0, 0, 177}, 0, 1, false},
      {"operand cut off", {0, 0, 167, 0}, 2, 3, true},
      {"long operand cut off", {200, 0, 0, 0}, 0, 1, false},
      {"instruction past the end", {0, 0}, 5, 6, true},
  };
  for (const Case& c : cases) {
    Bytes code = c.code;
    std::vector<int> map(code.size());
    for (size_t i = 0; i < map.size(); i++) map[i] = static_cast<int>(i);
    OffsetTable table;
    table.addOffsetToTable(c.instruction, c.operand, c.isShort);
    SCOPED_TRACE(c.what);
    EXPECT_AGENT_FAILURE(updateAllOffsets(table, reinterpret_cast<char*>(code.data()), map.data(), size(code)),
                         "assertion failed");
  }
}

TEST(PatchLocalVariables, InsertionAtZeroAndRelocation) {
  LocalVariable a(0, 10, 1, 1, 0), b(4, 6, 1, 1, 1), c(2, 3, 1, 1, 2);
  XVector<LocalVariable*, 10> vars;
  vars.push(&a);
  vars.push(&b);
  vars.push(&c);
  patchLocalVariables1(vars, 13);
  EXPECT_EQ(a.getStartPc(), 0);
  EXPECT_EQ(a.getLength(), 23);
  EXPECT_EQ(b.getStartPc(), 17);
  EXPECT_EQ(b.getLength(), 6);

  // Old code of 10 bytes; 4 bytes inserted before old offset 5.
  LocalVariable d(0, 10, 1, 1, 0), e(5, 5, 1, 1, 1), f(2, 3, 1, 1, 2), g(6, 2, 1, 1, 3);
  XVector<LocalVariable*, 10> moved;
  for (LocalVariable* v : {&d, &e, &f, &g}) moved.push(v);
  int map[10] = {0, 1, 2, 3, 4, 9, 10, 11, 12, 13};
  patchLocalVariables2(moved, map, 10, 14);
  EXPECT_EQ(d.getStartPc(), 0);
  EXPECT_EQ(d.getLength(), 14);  // ends at the old end: ends at the new end
  EXPECT_EQ(e.getStartPc(), 9);
  EXPECT_EQ(e.getLength(), 5);
  EXPECT_EQ(f.getStartPc(), 2);
  EXPECT_EQ(f.getLength(), 7);  // now ends where old offset 5's group starts
  EXPECT_EQ(g.getStartPc(), 10);
  EXPECT_EQ(g.getLength(), 2);

  for (LocalVariable bad : {LocalVariable(10, 0, 1, 1, 0), LocalVariable(3, 8, 1, 1, 0)}) {
    XVector<LocalVariable*, 10> one;
    one.push(&bad);
    EXPECT_AGENT_FAILURE(patchLocalVariables2(one, map, 10, 14), "assertion failed");
  }
  XVector<LocalVariable*, 10> withNull;
  withNull.push(nullptr);
  EXPECT_AGENT_FAILURE(patchLocalVariables1(withNull, 1), "assertion failed: value is NULL");
  EXPECT_AGENT_FAILURE(patchLocalVariables2(withNull, map, 10, 14), "assertion failed: value is NULL");
}

// A static method ()V with the given code.
std::unique_ptr<ClassFile> methodWithCode(const Bytes& code) {
  ClassBytes c;
  c.basic();
  c.methods.push_back(member(0x9, c.utf8("m"), c.utf8("()V"), {attribute(c.utf8("Code"), codeBody(4, 4, code))}));
  return parse(c.build());
}

Bytes straightLine(int length) {
  Bytes code;
  while (static_cast<int>(code.size()) < length - 1) code.push_back(4);  // iconst_1
  code.push_back(177);
  return code;
}

TEST(SkipRule, TrivialMethodsAreSkipped) {
  struct Case {
    const char* what;
    Bytes code;
    bool skip;
    int reason;
  } cases[] = {
      {"32 straight-line bytes", straightLine(32), true, 0},
      {"33 straight-line bytes", straightLine(33), false, -2},
      {"loads, stores, arithmetic, fields", {26, 59, 4, 96, 178, 0, 1, 181, 0, 1, 190, 192, 0, 1, 193, 0, 1, 172}, true, 0},
      {"forward branch", {3, 153, 0, 3, 177}, true, 0},
      {"backward goto", {0, 167, 0xff, 0xff, 177}, false, -3},
      {"backward ifnull", {1, 198, 0x80, 0, 177}, false, -3},
      {"forward goto_w", {200, 0, 0, 0, 5, 177}, true, 0},
      {"backward goto_w", {0, 200, 0xff, 0xff, 0xff, 0xff, 177}, false, -3},
      {"idiv", {4, 4, 108, 87, 177}, false, 108},
      {"drem", {14, 14, 115, 88, 177}, false, 115},
      {"invokestatic", {184, 0, 1, 177}, false, 184},
      {"new", {187, 0, 1, 87, 177}, false, 187},
      {"athrow", {1, 191}, false, 191},
      {"monitorenter", {1, 194, 177}, false, 194},
      {"tableswitch", {3, 170}, false, 170},
      {"wide iinc", {196, 132, 0, 1, 0, 1, 177}, true, 0},
      {"wide iload", {196, 21, 0, 1, 87, 177}, true, 0},
      {"undefined opcode", {230}, false, 230},
  };
  for (const Case& c : cases) {
    auto cf = methodWithCode(c.code);
    int reason = 99;
    EXPECT_EQ(shouldSkipInstrumentationForTracingAndAllocation(cf->getMethods()[0], &reason), c.skip) << c.what;
    EXPECT_EQ(reason, c.reason) << c.what;
  }
  auto plain = methodWithCode({177});
  EXPECT_TRUE(shouldSkipInstrumentationForTracingAndAllocation(plain->getMethods()[0], nullptr));

  for (Bytes cut : {Bytes{196}, Bytes{4, 153}, Bytes{200, 0, 0}}) {
    auto cf = methodWithCode(cut);
    EXPECT_AGENT_FAILURE(shouldSkipInstrumentationForTracingAndAllocation(cf->getMethods()[0], nullptr),
                         "assertion failed");
  }
}

TEST(SkipRule, InstrumentAllMethodsOptionSkipsNothing) {
  // The option is read once per process: decide in a freshly started one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ourOptions.internalOptions.push(XStringImpl<char>("_instrument_all_methods"));
        auto cf = methodWithCode({177});
        int reason = 0;
        bool skip = shouldSkipInstrumentationForTracingAndAllocation(cf->getMethods()[0], &reason);
        std::exit(!skip && reason == -1 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(InstrumentationSupport, VerboseMessagesOnlyWithTheBciCategory) {
  // The category is read once per process: each case in a fresh one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool debug : {false, true}) {
    EXPECT_EXIT(
        {
          if (debug) ourOptions.debugOptions.push(XStringImpl<char>("bci"));
          std::string log = logAppendedBy([] { verboseMessage(XStringImpl<char>("bci: chosen method")); });
          bool logged = log.find("bci: chosen method") != std::string::npos;
          std::exit(shouldDebugBCI() == debug && logged == debug ? 0 : 1);
        },
        testing::ExitedWithCode(0), "")
        << debug;
  }
}

TEST(ClassFile, MethodRefByNamesIsFoundTheSecondTime) {
  auto cf = methodWithCode({177});
  int ref = cf->findOrCreateMethodRef(XStringImpl<char>("a/B"), XStringImpl<char>("m"), XStringImpl<char>("()V"));
  int length = cf->getConstantPool().length;
  EXPECT_EQ(cf->findOrCreateMethodRef(XStringImpl<char>("a/B"), XStringImpl<char>("m"), XStringImpl<char>("()V")), ref);
  EXPECT_EQ(cf->getConstantPool().length, length);
}

}  // namespace
