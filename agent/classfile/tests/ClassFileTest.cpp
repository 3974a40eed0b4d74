// Class and method queries, text substitution in the pool, removal of
// macro methods, and the method model's descriptor helpers.
#include <gtest/gtest.h>

#include "ClassBytes.h"
#include "agent/foundation/tests/LogCapture.h"
#include "classfile/CodeAttribute.h"

using namespace kpxtest;

namespace {

std::vector<std::string> texts(const XVectorSafe<XStringImpl<char> >& list) {
  std::vector<std::string> out;
  for (int i = 0; i < list.length; i++) out.push_back(text(list.items[i]));
  return out;
}

struct Methods {
  ClassBytes c;
  std::unique_ptr<ClassFile> cf;
  explicit Methods(const std::vector<std::pair<std::string, std::string> >& methods, bool withSource = false) {
    c.basic();
    c.interfaces.push_back(c.cls("java/lang/Runnable"));
    for (auto& [name, descriptor] : methods) c.methods.push_back(member(0x401, c.utf8(name), c.utf8(descriptor)));
    if (withSource) c.attributes.push_back(attribute(c.utf8("SourceFile"), {0, static_cast<uint8_t>(c.utf8("S.java"))}));
    cf = parse(c.build());
  }
};

TEST(ClassFile, Queries) {
  Methods m({{"run", "()V"}, {"get", "(I)I"}, {"get", "(J)J"}}, true);
  ClassFile& cf = *m.cf;
  EXPECT_EQ(text(cf.getSignature()), "Sample");
  ASSERT_NE(cf.getSuperClassSignature(), nullptr);
  EXPECT_EQ(text(*cf.getSuperClassSignature()), "java/lang/Object");
  EXPECT_EQ(text(cf.getSourceName()), "S.java");
  EXPECT_TRUE(cf.hasInterfaces());
  EXPECT_TRUE(cf.hasDirectInterface(XStringImpl<char>("java/lang/Runnable")));
  EXPECT_FALSE(cf.hasDirectInterface(XStringImpl<char>("java.lang.Runnable")));
  EXPECT_EQ(cf.findMethod(XStringImpl<char>("get"), XStringImpl<char>("(J)J")), cf.getMethods()[2]);
  EXPECT_EQ(cf.findMethod(XStringImpl<char>("get"), XStringImpl<char>("(J)")), nullptr);

  bool several = true;
  EXPECT_EQ(cf.findFirstMethod(XStringImpl<char>("get"), &several), cf.getMethods()[1]);
  EXPECT_TRUE(several);
  EXPECT_EQ(cf.findFirstMethod(XStringImpl<char>("run"), &several), cf.getMethods()[0]);
  EXPECT_FALSE(several);
  several = true;
  EXPECT_EQ(cf.findFirstMethod(XStringImpl<char>("none"), &several), nullptr);
  EXPECT_FALSE(several);
  EXPECT_AGENT_FAILURE(cf.findFirstMethod(XStringImpl<char>("run"), nullptr), "assertion failed: value is NULL");

  int position = cf.findOrCreateMethod(XStringImpl<char>("get"), XStringImpl<char>("(J)J"), 1);
  EXPECT_EQ(position, 2);
  EXPECT_EQ(cf.findOrCreateMethod(XStringImpl<char>("added"), XStringImpl<char>("()V"), 9), 3);
  EXPECT_TRUE(cf.getMethods()[3]->isStatic());
  EXPECT_AGENT_FAILURE(cf.findOrCreateMethod(XStringImpl<char>("x"), XStringImpl<char>("()V"), -1), "assertion failed");

  ClassBytes root;
  root.basic("java/lang/Object", "");
  auto object = parse(root.build());
  EXPECT_EQ(object->getSuperClassSignature(), nullptr);
  EXPECT_EQ(text(object->getSourceName()), "");
  EXPECT_FALSE(object->hasInterfaces());
}

TEST(ClassFile, ParsedAndWrittenUnchangedComesBackByteForByte) {
  ClassBytes c;
  c.major = 49;
  c.basic();
  c.entry({5, 0, 0, 0, 1, 0, 0, 0, 2}, 2);
  c.entry({4, 0x3F, 0x80, 0, 0});
  int custom = c.utf8("Custom");
  int visible = c.utf8("RuntimeVisibleAnnotations");
  int value = c.utf8("ConstantValue");
  c.fields.push_back(member(0x19, c.utf8("F"), c.utf8("J"), {attribute(value, {0, 5})}));
  c.methods.push_back(member(0x401, c.utf8("m"), c.utf8("()V"), {attribute(custom, {})}));
  c.attributes.push_back(attribute(visible, {0, 1, 0, static_cast<uint8_t>(custom), 0, 0}));
  c.attributes.push_back(attribute(custom, {9, 8, 7}));
  Bytes bytes = c.build();
  bytes.push_back(0x55);  // trailing bytes are not read
  auto cf = parse(bytes);
  ASSERT_FALSE(cf->isBroken());
  bytes.pop_back();
  EXPECT_EQ(write(*cf), bytes);
  EXPECT_AGENT_FAILURE(parse(Bytes(bytes.begin(), bytes.begin() + 12)), "op=xvector::[]");
}

TEST(ClassFile, StructuralChecks) {
  ClassBytes noThis;
  noThis.basic();
  noThis.thisClass = 0;
  EXPECT_AGENT_FAILURE(parse(noThis.build()), "assertion failed");
  ClassBytes zeroInterface;
  zeroInterface.basic();
  zeroInterface.interfaces.push_back(0);
  EXPECT_AGENT_FAILURE(parse(zeroInterface.build()), "assertion failed");
  ClassBytes zeroField;
  zeroField.basic();
  zeroField.fields.push_back(member(0, 0, 1));
  EXPECT_AGENT_FAILURE(parse(zeroField.build()), "assertion failed");
}

TEST(ClassFile, PatchingReplacesTextsPairAfterPair) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string> > pairs;
    std::string before;
    std::string after;
  } cases[] = {
      {"twice", {{"abc", "X"}}, "abcabc", "XX"},
      {"overlap start", {{"abc", "X"}}, "ababc", "abX"},
      {"no overlap", {{"aa", "X"}}, "aaa", "Xa"},
      {"absent", {{"abc", "X"}}, "xyz", "xyz"},
      {"chained", {{"a", "b"}, {"b", "c"}}, "a", "c"},
      {"empty from", {{"", "X"}}, "abc", "abc"},
      {"to holds from", {{"a", "aa"}}, "aba", "aabaa"},
      {"removal", {{"$$M$$", ""}}, "$$M$$", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClassBytes b;
    b.basic();
    int index = b.utf8(c.before);
    auto cf = parse(b.build());
    XVectorSafe<XStringImpl<char> > from;
    XVectorSafe<XStringImpl<char> > to;
    for (auto& [f, t] : c.pairs) {
      from.push(XStringImpl<char>(f.c_str()));
      to.push(XStringImpl<char>(t.c_str()));
    }
    cf->patchConstantPool(&from, &to);
    ConstantUtf8Info* entry = static_cast<ConstantUtf8Info*>(cf->getConstantPool()[index]);
    EXPECT_EQ(text(entry->value), c.after);
    EXPECT_EQ(entry->length, static_cast<int>(c.after.size()));
  }
  // A shorter list of replacements never reads past its end.
  ClassBytes b;
  b.basic();
  int index = b.utf8("ab");
  auto cf = parse(b.build());
  XVectorSafe<XStringImpl<char> > from;
  XVectorSafe<XStringImpl<char> > to;
  from.push(XStringImpl<char>("a"));
  from.push(XStringImpl<char>("b"));
  to.push(XStringImpl<char>("x"));
  cf->patchConstantPool(&from, &to);
  EXPECT_EQ(text(static_cast<ConstantUtf8Info*>(cf->getConstantPool()[index])->value), "xb");
}

TEST(ClassFile, MacroMethodsAreRemovedAndTheirNamesBlanked) {
  Methods m({{"$$A$$", "()V"}, {"$$B$$", "()V"}, {"run", "()V"}, {"$x$", "()V"}, {"$$x", "()V"}});
  int a = m.cf->getMethods()[0]->nameIndex;
  int b = m.cf->getMethods()[1]->nameIndex;
  m.cf->removeUnusedMacroMethods();
  std::vector<std::string> left;
  for (int i = 0; i < m.cf->getMethods().length; i++) left.push_back(text(m.cf->getMethods()[i]->getName()));
  EXPECT_EQ(left, (std::vector<std::string>{"run", "$x$", "$$x"}));
  EXPECT_EQ(text(static_cast<ConstantUtf8Info*>(m.cf->getConstantPool()[a])->value), "");
  EXPECT_EQ(text(static_cast<ConstantUtf8Info*>(m.cf->getConstantPool()[b])->value), "");

  // "$$" is a macro name too; removing it takes "$$" out of every text.
  Methods bare({{"$$", "()V"}, {"$$x", "()V"}});
  bare.cf->removeUnusedMacroMethods();
  ASSERT_EQ(bare.cf->getMethods().length, 1);
  EXPECT_EQ(text(bare.cf->getMethods()[0]->getName()), "x");

  Methods plain(std::vector<std::pair<std::string, std::string> >{{"run", "()V"}});
  Bytes before = write(*plain.cf);
  plain.cf->removeUnusedMacroMethods();
  EXPECT_EQ(write(*plain.cf), before);
}

TEST(MethodInfo, DescriptorHelpers) {
  struct Case {
    const char* descriptor;
    std::vector<std::string> parameters;
    bool isVoid;
    const char* returnType;
  } cases[] = {
      {"(J)V", {"J"}, true, "V"},
      {"(Ljava/lang/Object;IISJ)I", {"Ljava/lang/Object;", "I", "I", "S", "J"}, false, "I"},
      {"[I", {}, false, "[I"},
      {"(Ljava/lang/String;[Ljava/lang/String;)Ljava/lang/Object;", {"Ljava/lang/String;", "[Ljava/lang/String;"}, false,
       "Ljava/lang/Object;"},
      {"([[BZZ)Ljava/lang/String;", {"[[B", "Z", "Z"}, false, "Ljava/lang/String;"},
      {"()", {}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.descriptor);
    Methods m(std::vector<std::pair<std::string, std::string> >{{"m", c.descriptor}});
    MethodInfo* method = m.cf->getMethods()[0];
    XVectorSafe<XStringImpl<char> > parameters;
    method->getParameterTypes(&parameters);
    EXPECT_EQ(texts(parameters), c.parameters);
    EXPECT_EQ(method->isVoid(), c.isVoid);
    EXPECT_EQ(text(method->getReturnType()), c.returnType);
  }
  XVectorSafe<XStringImpl<char> > out;
  EXPECT_AGENT_FAILURE(MethodInfo::getParameterTypesBySignature(XStringImpl<char>("(Ljava)V"), &out),
                       "assertion failed");
}

TEST(MethodInfo, FlagsCodeAndCopies) {
  ClassBytes c;
  c.basic();
  int code = c.utf8("Code");
  int exceptions = c.utf8("Exceptions");
  int io = c.cls("java/io/IOException");
  int other = c.cls("p/Other");
  Bytes body = codeBody(1, 1, {177});
  c.methods.push_back(member(0x1049, c.utf8("a"), c.utf8("()V"),
                             {attribute(exceptions, {0, 1, 0, static_cast<uint8_t>(io)}), attribute(code, body),
                              attribute(exceptions, {0, 1, 0, static_cast<uint8_t>(other)})}));
  c.methods.push_back(member(0x1100, c.utf8("b"), c.utf8("()V")));
  auto cf = parse(c.build());
  MethodInfo* a = cf->getMethods()[0];
  MethodInfo* b = cf->getMethods()[1];
  EXPECT_TRUE(a->isSyntheticAndBridge());
  EXPECT_TRUE(a->isStatic());
  EXPECT_TRUE(a->isPublic());
  EXPECT_FALSE(b->isSyntheticAndBridge());
  EXPECT_TRUE(b->isNative());
  b->makeNotNative();
  EXPECT_FALSE(b->isNative());
  EXPECT_EQ(b->getCodeAttribute(), nullptr);
  b->parseStackMapTable(cf.get());
  EXPECT_AGENT_FAILURE(b->parseStackMapTable(nullptr), "assertion failed: value is NULL");

  XVectorSafe<XStringImpl<char> > thrown;
  a->fillExceptions(&thrown);
  EXPECT_EQ(texts(thrown), (std::vector<std::string>{"java/io/IOException", "p/Other"}));
  EXPECT_AGENT_FAILURE(a->fillExceptions(nullptr), "assertion failed: value is NULL");

  CodeAttribute* created = b->createCodeAttribute();
  EXPECT_EQ(b->getCodeAttribute(), created);
  EXPECT_EQ(created->attributeNameIndex, code);

  XVector<unsigned char, 10> first;
  DataOutput out1(first);
  a->writeTo(out1);
  b->copyAttributesFrom(a);
  XVector<unsigned char, 10> second;
  DataOutput out2(second);
  b->writeTo(out2);
  EXPECT_EQ(Bytes(first.items + 6, first.items + first.length), Bytes(second.items + 6, second.items + second.length));
  EXPECT_AGENT_FAILURE(b->copyAttributesFrom(nullptr), "assertion failed: value is NULL");
  EXPECT_AGENT_FAILURE(MethodInfo(0, 0, 1, cf->getConstantPool()), "assertion failed");
  EXPECT_TRUE(a->equals(a->nameIndex, a->descriptorIndex));
  EXPECT_AGENT_FAILURE(a->equals(0, 1), "assertion failed");

  ClassBytes noCode;
  noCode.basic();
  noCode.methods.push_back(member(0x100, noCode.utf8("n"), noCode.utf8("()V")));
  auto without = parse(noCode.build());
  EXPECT_AGENT_FAILURE(without->getMethods()[0]->createCodeAttribute(), "assertion failed");
}

TEST(ByteAccess, BigEndianIntsAndUnsignedBytes) {
  const char data[] = {'\x80', '\x00', '\x00', '\x01', '\xFF'};
  EXPECT_EQ(readInt4(data, 0), static_cast<int>(0x80000001u));
  EXPECT_EQ(readInt4(data, 1), 0x000001FF);
  EXPECT_EQ(readByte(data, 4), 255);
  EXPECT_AGENT_FAILURE(readByte(nullptr, 0), "assertion failed: value is NULL");
  EXPECT_AGENT_FAILURE(readInt4(data, -1), "assertion failed");
  EXPECT_EQ(text(ourNativeMethodPrefix), "$$KPX$$");
}

}  // namespace
