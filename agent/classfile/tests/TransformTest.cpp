// The test transform on assembled classes: the layout it produces in a
// method with a switch, and bad offsets or cut-off instructions in the
// class bytes ending in the agent's failure with the class left alone.
#include <gtest/gtest.h>

#include "ClassBytes.h"
#include "TestTransform.h"
#include "agent/foundation/tests/LogCapture.h"
#include "classfile/CodeAttribute.h"
#include "classfile/OpCodes.h"

using namespace kpxtest;

namespace {

// A class with one static method (I)V holding code, exception entries and
// nested attributes (named by the callback, which gets the builder).
Bytes oneMethod(const Bytes& code, const std::vector<Bytes>& entries = {},
                const std::function<std::vector<Bytes>(ClassBytes&)>& nested = nullptr) {
  ClassBytes c;
  c.basic();
  int codeName = c.utf8("Code");
  std::vector<Bytes> attributes = nested ? nested(c) : std::vector<Bytes>{};
  c.methods.push_back(member(0x9, c.utf8("m"), c.utf8("(I)V"), {attribute(codeName, codeBody(2, 1, code, entries, attributes))}));
  return c.build();
}

TEST(TestTransform, PadsEveryInsertionInAMethodWithASwitch) {
  // 0: iload_0; 1: tableswitch 0..0 -> 24, default 28; 24: invokestatic #x
  // (a pool index the class does not need to resolve); 27: nop; 28: return.
  Bytes code = {26, 170, 0, 0, 0, 0, 0, 27, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 23, 0, 0, 0, 0, 184, 0, 1, 0, 177};
  // Offsets in the table are relative to the switch at 1: default 28, the
  // single case 24.
  std::vector<unsigned char> out;
  TransformCounts counts;
  ASSERT_TRUE(transformClassBytes(oneMethod(code), out, counts));
  EXPECT_EQ(counts.methodsChanged, 1);
  auto cf = parse(Bytes(out.begin(), out.end()));
  CodeAttribute* edited = cf->getMethods()[0]->getCodeAttribute();
  // Entry: iconst_0, istore_1, two nops. Before the invoke and before the
  // return: iload_1, pop, two nops. At the end: athrow.
  Bytes expected = {3, 60, 0, 0,                                // entry
                    26, 170, 0, 0,                              // iload_0, tableswitch, padding as before
                    0, 0, 0, 31, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 23,  // default 28+4 from 1, case 24 from 1
                    0, 0, 0, 0,                                 // the old padding nops (20..23)
                    27, 87, 0, 0, 184, 0, 1, 0,                 // probe, invokestatic, nop
                    27, 87, 0, 0, 177,                          // probe, return
                    191};
  ASSERT_EQ(edited->getCodeLength(), static_cast<int>(expected.size()));
  EXPECT_EQ(Bytes(edited->code, edited->code + edited->getCodeLength()), expected);
  EXPECT_EQ(edited->maxLocals, 2);
  ASSERT_EQ(edited->exceptionTable.length, 1);
  EXPECT_EQ(edited->exceptionTable[0]->startPc, 0);
  EXPECT_EQ(edited->exceptionTable[0]->endPc, static_cast<int>(expected.size()) - 1);
  EXPECT_EQ(edited->exceptionTable[0]->handlerPc, static_cast<int>(expected.size()) - 1);
}

TEST(TestTransform, BadOffsetsAndCutInstructionsLeaveTheClassAlone) {
  auto lines = [](std::vector<std::pair<int, int> > entries) {
    return [entries](ClassBytes& c) {
      Out body;
      body.u2(static_cast<int>(entries.size()));
      for (auto [pc, line] : entries) body.u2(pc).u2(line);
      return std::vector<Bytes>{attribute(c.utf8("LineNumberTable"), body.bytes)};
    };
  };
  auto locals = [](int start, int length) {
    return [start, length](ClassBytes& c) {
      Bytes body = Out().u2(1).u2(start).u2(length).u2(c.utf8("x")).u2(c.utf8("I")).u2(0).bytes;
      return std::vector<Bytes>{attribute(c.utf8("LocalVariableTable"), body)};
    };
  };
  auto frameAt = [](int offset) {
    return [offset](ClassBytes& c) {
      return std::vector<Bytes>{attribute(c.utf8("StackMapTable"), Out().u2(1).u1(251).u2(offset).bytes)};
    };
  };
  struct Case {
    const char* what;
    Bytes code;
    std::vector<Bytes> entries;
    std::function<std::vector<Bytes>(ClassBytes&)> nested;
    const char* failure;
  } cases[] = {
      {"invoke cut off", {4, 87, 184, 0}, {}, nullptr, "Wrong instruction opcode found: 184"},
      {"wide cut off", {196, 21, 0}, {}, nullptr, "Wrong instruction opcode found: 196"},
      {"undefined opcode", {203, 177}, {}, nullptr, "Wrong instruction opcode found: 203"},
      {"switch count past the end", {26, 171, 0, 0, 0, 0, 0, 9, 0, 0, 0, 9, 177}, {}, nullptr,
       "Wrong instruction opcode found: 171"},
      {"switch range past the end", {26, 170, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 9, 177}, {}, nullptr,
       "Wrong instruction opcode found: 170"},
      {"branch past the end", {26, 153, 0, 40, 177}, {}, nullptr, "assertion failed"},
      {"branch before the start", {26, 153, 0xff, 0xf0, 177}, {}, nullptr, "assertion failed"},
      {"switch target past the end", {26, 170, 0, 0, 0, 0, 0, 99, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 15, 177}, {},
       nullptr, "assertion failed"},
      {"handler past the end", {26, 87, 177}, {Out().u2(0).u2(2).u2(9).u2(0).bytes}, nullptr, "assertion failed"},
      {"range past the end", {26, 87, 177}, {Out().u2(0).u2(9).u2(2).u2(0).bytes}, nullptr, "assertion failed"},
      {"line past the end", {26, 87, 177}, {}, lines({{0, 1}, {7, 2}}), "assertion failed"},
      {"local range past the end", {26, 87, 177}, {}, locals(1, 5), "assertion failed"},
      {"local start at the end", {26, 87, 177}, {}, locals(3, 0), "assertion failed"},
      {"frame past the end", {26, 87, 177}, {}, frameAt(50), "assertion failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes in = oneMethod(c.code, c.entries, c.nested);
    std::vector<unsigned char> out;
    TransformCounts counts;
    bool transformed = true;
    std::string log = logAppendedBy([&] { transformed = transformClassBytes(in, out, counts); });
    EXPECT_FALSE(transformed);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(counts.classesFailed, 1);
    EXPECT_NE(log.find(std::string(": ") + c.failure), std::string::npos) << log;
  }
}

}  // namespace
