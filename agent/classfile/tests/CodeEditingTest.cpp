// Editing a method body: code and maxima, new locals with apply and
// rollback, both ways of moving the exception table, line numbers and
// frames, handler queries and insertion, nested attributes, replacement
// bodies, and the frame operations for inserted code. Offsets from the
// class that lie outside the code end in the agent's failure.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "ClassBytes.h"
#include "agent/foundation/tests/LogCapture.h"
#include "classfile/CodeAttribute.h"
#include "classfile/LineNumberTableAttribute.h"
#include "classfile/StackMapFrame.h"

using namespace kpxtest;

namespace {

using VT = VerificationType;
using Types = std::vector<std::pair<int, int> >;
using Entry = std::array<int, 4>;

Types listOf(const XVector<VT, 10>& types) {
  Types out;
  for (int i = 0; i < types.length; i++) out.push_back({types.items[i].tag, types.items[i].payload});
  return out;
}

void setList(XVector<VT, 10>& target, const Types& types) {
  target.clear();
  for (auto [tag, payload] : types) target.push(VT(tag, payload));
}

const std::pair<int, int> TOP{VT::Top, -1}, INT{VT::Integer, -1}, LONG{VT::Long, -1}, FLOAT{VT::Float, -1};

// One method of the given descriptor whose code is codeLength bytes of nop
// ending in return, with exception entries and line tables; frames are
// added by hand behind the initial one.
struct Method {
  std::unique_ptr<ClassFile> cf;
  CodeAttribute* code = nullptr;
  Method(const std::string& descriptor, int flags, int codeLength, const std::vector<Entry>& entries = {},
         const std::vector<std::vector<std::pair<int, int> > >& lineTables = {}, int major = 61,
         const std::string& name = "m", int maxLocals = 8) {
    ClassBytes c;
    c.major = major;
    c.basic();
    std::vector<Bytes> nested;
    for (const auto& table : lineTables) {
      Out body;
      body.u2(static_cast<int>(table.size()));
      for (auto [pc, line] : table) body.u2(pc).u2(line);
      nested.push_back(attribute(c.utf8("LineNumberTable"), body.bytes));
    }
    std::vector<Bytes> raw;
    for (const Entry& e : entries) raw.push_back(Out().u2(e[0]).u2(e[1]).u2(e[2]).u2(e[3]).bytes);
    Bytes codeBytes(codeLength, 0);
    codeBytes.back() = 177;
    Bytes body = codeBody(4, maxLocals, codeBytes, raw, nested);
    c.methods.push_back(member(flags, c.utf8(name), c.utf8(descriptor), {attribute(c.utf8("Code"), body)}));
    cf = parse(c.build());
    code = cf->getMethods()[0]->getCodeAttribute();
  }
  StackMapFrame* addFrame(int offset, const Types& locals, const Types& stack = {}) {
    auto* f = new StackMapFrame(code->frames[0], offset, VT(), -1);
    setList(f->locals, locals);
    setList(f->stack, stack);
    code->frames.push(f);
    return f;
  }
  std::vector<Entry> entries() const {
    std::vector<Entry> out;
    for (int i = 0; i < code->exceptionTable.length; i++) {
      auto* e = code->exceptionTable[i];
      out.push_back({e->startPc, e->endPc, e->handlerPc, e->catchType});
    }
    return out;
  }
  std::vector<int> frameOffsets() const {
    std::vector<int> out;
    for (int i = 0; i < code->frames.length; i++) out.push_back(code->frames[i]->offset);
    return out;
  }
  std::vector<int> linePcs(int table = 0) const {
    std::vector<int> out;
    int seen = 0;
    for (int i = 0; i < code->attributes.length; i++) {
      auto* a = code->attributes[i];
      if (!(poolUtf8(cf->getConstantPool(), a->getAttributeNameIndex(), "t", 0) == LineNumberTableAttribute::NAME)) continue;
      if (seen++ != table) continue;
      auto* lines = static_cast<LineNumberTableAttribute*>(a);
      for (int k = 0; k < lines->lineNumbers.length; k++) out.push_back(lines->lineNumbers[k]->startPc);
    }
    return out;
  }
  // The attribute length matches what writeTo emits.
  void expectLengthCurrent() const {
    XVector<unsigned char, 10> bytes;
    DataOutput out(bytes);
    code->writeTo(out);
    EXPECT_EQ(code->getAttributeLength(), bytes.length);
  }
};

TEST(CodeEditing, NewBodyCodeAndMaxima) {
  Method m("()V", 0x9, 10);
  CodeAttribute fresh(m.cf->getConstantPool(), 1);
  XVector<unsigned char, 10> bytes;
  DataOutput out(bytes);
  fresh.writeTo(out);
  EXPECT_EQ(Bytes(bytes.items, bytes.items + bytes.length), (Bytes{0, 0, 0, 0, 0, 0, 0, 1, 177, 0, 0, 0, 0}));
  EXPECT_EQ(fresh.getAttributeLength(), 13);

  int length = m.code->getAttributeLength();
  unsigned char same[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 177};
  m.code->setCode(same, 10);
  EXPECT_EQ(m.code->getAttributeLength(), length);
  unsigned char longer[17] = {0};
  longer[16] = 177;
  m.code->setCode(longer, 17);
  EXPECT_EQ(m.code->getAttributeLength(), length + 7);
  EXPECT_EQ(m.code->getCodeLength(), 17);
  EXPECT_EQ(m.code->code[16], 177);
  m.expectLengthCurrent();
  EXPECT_AGENT_FAILURE(m.code->setCode(longer, 65536), "assertion failed");

  struct Case {
    const char* what;
    int start;
    void (CodeAttribute::*op)(int);
    int n;
    int expected;
  } maxima[] = {
      {"stack +10 at 32760", 32760, &CodeAttribute::incMaxStackCount, 10, 32767},
      {"stack +3", 4, &CodeAttribute::incMaxStackCount, 3, 7},
      {"locals +10 at 32760", 32760, &CodeAttribute::incMaxLocalsCount, 10, 32767},
      // A class may declare more than the cap; the maximum is never lowered.
      {"stack +6 at 40000", 40000, &CodeAttribute::incMaxStackCount, 6, 40000},
      {"locals +1 at 65535", 65535, &CodeAttribute::incMaxLocalsCount, 1, 65535},
      {"ensure 40000", 4, &CodeAttribute::ensureStackCapacity, 40000, 32767},
      {"ensure below", 9, &CodeAttribute::ensureStackCapacity, 5, 9},
      {"ensure above", 4, &CodeAttribute::ensureStackCapacity, 6, 6},
  };
  for (const Case& c : maxima) {
    bool locals = c.op == &CodeAttribute::incMaxLocalsCount;
    (locals ? m.code->maxLocals : m.code->maxStack) = c.start;
    (m.code->*c.op)(c.n);
    EXPECT_EQ(locals ? m.code->maxLocals : m.code->maxStack, c.expected) << c.what;
  }
}

TEST(CodeEditing, NewLocalsApplyAndRollback) {
  struct Case {
    int major;
    int maxLocals;
    VT type;
    bool withType;
    int slot;
    int grown;
    int afterRollback;
  } cases[] = {
      {61, 5, VT(VT::Long, -1), true, 5, 7, 5},
      {49, 5, VT(VT::Long, -1), true, 5, 7, 7},
      {61, 5, VT(VT::Integer, -1), false, 5, 6, 5},
      {61, 32766, VT(VT::Integer, -1), true, 32766, 32767, 32766},
      // Past the cap the new local would overlap live ones: refused.
      {61, 32766, VT(VT::Double, -1), true, -1, 32766, 32766},
      {61, 32767, VT(VT::Integer, -1), true, -1, 32767, 32767},
  };
  for (const Case& c : cases) {
    Method m("()V", 0x9, 10, {}, {}, c.major, "m", c.maxLocals);
    EXPECT_EQ(m.code->addLocalVariableToTable(c.type, c.withType), c.slot);
    EXPECT_EQ(m.code->maxLocals, c.grown);
    m.code->rollbackAddedVariables();
    EXPECT_EQ(m.code->maxLocals, c.afterRollback);
    EXPECT_EQ(m.code->addedVariables.length, 0);
  }

  {
    // A refused local gives back the ones allocated before it.
    Method m("()V", 0x9, 10, {}, {}, 61, "m", 32765);
    EXPECT_EQ(m.code->addLocalVariableToTable(VT(VT::Integer, -1), true), 32765);
    EXPECT_EQ(m.code->addLocalVariableToTable(VT(VT::Long, -1), true), -1);
    EXPECT_EQ(m.code->maxLocals, 32765);
    EXPECT_EQ(m.code->addedVariables.length, 0);
  }

  // Frames at or after the offset receive the new locals in their slots.
  Method m("(I)V", 0x9, 30, {}, {}, 61, "m", 3);
  StackMapFrame* before = m.addFrame(4, {INT});
  StackMapFrame* at = m.addFrame(10, {INT, FLOAT});
  StackMapFrame* after = m.addFrame(20, {INT});
  EXPECT_EQ(m.code->addLocalVariableToTable(VT(VT::Long, -1), true), 3);
  EXPECT_EQ(m.code->addLocalVariableToTable(VT(VT::Integer, -1), false), 5);
  m.code->applyAddedVariables(10);
  EXPECT_EQ(listOf(before->locals), (Types{INT}));
  EXPECT_EQ(listOf(at->locals), (Types{INT, FLOAT, TOP, LONG}));
  EXPECT_EQ(listOf(after->locals), (Types{INT, TOP, TOP, LONG}));
  EXPECT_EQ(m.code->addedVariables.length, 0);
  EXPECT_EQ(m.code->maxLocals, 6);
  // A frame claiming more locals than max_locals allows is refused.
  m.addFrame(25, {INT, INT, INT, INT, INT, INT, INT});
  m.code->addLocalVariableToTable(VT(VT::Integer, -1), true);
  EXPECT_AGENT_FAILURE(m.code->applyAddedVariables(25), "assertion failed");
}

TEST(CodeEditing, MovingAfterAnInsertion) {
  {
    Method m("()V", 0x9, 50, {{0, 10, 20, 0}, {5, 30, 40, 0}}, {{{0, 1}, {5, 2}, {20, 3}}, {{0, 7}, {8, 8}}});
    m.addFrame(0, {});
    m.addFrame(20, {}, {{VT::Uninitialized, 3}});
    int length = m.code->getAttributeLength();
    m.code->shiftExceptionTableAndLineNumbers(13, 0);
    EXPECT_EQ(m.entries(), (std::vector<Entry>{{13, 23, 33, 0}, {18, 43, 53, 0}}));
    EXPECT_EQ(m.frameOffsets(), (std::vector<int>{-1, 13, 33}));
    EXPECT_EQ(listOf(m.code->frames[2]->stack), (Types{{VT::Uninitialized, 16}}));
    EXPECT_EQ(m.linePcs(0), (std::vector<int>{0, 18, 33}));
    EXPECT_EQ(m.linePcs(1), (std::vector<int>{0, 21}));
    EXPECT_EQ(m.code->getAttributeLength(), length);
  }
  {
    Method m("()V", 0x9, 50, {{20, 30, 40, 0}, {10, 20, 25, 0}});
    m.addFrame(10, {{VT::Uninitialized, 5}}, {{VT::Uninitialized, 5}});
    m.addFrame(25, {}, {{VT::Uninitialized, 22}, {VT::Uninitialized, 15}});
    m.code->shiftExceptionTableAndLineNumbers(13, 20);
    EXPECT_EQ(m.entries(), (std::vector<Entry>{{33, 43, 53, 0}, {10, 33, 38, 0}}));
    EXPECT_EQ(m.frameOffsets(), (std::vector<int>{-1, 10, 38}));
    // Frames before the position keep everything; later ones move only
    // the news at or after it.
    EXPECT_EQ(listOf(m.code->frames[1]->stack), (Types{{VT::Uninitialized, 5}}));
    EXPECT_EQ(listOf(m.code->frames[2]->stack), (Types{{VT::Uninitialized, 35}, {VT::Uninitialized, 15}}));
    EXPECT_AGENT_FAILURE(m.code->shiftExceptionTableAndLineNumbers(-1, 0), "assertion failed");
  }
}

TEST(CodeEditing, MovingAfterARelocation) {
  // 10 old bytes; 4 bytes inserted before old offset 5: 14 new bytes.
  std::vector<int> map = {0, 1, 2, 3, 4, 9, 10, 11, 12, 13};
  Method m("()V", 0x9, 10, {{0, 10, 5, 0}, {2, 5, 7, 0}}, {{{0, 1}, {5, 2}, {7, 3}}});
  m.addFrame(5, {{VT::Uninitialized, 2}});
  m.addFrame(7, {}, {{VT::Uninitialized, 6}});
  unsigned char body[14] = {0};
  m.code->setCode(body, 14);
  m.code->shiftExceptionTableAndLineNumbers(map.data(), 10);
  EXPECT_EQ(m.entries(), (std::vector<Entry>{{0, 14, 9, 0}, {2, 9, 11, 0}}));
  EXPECT_EQ(m.linePcs(), (std::vector<int>{0, 9, 11}));
  EXPECT_EQ(m.frameOffsets(), (std::vector<int>{-1, 9, 11}));
  EXPECT_EQ(listOf(m.code->frames[1]->locals), (Types{{VT::Uninitialized, 2}}));
  EXPECT_EQ(listOf(m.code->frames[2]->stack), (Types{{VT::Uninitialized, 10}}));
  EXPECT_AGENT_FAILURE(m.code->shiftExceptionTableAndLineNumbers(nullptr, 10), "assertion failed: value is NULL");
}

TEST(CodeEditing, RelocationRefusesOffsetsOutsideTheOldCode) {
  std::vector<int> map(10);
  for (int i = 0; i < 10; i++) map[i] = i;
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::vector<std::pair<int, int> > lines;
    int frameOffset;
    int uninitialized;
  } cases[] = {
      {"start_pc at the end", {{10, 11, 0, 0}}, {}, -1, -1},
      {"end_pc past the end", {{0, 11, 0, 0}}, {}, -1, -1},
      {"handler past the end", {{0, 5, 12, 0}}, {}, -1, -1},
      {"line past the end", {}, {{0, 1}, {10, 2}}, -1, -1},
      {"frame past the end", {}, {}, 10, -1},
      {"uninitialized past the end", {}, {}, 5, 30},
  };
  for (const Case& c : cases) {
    Method m("()V", 0x9, 10, c.entries, c.lines.empty() ? std::vector<std::vector<std::pair<int, int> > >{}
                                                         : std::vector<std::vector<std::pair<int, int> > >{c.lines});
    if (c.frameOffset >= 0) {
      m.addFrame(c.frameOffset, c.uninitialized >= 0 ? Types{{VT::Uninitialized, c.uninitialized}} : Types{});
    }
    SCOPED_TRACE(c.what);
    EXPECT_AGENT_FAILURE(m.code->shiftExceptionTableAndLineNumbers(map.data(), 10), "assertion failed");
  }
}

TEST(CodeEditing, HandlerQueries) {
  Method m("()V", 0x9, 60, {{10, 40, 50, 0}, {20, 30, 45, 0}, {20, 25, 55, 0}});
  struct Case {
    int pc;
    int handler;
    int enclosingEnd;
  } cases[] = {
      {5, -1, 60}, {10, 50, 60}, {15, 50, 40}, {20, 50, 40}, {22, 50, 25}, {27, 50, 30}, {39, 50, 40}, {40, -1, 60},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(m.code->findHandlerIndexForInstruction(c.pc), c.handler) << c.pc;
    EXPECT_EQ(m.code->getCorrectExceptionHandlerIndex(c.pc), c.enclosingEnd) << c.pc;
  }
}

TEST(CodeEditing, AddingHandlers) {
  struct Case {
    std::vector<Entry> before;
    Entry added;
    int expectedIndex;
  } cases[] = {
      {{{10, 20, 25, 0}, {30, 40, 45, 0}}, {0, 50, 50, 0}, 2},
      {{{30, 40, 45, 0}, {10, 20, 25, 0}}, {12, 18, 60, 0}, 1},
      {{}, {12, 18, 60, 0}, 0},
      {{{10, 20, 25, 0}}, {12, 21, 60, 0}, 1},
      {{{30, 40, 45, 0}, {10, 20, 25, 0}}, {10, 20, 60, 0}, 1},
  };
  for (const Case& c : cases) {
    Method m("()V", 0x9, 70, c.before);
    int length = m.code->getAttributeLength();
    m.code->addExceptionHandler(c.added[0], c.added[1], c.added[2], VT());
    std::vector<Entry> expected = c.before;
    expected.insert(expected.begin() + c.expectedIndex, c.added);
    EXPECT_EQ(m.entries(), expected);
    EXPECT_EQ(m.code->getAttributeLength(), length + 8);
    m.expectLengthCurrent();
  }

  // The handler frame: the initial frame's locals restricted to the
  // preserved arguments, `this` initialized, the thrown type on the stack.
  Method m("(JIF)V", 0x1, 70, {}, {}, 61, "<init>");
  m.addFrame(10, {});
  m.addFrame(60, {});
  m.code->preservedArgumentIndices.push(0);
  m.code->preservedArgumentIndices.push(2);
  VT throwable(XStringImpl<char>("Ljava/lang/Throwable;"), m.cf.get());
  m.code->addExceptionHandler(0, 40, 40, throwable);
  EXPECT_EQ(m.frameOffsets(), (std::vector<int>{-1, 10, 40, 60}));
  StackMapFrame* handler = m.code->frames[2];
  EXPECT_EQ(listOf(handler->locals), (Types{{VT::Object, m.cf->getThisClass()}, TOP, TOP, INT, TOP}));
  EXPECT_EQ(listOf(handler->stack), (Types{{throwable.tag, throwable.payload}}));
  EXPECT_EQ(text(m.cf->getFrameClassName(handler->stack[0].payload)), "java/lang/Throwable");

  for (Entry bad : {Entry{-1, 5, 5, 0}, Entry{5, 5, 6, 0}, Entry{0, 5, -1, 0}}) {
    EXPECT_AGENT_FAILURE(m.code->addExceptionHandler(bad[0], bad[1], bad[2], VT()), "assertion failed");
  }
}

TEST(CodeEditing, MovingHandlers) {
  // Entries 0 and 1 start at or before pc 12 and share the handler at 40.
  Method m("()V", 0x9, 70, {{0, 20, 40, 0}, {10, 30, 40, 0}, {15, 35, 50, 0}});
  m.addFrame(40, {});
  m.addFrame(50, {});
  m.code->incExceptionHandlerIndex(12, 5);
  EXPECT_EQ(m.entries(), (std::vector<Entry>{{0, 25, 45, 0}, {10, 35, 45, 0}, {15, 35, 50, 0}}));
  EXPECT_EQ(m.frameOffsets(), (std::vector<int>{-1, 45, 50}));

  Method missing("()V", 0x9, 70, {{0, 20, 40, 0}});
  missing.addFrame(41, {});
  EXPECT_AGENT_FAILURE(missing.code->incExceptionHandlerIndex(0, 5), "assertion failed");
  Method noFrames("()V", 0x9, 70, {{0, 20, 40, 0}});
  EXPECT_AGENT_FAILURE(noFrames.code->incExceptionHandlerIndex(0, 5), "assertion failed");
  EXPECT_AGENT_FAILURE(m.code->incExceptionHandlerIndex(0, -1), "assertion failed");
  // Without frames only the table moves.
  Method old("()V", 0x9, 70, {{0, 20, 40, 0}}, {}, 49);
  old.code->incExceptionHandlerIndex(0, 5);
  EXPECT_EQ(old.entries(), (std::vector<Entry>{{0, 25, 45, 0}}));
}

TEST(CodeEditing, NestedAttributesAndReplacementBodies) {
  Method m("(I)V", 0x9, 30, {{0, 10, 20, 0}, {2, 8, 20, 0}}, {{{0, 1}}, {{0, 2}, {4, 3}}});
  int length = m.code->getAttributeLength();
  m.code->removeAttributes(LineNumberTableAttribute::NAME);
  // Two tables of 6 and 10 bytes, each with its 6-byte header.
  EXPECT_EQ(m.code->getAttributeLength(), length - 6 - 10 - 12);
  EXPECT_EQ(m.code->attributes.length, 0);
  m.code->removeAttributes(LineNumberTableAttribute::NAME);
  m.expectLengthCurrent();

  Method r("(IJ)V", 0x9, 30, {{0, 10, 20, 0}, {2, 8, 20, 0}}, {{{0, 1}}});
  r.addFrame(10, {INT});
  r.addFrame(20, {INT, LONG});
  r.code->resetForEmptyMethodBody(r.cf.get(), r.cf->getMethods()[0], 9, 3);
  EXPECT_EQ(r.code->maxLocals, 9);
  EXPECT_EQ(r.code->maxStack, 3);
  EXPECT_EQ(r.code->exceptionTable.length, 0);
  EXPECT_EQ(r.code->attributes.length, 0);
  EXPECT_EQ(r.frameOffsets(), (std::vector<int>{-1}));
  EXPECT_EQ(listOf(r.code->frames[0]->locals), (Types{INT, LONG}));
  EXPECT_EQ(r.code->getCodeLength(), 30);
  r.expectLengthCurrent();
}

TEST(FrameEditing, KnownTypesAtAHandler) {
  Method m("(I)V", 0x9, 30);
  m.addFrame(10, {INT, FLOAT});
  EXPECT_EQ(m.code->getKnownTypesForExceptionHandler(0), nullptr);
  EXPECT_EQ(m.code->getKnownTypesForExceptionHandler(-1), nullptr);
  std::unique_ptr<XVector<VT, 10> > known(m.code->getKnownTypesForExceptionHandler(10));
  EXPECT_EQ(listOf(*known), (Types{INT, FLOAT}));
  known.reset(m.code->getKnownTypesForExceptionHandler(11));
  EXPECT_EQ(known->length, 0);
}

TEST(FrameEditing, FramesForInsertedCode) {
  Method m("(JI)V", 0x1, 100, {}, {}, 61, "<init>");
  VT thisType(VT::UninitializedThis, m.cf->getThisClass());
  m.addFrame(10, {{VT::UninitializedThis, m.cf->getThisClass()}, LONG, INT, FLOAT});
  m.addFrame(30, {{VT::UninitializedThis, m.cf->getThisClass()}, LONG});
  XVector<int, 10> offsets;
  for (int x : {0, 5, 5, 20, 25, 40}) offsets.push(x);
  // base 5: 5 (new, from frame 0), 10 (exists), 25 (from 10), 30 (exists),
  // 45 (from 30); the repeated 5 adds nothing.
  m.code->addStackMapFrames(offsets, 5, VT(VT::Integer, -1), 20, false, nullptr);
  EXPECT_EQ(m.frameOffsets(), (std::vector<int>{-1, 5, 10, 25, 30, 45}));
  EXPECT_EQ(listOf(m.code->frames[1]->locals), (Types{{thisType.tag, thisType.payload}, LONG, INT}));
  EXPECT_EQ(listOf(m.code->frames[1]->stack), (Types{INT}));
  EXPECT_EQ(listOf(m.code->frames[2]->stack), (Types{}));
  // Behind the super call `this` is initialized.
  EXPECT_EQ(listOf(m.code->frames[3]->locals), (Types{{VT::Object, m.cf->getThisClass()}, LONG, INT, FLOAT}));
  EXPECT_EQ(listOf(m.code->frames[5]->locals), (Types{{VT::Object, m.cf->getThisClass()}, LONG}));

  // Restricted locals, and a locals override.
  m.code->preservedArgumentIndices.push(1);
  XVector<int, 10> one;
  one.push(0);
  m.code->addStackMapFrames(one, 50, VT(), -1, true, nullptr);
  EXPECT_EQ(listOf(m.code->frames[6]->locals), (Types{TOP, LONG}));
  XVector<VT, 10> override;
  override.push(VT(VT::Float, -1));
  m.code->addStackMapFrames(one, 60, VT(), -1, true, &override);
  EXPECT_EQ(listOf(m.code->frames[7]->locals), (Types{FLOAT}));

  XVector<int, 10> descending;
  descending.push(5);
  descending.push(4);
  EXPECT_AGENT_FAILURE(m.code->addStackMapFrames(descending, 0, VT(), -1, false, nullptr), "assertion failed");
}

TEST(FrameEditing, DoublingAnUninitializedEntry) {
  Method m("()V", 0x9, 30);
  m.addFrame(10, {}, {INT, {VT::Uninitialized, 4}, INT});
  m.addFrame(12, {}, {{VT::Uninitialized, 4}, {VT::Uninitialized, 4}});
  m.addFrame(14, {}, {{VT::Uninitialized, 7}});
  m.code->duplicateUninitializedStackMapFramesItem(4);
  EXPECT_EQ(listOf(m.code->frames[1]->stack), (Types{INT, {VT::Uninitialized, 4}, {VT::Uninitialized, 4}, INT}));
  EXPECT_EQ(listOf(m.code->frames[2]->stack),
            (Types{{VT::Uninitialized, 4}, {VT::Uninitialized, 4}, {VT::Uninitialized, 4}}));
  EXPECT_EQ(listOf(m.code->frames[3]->stack), (Types{{VT::Uninitialized, 7}}));
}

TEST(FrameEditing, RestoringDroppedArguments) {
  // An instance method (this, long, int, float) whose frames dropped
  // arguments; 0, 1 and 3 (this, the long and the float) are preserved.
  Method m("(JIF)V", 0x1, 60, {{20, 30, 50, 0}});
  int self = m.cf->getThisClass();
  std::pair<int, int> THIS{VT::Object, self};
  StackMapFrame* chopped = m.addFrame(10, {THIS});
  StackMapFrame* full = m.addFrame(15, {THIS, LONG, INT, FLOAT, INT});
  StackMapFrame* covered = m.addFrame(25, {THIS, TOP, TOP, INT});
  StackMapFrame* handler = m.addFrame(50, {THIS, TOP, TOP, TOP, FLOAT, INT});
  EXPECT_FALSE(m.code->tryRestoreWipedVariablesInStackMapTable(-1));  // nothing preserved
  for (int i : {0, 1, 3}) m.code->preservedArgumentIndices.push(i);
  EXPECT_TRUE(m.code->tryRestoreWipedVariablesInStackMapTable(-1));
  EXPECT_EQ(listOf(chopped->locals), (Types{THIS, LONG, TOP, FLOAT}));
  EXPECT_EQ(listOf(full->locals), (Types{THIS, LONG, INT, FLOAT, INT}));
  // Slot 5 comes from the handler's frame.
  EXPECT_EQ(listOf(covered->locals), (Types{THIS, LONG, INT, FLOAT, INT}));
  EXPECT_EQ(listOf(handler->locals), (Types{THIS, LONG, TOP, FLOAT, INT}));
  EXPECT_FALSE(m.code->tryRestoreWipedVariablesInStackMapTable(-1));

  // In a constructor, behind the super call, a restored `this` is
  // initialized.
  Method c("(I)V", 0x1, 60, {}, {}, 61, "<init>");
  std::pair<int, int> UTHIS{VT::UninitializedThis, c.cf->getThisClass()};
  StackMapFrame* early = c.addFrame(3, {});
  StackMapFrame* late = c.addFrame(20, {});
  c.code->preservedArgumentIndices.push(0);
  c.code->preservedArgumentIndices.push(1);
  EXPECT_TRUE(c.code->tryRestoreWipedVariablesInStackMapTable(10));
  EXPECT_EQ(listOf(early->locals), (Types{UTHIS, INT}));
  EXPECT_EQ(listOf(late->locals), (Types{{VT::Object, c.cf->getThisClass()}, INT}));
}

TEST(FrameEditing, ClassFilesBefore50AreLeftAlone) {
  Method m("(JIF)V", 0x1, 60, {{0, 30, 50, 0}}, {}, 49);
  EXPECT_FALSE(m.code->hasStackMaps);
  EXPECT_EQ(m.code->frames.length, 0);
  XVector<int, 10> offsets;
  offsets.push(3);
  m.code->addStackMapFrames(offsets, 0, VT(), -1, false, nullptr);
  m.code->duplicateUninitializedStackMapFramesItem(3);
  m.code->preservedArgumentIndices.push(0);
  EXPECT_FALSE(m.code->tryRestoreWipedVariablesInStackMapTable(-1));
  m.code->addExceptionHandler(5, 10, 55, VT());
  std::unique_ptr<XVector<VT, 10> > known(m.code->getKnownTypesForExceptionHandler(50));
  EXPECT_EQ(known->length, 0);
  EXPECT_EQ(m.code->frames.length, 0);
  EXPECT_FALSE(m.code->addStackMapTableAttributeBeforeWrite());
}

}  // namespace
