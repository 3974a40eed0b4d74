// Stack-map frames: the initial frame of a method, reading every frame
// kind, writing each frame in its shortest form, verification types, and
// the round trip of a method's table through a class.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "ClassBytes.h"
#include "agent/foundation/tests/LogCapture.h"
#include "classfile/CodeAttribute.h"
#include "classfile/StackMapFrame.h"

using namespace kpxtest;

namespace {

using VT = VerificationType;
using Types = std::vector<std::pair<int, int> >;

Types listOf(const XVector<VT, 10>& types) {
  Types out;
  for (int i = 0; i < types.length; i++) out.push_back({types.items[i].tag, types.items[i].payload});
  return out;
}

void setList(XVector<VT, 10>& target, const Types& types) {
  target.clear();
  for (auto [tag, payload] : types) target.push(VT(tag, payload));
}

// One class with one method of the given descriptor and code; the parsed
// class keeps the method's frames.
struct OneMethod {
  std::unique_ptr<ClassFile> cf;
  CodeAttribute* code = nullptr;
  OneMethod(const std::string& className, const std::string& name, const std::string& descriptor, int flags,
            int major = 61, const Bytes& stackMap = {}, const Bytes& codeBytes = {0, 0, 0, 0, 0, 0, 0, 0, 177}) {
    ClassBytes c;
    c.major = major;
    c.basic(className, className == "java/lang/Object" ? "" : "java/lang/Object");
    int codeName = c.utf8("Code");
    std::vector<Bytes> nested;
    if (!stackMap.empty()) nested.push_back(attribute(c.utf8("StackMapTable"), stackMap));
    Bytes body = codeBody(4, 8, codeBytes, {}, nested);
    c.methods.push_back(member(flags, c.utf8(name), c.utf8(descriptor), {attribute(codeName, body)}));
    cf = parse(c.build());
    code = cf->getMethods()[0]->getCodeAttribute();
  }
  StackMapFrame* initial() { return code->frames[0]; }
};

// A root frame at offset -1 without locals, for building frames by hand.
struct Root {
  OneMethod method{"Sample", "m", "()V", 0x9};
  StackMapFrame* get() { return method.initial(); }
};

std::unique_ptr<StackMapFrame> frameAt(StackMapFrame* root, int offset, const Types& locals, const Types& stack = {}) {
  auto f = std::make_unique<StackMapFrame>(root, offset, VT(), -1);
  setList(f->locals, locals);
  setList(f->stack, stack);
  return f;
}

TEST(StackMapFrame, InitialFrameOfAMethod) {
  {
    OneMethod m("Sample", "m", "(J[Ljava/lang/String;)V", 0x9);
    Types locals = listOf(m.initial()->locals);
    ASSERT_EQ(locals.size(), 2u);
    EXPECT_EQ(locals[0], (std::pair<int, int>{VT::Long, -1}));
    EXPECT_EQ(locals[1].first, VT::Object);
    EXPECT_EQ(text(m.cf->getFrameClassName(locals[1].second)), "[Ljava/lang/String;");
    EXPECT_EQ(m.initial()->offset, -1);
    EXPECT_EQ(m.initial()->stack.length, 0);
  }
  {
    OneMethod m("Sample", "<init>", "()V", 0x1);
    EXPECT_EQ(listOf(m.initial()->locals), (Types{{VT::UninitializedThis, m.cf->getThisClass()}}));
  }
  {
    // The internal name of Object, not its descriptor, marks its constructor.
    OneMethod m("java/lang/Object", "<init>", "()V", 0x1);
    EXPECT_EQ(listOf(m.initial()->locals), (Types{{VT::Object, m.cf->getThisClass()}}));
  }
  {
    OneMethod m("Sample", "run", "(BCDFIJSZLjava/lang/Object;[[I)V", 0x1);
    Types locals = listOf(m.initial()->locals);
    int object = m.cf->getSuperClassSignature() != nullptr ? m.cf->superClass : 0;
    Types expected = {{VT::Object, m.cf->getThisClass()}, {VT::Integer, -1}, {VT::Integer, -1}, {VT::Double, -1},
                      {VT::Float, -1}, {VT::Integer, -1}, {VT::Long, -1}, {VT::Integer, -1}, {VT::Integer, -1},
                      {VT::Object, object}};
    ASSERT_EQ(locals.size(), expected.size() + 1);
    EXPECT_EQ(Types(locals.begin(), locals.end() - 1), expected);
    EXPECT_EQ(text(m.cf->getFrameClassName(locals.back().second)), "[[I");
  }
}

TEST(StackMapFrame, ClassFilesBefore50HaveNoFrames) {
  OneMethod old("Sample", "m", "(I)V", 0x9, 49);
  EXPECT_FALSE(old.code->hasStackMaps);
  EXPECT_EQ(old.code->frames.length, 0);
  EXPECT_FALSE(old.code->addStackMapTableAttributeBeforeWrite());
  OneMethod current("Sample", "m", "(I)V", 0x9, 50);
  EXPECT_TRUE(current.code->hasStackMaps);
  EXPECT_EQ(current.code->frames.length, 1);
}

TEST(StackMapFrame, WritesTheShortestForm) {
  Root root;
  const Types I = {{VT::Integer, -1}};
  const Types IL = {{VT::Integer, -1}, {VT::Long, -1}};
  const Types IFOO = {{VT::Integer, -1}, {VT::Float, -1}, {VT::Object, 3}, {VT::Object, 4}};
  struct Case {
    const char* name;
    int previousOffset;
    Types previousLocals;
    int offset;
    Types locals;
    Types stack;
    Bytes expected;
  } cases[] = {
      {"same at delta 63", -1, I, 63, I, {}, {63}},
      {"same at delta 64", -1, I, 64, I, {}, {251, 0, 64}},
      {"same after a frame", 10, I, 11, I, {}, {0}},
      {"one stack item at delta 63", -1, I, 63, I, {{VT::Null, -1}}, {127, 5}},
      {"one stack item at delta 64", -1, I, 64, I, {{VT::Object, 9}}, {247, 0, 64, 7, 0, 9}},
      {"two stack items", -1, I, 2, I, {{VT::Integer, -1}, {VT::Integer, -1}}, {255, 0, 2, 0, 1, 1, 0, 2, 1, 1}},
      {"three more locals", -1, I, 4, IFOO, {}, {254, 0, 4, 2, 7, 0, 3, 7, 0, 4}},
      {"four more locals", -1, {}, 4, IFOO, {}, {255, 0, 4, 0, 4, 1, 2, 7, 0, 3, 7, 0, 4, 0, 0}},
      {"one more local", 3, I, 9, IL, {}, {252, 0, 5, 4}},
      {"two fewer locals", -1, IFOO, 7, {{VT::Integer, -1}, {VT::Float, -1}}, {}, {249, 0, 7}},
      {"three fewer locals", -1, IFOO, 7, I, {}, {248, 0, 7}},
      {"four fewer locals", -1, IFOO, 7, {}, {}, {255, 0, 7, 0, 0, 0, 0}},
      {"first local differs", -1, I, 1, {{VT::Float, -1}}, {}, {255, 0, 1, 0, 1, 2, 0, 0}},
      {"fewer locals and a stack item", -1, IL, 1, I, {{VT::Integer, -1}}, {255, 0, 1, 0, 1, 1, 0, 1, 1}},
      {"same object by index only", -1, {{VT::Object, 3}}, 1, {{VT::Object, 4}}, {}, {255, 0, 1, 0, 1, 7, 0, 4, 0, 0}},
      {"uninitialized", -1, {}, 5, {}, {{VT::Uninitialized, 2}}, {69, 8, 0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto previous = frameAt(root.get(), c.previousOffset, c.previousLocals);
    auto current = frameAt(root.get(), c.offset, c.locals, c.stack);
    XVector<unsigned char, 10> bytes;
    DataOutput out(bytes);
    current->writeTo(previous.get(), out);
    EXPECT_EQ(Bytes(bytes.items, bytes.items + bytes.length), c.expected);

    // Read back relative to the same predecessor, the frame is the same.
    DataInput in(bytes);
    long budget = StackMapFrame::EXPANSION_BUDGET;
    StackMapFrame back(previous.get(), in, 77, budget);
    EXPECT_EQ(back.offset, c.offset);
    EXPECT_EQ(listOf(back.locals), c.locals);
    EXPECT_EQ(listOf(back.stack), c.stack);
  }
  auto previous = frameAt(root.get(), 5, {});
  auto same = frameAt(root.get(), 5, {});
  XVector<unsigned char, 10> bytes;
  DataOutput out(bytes);
  EXPECT_AGENT_FAILURE(same->writeTo(previous.get(), out), "assertion failed");
  EXPECT_AGENT_FAILURE(same->writeTo(nullptr, out), "assertion failed: value is NULL");
}

TEST(StackMapFrame, ReadsEveryKindAndRefusesReservedTypes) {
  Root root;
  const Types one = {{VT::Integer, -1}};
  const Types two = {{VT::Integer, -1}, {VT::Long, -1}};
  struct Case {
    const char* name;
    Types previousLocals;
    Bytes bytes;
    int offset;
    Types locals;
    Types stack;
  } cases[] = {
      {"chop 3 after one local leaves none", two, {250, 0, 3}, 3, one, {}},
      {"chop 1", one, {250, 0, 3}, 3, {}, {}},
      {"uninitialized this takes this class", {}, {64 + 2, 6}, 2, {}, {{VT::UninitializedThis, 77}}},
      {"extended stack item", one, {247, 1, 0, 8, 0, 12}, 256, one, {{VT::Uninitialized, 12}}},
      {"append two", one, {253, 0, 0, 3, 5}, 0, {{VT::Integer, -1}, {VT::Double, -1}, {VT::Null, -1}}, {}},
      {"full", two, {255, 0, 9, 0, 1, 7, 0, 4, 0, 2, 0, 2}, 9, {{VT::Object, 4}}, {{VT::Top, -1}, {VT::Float, -1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto previous = frameAt(root.get(), -1, c.previousLocals);
    auto v = vectorOf(c.bytes);
    DataInput in(*v);
    long budget = StackMapFrame::EXPANSION_BUDGET;
    StackMapFrame f(previous.get(), in, 77, budget);
    EXPECT_EQ(f.offset, c.offset);
    EXPECT_EQ(listOf(f.locals), c.locals);
    EXPECT_EQ(listOf(f.stack), c.stack);
    EXPECT_EQ(in.getPosition(), static_cast<int>(c.bytes.size()));
  }
  struct Failure {
    const char* name;
    Types previousLocals;
    Bytes bytes;
    const char* report;
  } failures[] = {
      {"chop 3 after two locals", two, {248, 0, 1}, "op=xvector::pop"},
      {"reserved 128", {}, {128}, "assertion failed"},
      {"reserved 246", {}, {246}, "assertion failed"},
      {"type tag 9", {}, {64, 9}, "assertion failed"},
      {"cut short", {}, {255, 0}, "op=xvector::[]"},
  };
  for (const Failure& c : failures) {
    SCOPED_TRACE(c.name);
    auto previous = frameAt(root.get(), -1, c.previousLocals);
    auto v = vectorOf(c.bytes);
    DataInput in(*v);
    long budget = StackMapFrame::EXPANSION_BUDGET;
    EXPECT_AGENT_FAILURE(StackMapFrame(previous.get(), in, 77, budget), c.report);
  }
}

TEST(VerificationType, PayloadsComparisonAndDescriptors) {
  EXPECT_EQ(VT(VT::Integer, 5).payload, -1);
  EXPECT_EQ(VT(VT::Object, 5).payload, 5);
  EXPECT_AGENT_FAILURE(VT(VT::Uninitialized, -1), "assertion failed");
  EXPECT_TRUE(VT::isSameType(VT(VT::Object, 3), VT(VT::Object, 3)));
  EXPECT_FALSE(VT::isSameType(VT(VT::Object, 3), VT(VT::Object, 4)));
  EXPECT_FALSE(VT::isSameType(VT(VT::Uninitialized, 3), VT(VT::Uninitialized, 4)));
  EXPECT_TRUE(VT::isSameType(VT(VT::UninitializedThis, 3), VT(VT::UninitializedThis, 4)));
  EXPECT_FALSE(VT::isSameType(VT(VT::Integer, -1), VT(VT::Float, -1)));
  VT bad;
  bad.tag = 9;
  EXPECT_AGENT_FAILURE(VT::isSameType(bad, bad), "assertion failed");

  struct CompareCase {
    Types a;
    Types b;
    int expected;
  } compares[] = {
      {{}, {}, 0},
      {{{1, -1}, {2, -1}}, {{1, -1}}, 1},
      {{{1, -1}}, {{1, -1}, {2, -1}, {2, -1}, {2, -1}}, -3},
      {{{1, -1}}, {{2, -1}, {2, -1}}, 104},
      {{{1, -1}, {1, -1}, {1, -1}, {1, -1}, {1, -1}}, {}, 5},
      {{{7, 3}}, {{7, 4}}, 104},
  };
  for (const CompareCase& c : compares) {
    XVector<VT, 10> a;
    XVector<VT, 10> b;
    setList(a, c.a);
    setList(b, c.b);
    EXPECT_EQ(VT::compare(a, b), c.expected);
  }

  OneMethod m("Sample", "m", "()V", 0x9);
  struct DescriptorCase {
    const char* descriptor;
    int tag;
  } descriptors[] = {{"B", VT::Integer}, {"C", VT::Integer}, {"I", VT::Integer}, {"S", VT::Integer},
                     {"Z", VT::Integer}, {"F", VT::Float},   {"D", VT::Double},  {"J", VT::Long},
                     {"V", VT::Top},     {"LSample;", VT::Object}};
  for (const DescriptorCase& c : descriptors) {
    VT t(XStringImpl<char>(c.descriptor), m.cf.get());
    EXPECT_EQ(t.tag, c.tag) << c.descriptor;
  }
  EXPECT_EQ(VT(XStringImpl<char>("LSample;"), m.cf.get()).payload, m.cf->getThisClass());
  EXPECT_AGENT_FAILURE(VT(XStringImpl<char>("X"), m.cf.get()), "unexpected java type: 88");
  EXPECT_AGENT_FAILURE(VT(XStringImpl<char>(""), m.cf.get()), "assertion failed");
}

TEST(StackMapFrame, TablesComeBackAsReadAndWritingTwiceGivesTheSameBytes) {
  // if (x == 0) ... with frames: same, append, chop, full, one stack item.
  Bytes code = {26, 153, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 177};
  Bytes table = Out().u2(5).u1(3).u1(253).u2(1).u1(1).u1(2).u1(249).u2(0).u1(255).u2(2).u2(1).u1(2).u2(0)
                    .u1(64 + 2).u1(1).bytes;
  OneMethod m("Sample", "m", "(I)V", 0x9, 61, table, code);
  ASSERT_FALSE(m.cf->isBroken());
  EXPECT_EQ(m.code->frames.length, 6);
  EXPECT_EQ(m.code->findAttribute(XStringImpl<char>("StackMapTable")), nullptr);
  int codeLength = m.code->getAttributeLength();
  Bytes first = write(*m.cf);
  Bytes second = write(*m.cf);
  EXPECT_EQ(first, second);
  EXPECT_EQ(m.code->getAttributeLength(), codeLength);
  auto search = std::search(first.begin(), first.end(), table.begin(), table.end());
  EXPECT_NE(search, first.end());

  // Without frames beyond the initial one no table is written.
  OneMethod plain("Sample", "m", "(I)V", 0x9);
  Bytes written = write(*plain.cf);
  Bytes name = {'S', 't', 'a', 'c', 'k', 'M', 'a', 'p', 'T', 'a', 'b', 'l', 'e'};
  // The name is in the pool (once), but no attribute uses it.
  auto at = std::search(written.begin(), written.end(), name.begin(), name.end());
  ASSERT_NE(at, written.end());
  EXPECT_EQ(plain.code->attributes.length, 0);
}

TEST(StackMapFrame, TableOfAnOldClassSurvivesEveryWrite) {
  Bytes table = Out().u2(1).u1(3).bytes;
  Bytes code = {0, 0, 0, 0, 177};
  OneMethod m("Sample", "m", "()V", 0x9, 49, table, code);
  Bytes first = write(*m.cf);
  Bytes second = write(*m.cf);
  EXPECT_EQ(first, second);
  EXPECT_NE(m.code->findAttribute(XStringImpl<char>("StackMapTable")), nullptr);
}

// A static method over `locals` Integer locals whose table holds one full
// frame listing them all, then `sameFrames` same frames.
Bytes wideFrames(int locals, int sameFrames) {
  ClassBytes c;
  c.basic();
  int codeName = c.utf8("Code");
  Out table;
  table.u2(1 + sameFrames).u1(255).u2(0).u2(locals);
  for (int i = 0; i < locals; i++) table.u1(VT::Integer);
  table.u2(0);
  for (int i = 0; i < sameFrames; i++) table.u1(0);
  Bytes code(static_cast<size_t>(sameFrames) + 1, 0);  // nop at every frame
  code.push_back(177);
  Bytes body = codeBody(0, locals, code, {}, {attribute(c.utf8("StackMapTable"), table.bytes)});
  c.methods.push_back(member(0x9, c.utf8("m"), c.utf8("()V"), {attribute(codeName, body)}));
  return c.build();
}

long statusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return -1;
}

// Sanitizers keep memory of their own per allocation (AddressSanitizer holds
// every outgrown array in its quarantine), so the peak says nothing there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Growth of the peak resident size while `action` runs, in bytes; -1 where
// the peak cannot be reset.
long peakGrowth(const std::function<void()>& action) {
  std::ofstream reset("/proc/self/clear_refs");
  reset << "5" << std::flush;
  if (!reset) return -1;
  long before = statusKb("VmRSS:");
  action();
  long peak = statusKb("VmHWM:");
  return before < 0 || peak < 0 ? -1 : (peak - before) * 1024;
}

TEST(StackMapFrame, TablesThatWouldExpandPastTheBudgetAreRefused) {
  const std::string refusal = "StackMapTable too large: its frames would take more than 67108864 bytes expanded";
  struct Case {
    int locals, sameFrames;
    bool refused;
  } cases[] = {
      {20000, 20000, true},  // 3.2 GB once expanded
      {20000, 1, false},
      {1000, 1000, false},   // 10 MB
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.locals) + " locals, " + std::to_string(c.sameFrames) + " frames");
    Bytes bytes = wideFrames(c.locals, c.sameFrames);
    std::unique_ptr<ClassFile> cf;
    std::string log;
    long growth = peakGrowth([&] { log = logAppendedBy([&] { cf = parse(bytes); }); });
    size_t at = log.find(refusal);
    if (c.refused) {
      EXPECT_TRUE(cf->isBroken());
      ASSERT_NE(at, std::string::npos) << log;
      EXPECT_EQ(log.find(refusal, at + 1), std::string::npos) << log;
      if (growth >= 0 && !kSanitized) {
        EXPECT_LT(growth, 100L << 20);
      }
    } else {
      ASSERT_FALSE(cf->isBroken()) << log;
      EXPECT_EQ(at, std::string::npos) << log;
      EXPECT_EQ(cf->getMethods()[0]->getCodeAttribute()->frames.length, c.sameFrames + 2);
      EXPECT_TRUE(write(*cf) == bytes);
    }
  }
}

TEST(StackMapFrame, ClassNamedOnlyByTheInitialFrameEntersThePoolWhenWritten) {
  OneMethod m("Sample", "m", "(Lp/Absent;)V", 0x9);
  int length = m.cf->getConstantPool().length;
  int deferred = m.initial()->locals[0].payload;
  EXPECT_TRUE(VT::isDeferredClass(deferred));

  // A frame that repeats the locals does not need the entry.
  m.code->frames.push(new StackMapFrame(m.initial(), 2, VT(VT::Integer, -1), -1));
  Bytes unchanged = write(*m.cf);
  EXPECT_EQ(m.cf->getConstantPool().length, length);

  // A full frame lists the locals: the class gets its entries before the
  // pool is written, and every frame refers to them.
  m.code->frames.push(new StackMapFrame(m.initial(), 4, VT(VT::Integer, -1), -1));
  m.code->frames.peek()->stack.push(VT(VT::Integer, -1));
  Bytes written = write(*m.cf);
  ASSERT_EQ(m.cf->getConstantPool().length, length + 2);
  int classIndex = length + 1;
  EXPECT_EQ(text(m.cf->getConstantClassSignature(classIndex)), "p/Absent");
  EXPECT_EQ(m.initial()->locals[0].payload, classIndex);
  EXPECT_EQ(m.code->frames[1]->locals[0].payload, classIndex);
  EXPECT_EQ(text(m.cf->getFrameClassName(deferred)), "p/Absent");

  auto again = parse(written);
  CodeAttribute* code = again->getMethods()[0]->getCodeAttribute();
  ASSERT_EQ(code->frames.length, 3);
  EXPECT_EQ(listOf(code->frames[2]->locals), (Types{{VT::Object, classIndex}}));
  EXPECT_EQ(write(*again), written);
}

TEST(CodeAttribute, NewBodyAndNestedAttributes) {
  OneMethod m("Sample", "m", "()V", 0x9);
  CodeAttribute fresh(m.cf->getConstantPool(), 1);
  XVector<unsigned char, 10> bytes;
  DataOutput out(bytes);
  fresh.write(out);
  EXPECT_EQ(Bytes(bytes.items, bytes.items + bytes.length),
            (Bytes{0, 1, 0, 0, 0, 13, 0, 0, 0, 0, 0, 0, 0, 1, 177, 0, 0, 0, 0}));
  EXPECT_EQ(fresh.getAttributeLength(), 13);

  ClassBytes c;
  c.basic();
  int codeName = c.utf8("Code");
  int lines = c.utf8("LineNumberTable");
  int other = c.utf8("Other");
  Bytes table = attribute(lines, {0, 1, 0, 0, 0, 3});
  Bytes body = codeBody(1, 1, {177}, {Out().u2(0).u2(1).u2(0).u2(0).bytes},
                        {table, attribute(other, {1, 2, 3}), table});
  c.methods.push_back(member(0x9, c.utf8("m"), c.utf8("()V"), {attribute(codeName, body)}));
  auto cf = parse(c.build());
  CodeAttribute* code = cf->getMethods()[0]->getCodeAttribute();
  EXPECT_EQ(code->getAttributeLength(), static_cast<int>(body.size()));
  EXPECT_EQ(code->getLineNumberTable(), static_cast<void*>(code->attributes[0]));
  EXPECT_EQ(code->getLocalVariableTable(), nullptr);
  code->removeAttributes(XStringImpl<char>("LineNumberTable"));
  EXPECT_EQ(code->attributes.length, 1);
  EXPECT_EQ(code->getAttributeLength(), static_cast<int>(body.size()) - 2 * 6 - 2 * 6);
  code->removeAttributes(XStringImpl<char>("Absent"));
  EXPECT_EQ(code->attributes.length, 1);

  struct Bad {
    const char* name;
    Bytes body;
    const char* report;
  } bad[] = {
      {"empty code", codeBody(1, 1, {}), "assertion failed"},
      {"handler range backwards", codeBody(1, 1, {177}, {Out().u2(1).u2(1).u2(0).u2(0).bytes}), "assertion failed"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    ClassBytes k;
    k.basic();
    int n = k.utf8("Code");
    k.methods.push_back(member(0x9, k.utf8("m"), k.utf8("()V"), {attribute(n, b.body)}));
    EXPECT_AGENT_FAILURE(parse(k.build()), b.report);
  }
}

}  // namespace
