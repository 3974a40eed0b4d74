// Attributes: which name makes which class, raw attributes kept byte for
// byte, bodies that disagree with their declared length, the line-number
// and inner-class operations, and skipping annotation values.
#include <gtest/gtest.h>

#include "ClassBytes.h"
#include "agent/foundation/tests/LogCapture.h"
#include "classfile/AnnotationElements.h"
#include "classfile/AttributeInfoReader.h"
#include "classfile/Check.h"
#include "classfile/CodeAttribute.h"
#include "classfile/LineNumberTableAttribute.h"
#include "classfile/LocalVariableTables.h"
#include "classfile/RawAttributes.h"
#include "classfile/SimpleAttributes.h"

using namespace kpxtest;

namespace {

// A pool holding the given names at indexes 1.., and a Class entry.
struct NamedPool {
  ConstantPool pool;
  explicit NamedPool(const std::vector<std::string>& names) {
    pool.push(nullptr);
    for (const std::string& n : names) pool.push(new ConstantUtf8Info(XStringImpl<char>(n.c_str())));
  }
  ~NamedPool() { deleteOwned(pool); }
};

TEST(Attributes, NamesPickTheirClassesAndEveryOneWritesItsBytesBack) {
  NamedPool names({"ConstantValue", "Deprecated", "Exceptions", "InnerClasses", "LineNumberTable",
                   "LocalVariableTable", "SourceFile", "Synthetic", "LocalVariableTypeTable",
                   "RuntimeInvisibleAnnotations", "RuntimeVisibleAnnotations", "RuntimeInvisibleParameterAnnotations",
                   "RuntimeVisibleParameterAnnotations", "Signature", "BootstrapMethods", "NestMembers"});
  struct Case {
    int name;
    Bytes body;
    bool (*is)(AttributeInfo*);
  } cases[] = {
      {1, {0, 7}, [](AttributeInfo* a) { return dynamic_cast<ConstantValueAttribute*>(a) != nullptr; }},
      {2, {}, [](AttributeInfo* a) { return dynamic_cast<DeprecatedAttribute*>(a) != nullptr; }},
      {3, {0, 2, 0, 5, 0, 6}, [](AttributeInfo* a) { return dynamic_cast<ExceptionsAttribute*>(a) != nullptr; }},
      {4, {0, 1, 0, 1, 0, 2, 0, 3, 0, 9}, [](AttributeInfo* a) { return dynamic_cast<InnerClassesAttribute*>(a) != nullptr; }},
      {5, {0, 2, 0, 0, 0, 10, 0, 5, 0, 11}, [](AttributeInfo* a) { return dynamic_cast<LineNumberTableAttribute*>(a) != nullptr; }},
      {6, {0, 1, 0, 0, 0, 9, 0, 1, 0, 2, 0, 0},
       [](AttributeInfo* a) { return dynamic_cast<LocalVariableTableAttribute*>(a) != nullptr; }},
      {7, {0, 3}, [](AttributeInfo* a) { return dynamic_cast<SourceFileAttribute*>(a) != nullptr; }},
      {8, {}, [](AttributeInfo* a) { return dynamic_cast<SyntheticAttribute*>(a) != nullptr; }},
      {9, {0, 1, 0, 0, 0, 9, 0, 1, 0, 2, 0, 0},
       [](AttributeInfo* a) { return dynamic_cast<LocalVariableTypeTableAttribute*>(a) != nullptr; }},
      {10, {0, 0}, [](AttributeInfo* a) { return dynamic_cast<AnnotationsAttribute*>(a) != nullptr; }},
      {11, {0, 1, 0, 4, 0, 0}, [](AttributeInfo* a) { return dynamic_cast<AnnotationsAttribute*>(a) != nullptr; }},
      {12, {1, 0, 0}, [](AttributeInfo* a) { return dynamic_cast<ParameterAnnotationsAttribute*>(a) != nullptr; }},
      // Visible parameter annotations and everything else stay unknown.
      {13, {1, 0, 0}, [](AttributeInfo* a) { return dynamic_cast<UnknownAttribute*>(a) != nullptr; }},
      {14, {0, 4}, [](AttributeInfo* a) { return dynamic_cast<UnknownAttribute*>(a) != nullptr; }},
      {15, {0, 0}, [](AttributeInfo* a) { return dynamic_cast<UnknownAttribute*>(a) != nullptr; }},
      {16, {}, [](AttributeInfo* a) { return dynamic_cast<UnknownAttribute*>(a) != nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = attribute(c.name, c.body);
    auto v = vectorOf(bytes);
    DataInput in(*v);
    std::unique_ptr<AttributeInfo> a(AttributeInfoReader::create(in, names.pool));
    EXPECT_TRUE(c.is(a.get()));
    EXPECT_EQ(a->getAttributeLength(), static_cast<int>(c.body.size()));
    EXPECT_EQ(in.getPosition(), static_cast<int>(bytes.size()));
    XVector<unsigned char, 10> written;
    DataOutput out(written);
    a->write(out);
    EXPECT_EQ(Bytes(written.items, written.items + written.length), bytes);
  }
}

TEST(Attributes, NameIndexMustBeTextInsideThePool) {
  NamedPool names({"Code"});
  names.pool.push(new ConstantIntInfo(5));
  struct Case {
    Bytes bytes;
    const char* failure;
  } cases[] = {
      {attribute(2, {}), "assertion failed"},
      {attribute(9, {}), "op=xvector::[] 9"},
      {attribute(0, {}), "assertion failed"},
      {Out().u2(1).u4(0x80000000L).bytes, "assertion failed"},
  };
  for (const Case& c : cases) {
    auto v = vectorOf(c.bytes);
    DataInput in(*v);
    EXPECT_AGENT_FAILURE(AttributeInfoReader::create(in, names.pool), c.failure);
  }
}

// A class whose only method carries the given attribute.
Bytes classWithMethodAttribute(const std::string& name, const Bytes& body, int major = 61) {
  ClassBytes c;
  c.major = major;
  c.basic();
  int n = c.utf8(name);
  c.methods.push_back(member(0x401, c.utf8("m"), c.utf8("()V"), {attribute(n, body)}));
  return c.build();
}

TEST(Attributes, BodyOfAnotherLengthThanDeclaredLeavesTheClassUnread) {
  struct Case {
    const char* name;
    std::string attribute;
    Bytes body;
  } cases[] = {
      {"deprecated with a body", "Deprecated", {1, 2}},
      {"source file of four bytes", "SourceFile", {0, 1, 0, 2}},
      {"constant value of three bytes", "ConstantValue", {0, 1, 9}},
      {"exceptions with a spare byte", "Exceptions", {0, 1, 0, 5, 0}},
      {"line numbers with a spare byte", "LineNumberTable", {0, 1, 0, 0, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ClassFile> cf;
    std::string log = logAppendedBy([&] { cf = parse(classWithMethodAttribute(c.attribute, c.body)); });
    EXPECT_TRUE(cf->isBroken());
    EXPECT_NE(log.find("Attribute length mismatch: " + c.attribute + " declares " + std::to_string(c.body.size())),
              std::string::npos)
        << log;
  }
  // A declared length shorter than the body the kind reads.
  ClassBytes c;
  c.basic();
  int n = c.utf8("SourceFile");
  c.attributes.push_back(Out().u2(n).u4(1).u2(1).bytes);
  std::unique_ptr<ClassFile> cf;
  std::string log = logAppendedBy([&] { cf = parse(c.build()); });
  EXPECT_TRUE(cf->isBroken());
  EXPECT_NE(log.find("Attribute length mismatch: SourceFile declares 1 bytes, its body has 2"), std::string::npos);
}

TEST(Attributes, NestedAndStackMapMismatchesLeaveTheClassUnread) {
  // A line-number table inside Code that declares one byte too many.
  ClassBytes c;
  c.basic();
  int code = c.utf8("Code");
  int lines = c.utf8("LineNumberTable");
  Bytes table = Out().u2(lines).u4(7).u2(1).u2(0).u2(1).u1(0).bytes;  // 7 declared, 6 read plus a stray byte
  Bytes body = Out().u2(1).u2(1).u4(1).u1(177).u2(0).u2(1).raw(table).bytes;
  c.methods.push_back(member(0x9, c.utf8("m"), c.utf8("()V"), {attribute(code, body)}));
  auto cf = parse(c.build());
  EXPECT_TRUE(cf->isBroken());

  // A StackMapTable whose entries end before its body does.
  ClassBytes s;
  s.basic();
  int scode = s.utf8("Code");
  int smt = s.utf8("StackMapTable");
  Bytes frames = Out().u2(1).u1(0).u1(0).bytes;  // one same_frame, then a stray byte
  Bytes sbody = codeBody(1, 1, {0, 177}, {}, {attribute(smt, frames)});
  s.methods.push_back(member(0x9, s.utf8("m"), s.utf8("()V"), {attribute(scode, sbody)}));
  std::unique_ptr<ClassFile> scf;
  std::string log = logAppendedBy([&] { scf = parse(s.build()); });
  EXPECT_TRUE(scf->isBroken());
  EXPECT_NE(log.find("Attribute length mismatch: StackMapTable declares 4 bytes, its body has 3"), std::string::npos)
      << log;
}

TEST(Attributes, ReadingPastTheEndFailsWithoutLeaks) {
  Bytes full = classWithMethodAttribute("Exceptions", {0, 2, 0, 5, 0, 6});
  for (size_t cut : {full.size() - 1, full.size() - 3, size_t{40}, size_t{12}}) {
    SCOPED_TRACE(cut);
    Bytes part(full.begin(), full.begin() + static_cast<long>(cut));
    EXPECT_AGENT_FAILURE(parse(part), "op=xvector::[]");
  }
  // A raw body declared far beyond the input.
  ClassBytes c;
  c.basic();
  int n = c.utf8("Custom");
  c.attributes.push_back(Out().u2(n).u4(0x7FFFFFF0L).u1(1).bytes);
  EXPECT_AGENT_FAILURE(parse(c.build()), "op=xvector::[]");
}

TEST(LineNumberTable, LinesByOffsetAndShifts) {
  NamedPool names({"LineNumberTable"});
  auto read = [&](const std::vector<std::pair<int, int> >& entries) {
    Out body;
    body.u2(static_cast<int>(entries.size()));
    for (auto [pc, line] : entries) body.u2(pc).u2(line);
    auto v = vectorOf(attribute(1, body.bytes));
    DataInput in(*v);
    return std::unique_ptr<LineNumberTableAttribute>(
        static_cast<LineNumberTableAttribute*>(AttributeInfoReader::create(in, names.pool)));
  };
  auto table = read({{0, 10}, {5, 11}, {9, 12}});
  struct Case {
    int pc;
    int line;
  } cases[] = {{0, 10}, {4, 10}, {5, 11}, {8, 11}, {9, 12}, {500, 12}};
  for (const Case& c : cases) EXPECT_EQ(table->getLineNumber(c.pc), c.line) << c.pc;
  EXPECT_EQ(read({{3, 7}})->getLineNumber(2), 0);
  EXPECT_EQ(read({})->getLineNumber(0), 0);
  EXPECT_AGENT_FAILURE(table->getLineNumber(-1), "assertion failed");

  auto shifted = read({{0, 1}, {5, 2}});
  shifted->shiftLineNumbers(3);
  EXPECT_EQ(shifted->lineNumbers[0]->startPc, 0);
  EXPECT_EQ(shifted->lineNumbers[1]->startPc, 8);
  EXPECT_AGENT_FAILURE(shifted->shiftLineNumbers(-1), "assertion failed");
  int map[9] = {0, 2, 4, 6, 8, 10, 12, 14, 20};
  shifted->shiftLineNumbers(map);
  EXPECT_EQ(shifted->lineNumbers[0]->startPc, 0);
  EXPECT_EQ(shifted->lineNumbers[1]->startPc, 20);
  EXPECT_AGENT_FAILURE(shifted->shiftLineNumbers(static_cast<const int*>(nullptr)), "assertion failed: value is NULL");
}

TEST(LocalVariableTable, RecordsAndTheirChecks) {
  EXPECT_AGENT_FAILURE(LocalVariable(-1, 0, 1, 1, 0), "assertion failed");
  EXPECT_AGENT_FAILURE(LocalVariable(0, 0, 0, 1, 0), "assertion failed");
  EXPECT_AGENT_FAILURE(LocalVariable(0, 0, 1, 0, 0), "assertion failed");
  LocalVariable v(0, 4, 1, 1, 2);
  v.setStartPc(7);
  v.setLength(9);
  EXPECT_EQ(v.getStartPc(), 7);
  EXPECT_EQ(v.getLength(), 9);
  EXPECT_AGENT_FAILURE(v.setLength(-1), "assertion failed");
  LocalVariableTableAttribute empty(1);
  EXPECT_EQ(empty.getAttributeLength(), 2);
  NamedPool names({"LocalVariableTable"});
  auto bad = vectorOf(attribute(1, {0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0}));
  DataInput in(*bad);
  EXPECT_AGENT_FAILURE(AttributeInfoReader::create(in, names.pool), "assertion failed");
}

TEST(InnerClasses, NamesOfClassesNestedInThisOne) {
  ClassBytes c;
  c.basic("p/Outer");                    // 1, 2 (this class is 2)
  int inner9 = c.cls("p/Outer$A");       // 6
  int inner11 = c.cls("p/Outer$B");      // 8
  int inner13 = c.cls("q/Other$C");      // 10
  int other = c.cls("q/Other");          // 12
  int name = c.utf8("InnerClasses");
  Out body;
  body.u2(4);
  body.u2(c.thisClass).u2(0).u2(0).u2(0);
  body.u2(inner9).u2(c.thisClass).u2(0).u2(0);
  body.u2(inner11).u2(0).u2(0).u2(0);
  body.u2(inner13).u2(other).u2(0).u2(0);
  c.attributes.push_back(attribute(name, body.bytes));
  auto cf = parse(c.build());
  XVectorSafe<XStringImpl<char> > names;
  cf->fillInnerClassNames(&names);
  ASSERT_EQ(names.length, 2);
  EXPECT_EQ(text(names[0]), "p.Outer$A");
  EXPECT_EQ(text(names[1]), "p.Outer$B");
  EXPECT_AGENT_FAILURE(cf->fillInnerClassNames(nullptr), "assertion failed: value is NULL");

  ClassBytes plain;
  plain.basic();
  auto none = parse(plain.build());
  XVectorSafe<XStringImpl<char> > untouched;
  untouched.push(XStringImpl<char>("kept"));
  none->fillInnerClassNames(&untouched);
  EXPECT_EQ(untouched.length, 1);
}

TEST(AnnotationElements, SkippingLeavesTheInputBehindTheAnnotation) {
  struct Case {
    const char* name;
    Bytes elements;
  } cases[] = {
      {"no pairs", {0, 0}},
      {"int and string", {0, 2, 0, 1, 'I', 0, 3, 0, 2, 's', 0, 4}},
      {"class and unknown tag", {0, 2, 0, 1, 'c', 0, 3, 0, 2, '?', 0, 4}},
      {"enum array then nested annotation",
       {0, 2, 0, 1, '[', 0, 2, 'e', 0, 5, 0, 6, 'e', 0, 5, 0, 7, 0, 2, '@', 0, 8, 0, 1, 0, 9, 'Z', 0, 1}},
      {"array of arrays", {0, 1, 0, 1, '[', 0, 1, '[', 0, 2, 'J', 0, 1, 'D', 0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = c.elements;
    bytes.push_back(0xEE);
    auto v = vectorOf(bytes);
    DataInput in(*v);
    skipAnnotationElements(in);
    EXPECT_EQ(in.getPosition(), static_cast<int>(c.elements.size()));
  }
}

}  // namespace
