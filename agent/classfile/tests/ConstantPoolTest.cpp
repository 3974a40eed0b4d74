// The constant pool: every entry kind read and written back, the checks of
// the kinds, unknown tags, wide entries, and find-or-create.
#include <gtest/gtest.h>

#include <string>

#include "ClassBytes.h"
#include "agent/foundation/tests/LogCapture.h"
#include "classfile/ConstantPoolInfo.h"

using namespace kpxtest;

namespace {

struct ReadCase {
  const char* name;
  Bytes bytes;
  int tag;
  std::vector<long> fields;
};

std::vector<long> fieldsOf(ConstantPoolInfo* e) {
  switch (e->tag) {
    case 1: return {static_cast<ConstantUtf8Info*>(e)->length, static_cast<ConstantUtf8Info*>(e)->value.length};
    case 3: return {static_cast<ConstantIntInfo*>(e)->value};
    case 4: return {static_cast<ConstantFloatInfo*>(e)->bits};
    case 5: return {static_cast<ConstantLongInfo*>(e)->value};
    case 6: return {static_cast<ConstantDoubleInfo*>(e)->bits};
    case 7: return {static_cast<ConstantClassInfo*>(e)->nameIndex};
    case 8: return {static_cast<ConstantStringInfo*>(e)->stringIndex};
    case 9: return {static_cast<ConstantFieldRefInfo*>(e)->classIndex, static_cast<ConstantFieldRefInfo*>(e)->nameAndTypeIndex};
    case 10: return {static_cast<ConstantMethodRefInfo*>(e)->classIndex, static_cast<ConstantMethodRefInfo*>(e)->nameAndTypeIndex};
    case 11:
      return {static_cast<ConstantInterfaceMethodRefInfo*>(e)->classIndex,
              static_cast<ConstantInterfaceMethodRefInfo*>(e)->nameAndTypeIndex};
    case 12: return {static_cast<ConstantNameAndTypeInfo*>(e)->nameIndex, static_cast<ConstantNameAndTypeInfo*>(e)->descriptorIndex};
    case 15: return {static_cast<ConstantMethodHandleInfo*>(e)->referenceKind, static_cast<ConstantMethodHandleInfo*>(e)->referenceIndex};
    case 16: return {static_cast<ConstantMethodTypeInfo*>(e)->descriptorIndex};
    case 18:
      return {static_cast<ConstantInvokeDynamicInfo*>(e)->bootstrapMethodAttrIndex,
              static_cast<ConstantInvokeDynamicInfo*>(e)->nameAndTypeIndex};
  }
  return {};
}

TEST(ConstantPool, EveryKindReadsItsFieldsAndWritesItsBytesBack) {
  ReadCase cases[] = {
      {"utf8", {1, 0, 3, 'a', 'b', 'c'}, 1, {3, 3}},
      {"utf8 empty", {1, 0, 0}, 1, {0, 0}},
      {"utf8 two-byte zero", {1, 0, 2, 0xC0, 0x80}, 1, {2, 2}},
      {"int negative", {3, 0xFF, 0xFF, 0xFF, 0xFE}, 3, {-2}},
      {"float NaN bits kept", {4, 0x7F, 0xC0, 0x00, 0x01}, 4, {0x7FC00001}},
      {"long", {5, 0x80, 0, 0, 0, 0, 0, 0, 1}, 5, {static_cast<long>(0x8000000000000001UL)}},
      {"double bits", {6, 0x7F, 0xF8, 0, 0, 0, 0, 0, 7}, 6, {0x7FF8000000000007L}},
      {"class", {7, 0xFF, 0xFF}, 7, {65535}},
      {"string", {8, 0, 9}, 8, {9}},
      {"field ref", {9, 0, 1, 0, 2}, 9, {1, 2}},
      {"method ref", {10, 0, 3, 0, 4}, 10, {3, 4}},
      {"interface method ref", {11, 0, 5, 0, 6}, 11, {5, 6}},
      {"name and type", {12, 0, 7, 0, 8}, 12, {7, 8}},
      {"method handle", {15, 9, 0, 10}, 15, {9, 10}},
      {"method type", {16, 0, 0}, 16, {0}},
      {"invoke dynamic", {18, 0, 0, 0, 11}, 18, {0, 11}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = vectorOf(c.bytes);
    DataInput in(*bytes);
    std::unique_ptr<ConstantPoolInfo> entry(ConstantPoolInfoReader::create(in));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->tag, c.tag);
    EXPECT_EQ(fieldsOf(entry.get()), c.fields);
    EXPECT_EQ(in.getPosition(), static_cast<int>(c.bytes.size()));
    XVector<unsigned char, 10> written;
    DataOutput out(written);
    entry->writeTo(out);
    EXPECT_EQ(Bytes(written.items, written.items + written.length), c.bytes);
  }
}

TEST(ConstantPool, KindChecksRefuseZeroIndexesAndBadHandleKinds) {
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"class 0", {7, 0, 0}},
      {"string 0", {8, 0, 0}},
      {"field ref class 0", {9, 0, 0, 0, 1}},
      {"field ref name and type 0", {9, 0, 1, 0, 0}},
      {"method ref class 0", {10, 0, 0, 0, 1}},
      {"interface method ref name and type 0", {11, 0, 1, 0, 0}},
      {"name and type name 0", {12, 0, 0, 0, 1}},
      {"name and type descriptor 0", {12, 0, 1, 0, 0}},
      {"method handle kind 0", {15, 0, 0, 1}},
      {"method handle kind 10", {15, 10, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = vectorOf(c.bytes);
    DataInput in(*bytes);
    EXPECT_AGENT_FAILURE(ConstantPoolInfoReader::create(in), "assertion failed");
  }
  EXPECT_AGENT_FAILURE(ConstantClassInfo(0), "assertion failed");
  EXPECT_AGENT_FAILURE(ConstantMethodRefInfo(1, 0), "assertion failed");
  EXPECT_AGENT_FAILURE(ConstantNameAndTypeInfo(0, 1), "assertion failed");
}

TEST(ConstantPool, Utf8CutShortByAZeroByteIsRefusedWhenWritten) {
  // The text ends at the zero byte, so its declared length cannot be written.
  auto bytes = vectorOf({1, 0, 3, 'a', 0, 'b'});
  DataInput in(*bytes);
  std::unique_ptr<ConstantPoolInfo> entry(ConstantPoolInfoReader::create(in));
  ASSERT_NE(entry, nullptr);
  XVector<unsigned char, 10> written;
  DataOutput out(written);
  std::string report = failureReport([&] { entry->writeTo(out); });
  // ": error at ConstantPoolInfo:<line>: assertion failed", then the stack.
  const std::string place = ": error at ConstantPoolInfo:";
  size_t at = report.find(place);
  ASSERT_NE(at, std::string::npos) << report;
  size_t end = report.find_first_not_of("0123456789", at + place.size());
  EXPECT_GT(end, at + place.size()) << report;
  EXPECT_EQ(report.compare(end, 19, ": assertion failed\n"), 0) << report;
}

TEST(ConstantPool, UnknownTagsAreLoggedAndGiveNoEntry) {
  for (int tag : {0, 2, 13, 14, 17, 19, 20, 255}) {
    SCOPED_TRACE(tag);
    auto bytes = vectorOf({static_cast<uint8_t>(tag), 0, 1, 0, 1});
    DataInput in(*bytes);
    ConstantPoolInfo* entry = reinterpret_cast<ConstantPoolInfo*>(1);
    std::string log = logAppendedBy([&] { entry = ConstantPoolInfoReader::create(in); });
    EXPECT_EQ(entry, nullptr);
    EXPECT_NE(log.find("Unknown Constant Pool Info tag: " + std::to_string(tag)), std::string::npos) << log;
  }
}

TEST(ConstantPool, UnknownTagMakesTheClassBrokenAndStopsReading) {
  ClassBytes c;
  c.basic();
  c.entry({17, 0, 1, 0, 1});
  c.utf8("after");
  std::unique_ptr<ClassFile> cf;
  std::string log = logAppendedBy([&] { cf = parse(c.build()); });
  EXPECT_TRUE(cf->isBroken());
  EXPECT_EQ(cf->getConstantPool().length, 5);  // slot 0 and the four entries before the tag
  EXPECT_EQ(cf->getMethods().length, 0);
  EXPECT_NE(log.find("Unknown Constant Pool Info tag: 17"), std::string::npos);
}

TEST(ConstantPool, WideEntriesTakeTwoSlotsAndRoundTripAtTheEnd) {
  ClassBytes c;
  c.basic();
  int d = c.entry({6, 0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18}, 2);
  int l = c.entry({5, 0, 0, 0, 1, 0, 0, 0, 2}, 2);
  Bytes bytes = c.build();
  auto cf = parse(bytes);
  ASSERT_FALSE(cf->isBroken());
  const ConstantPool& pool = cf->getConstantPool();
  EXPECT_EQ(pool.length, c.count);
  EXPECT_EQ(pool[d]->tag, 6);
  EXPECT_EQ(pool[d + 1], nullptr);
  EXPECT_EQ(pool[l]->tag, 5);
  EXPECT_EQ(pool[l + 1], nullptr);
  EXPECT_EQ(write(*cf), bytes);

  int before = pool.length;
  EXPECT_EQ(cf->findOrCreateLongInfo(0x100000002L), l);
  int created = cf->findOrCreateLongInfo(-1);
  EXPECT_EQ(created, before);
  EXPECT_EQ(cf->getConstantPool().length, before + 2);
  EXPECT_EQ(cf->getConstantPool()[created + 1], nullptr);
  Bytes again = write(*cf);
  EXPECT_EQ(again[8] << 8 | again[9], before + 2);
}

TEST(ConstantPool, APoolPastTheSixteenBitCountIsRefusedWhenWritten) {
  struct Case {
    int length;
    bool refused;
  };
  // The count is the pool's length, slot 0 included.
  const Case cases[] = {{MAX_CONSTANT_POOL_LENGTH, false}, {MAX_CONSTANT_POOL_LENGTH + 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    ClassBytes bytes;
    bytes.basic();
    for (int value = 0; bytes.count < MAX_CONSTANT_POOL_LENGTH - 1; value++) bytes.entry(Out().u1(3).u4(value).bytes);
    auto cf = parse(bytes.build());
    ASSERT_FALSE(cf->isBroken());
    for (int i = 0; cf->getConstantPool().length < c.length; i++) {
      cf->findOrCreateUtf8(XStringImpl<char>(("added" + std::to_string(i)).c_str()));
    }
    if (c.refused) {
      EXPECT_AGENT_FAILURE(write(*cf), "assertion failed");
    } else {
      Bytes written = write(*cf);
      EXPECT_EQ(written[8] << 8 | written[9], c.length);
    }
  }
}

TEST(ConstantPool, FindOrCreateReusesEntriesAndAppendsInOrder) {
  ClassBytes c;
  c.basic();
  int existing = c.utf8("exists");
  int ifaceOwner = c.cls("Iface");
  int name = c.utf8("run");
  int descriptor = c.utf8("()V");
  int nat = c.entry({12, 0, static_cast<uint8_t>(name), 0, static_cast<uint8_t>(descriptor)});
  c.entry({11, 0, static_cast<uint8_t>(ifaceOwner), 0, static_cast<uint8_t>(nat)});
  c.entry({3, 0, 0, 0, 42});
  auto cf = parse(c.build());
  ASSERT_FALSE(cf->isBroken());
  int length = cf->getConstantPool().length;

  EXPECT_EQ(cf->findOrCreateUtf8(XStringImpl<char>("exists")), existing);
  int fresh = cf->findOrCreateUtf8(XStringImpl<char>("fresh"));
  EXPECT_EQ(fresh, length);
  EXPECT_EQ(cf->findOrCreateUtf8(XStringImpl<char>("fresh")), fresh);
  EXPECT_EQ(cf->getConstantPool().length, length + 1);

  // An interface method reference never stands for a method reference.
  int ref = cf->findOrCreateMethodRef(ifaceOwner, name, descriptor);
  EXPECT_EQ(ref, length + 1);
  EXPECT_EQ(static_cast<ConstantMethodRefInfo*>(cf->getConstantPool()[ref])->nameAndTypeIndex, nat);
  EXPECT_EQ(cf->findOrCreateMethodRef(ifaceOwner, name, descriptor), ref);

  int cls = cf->findOrCreateConstantClass(fresh);
  EXPECT_EQ(cls, length + 2);
  EXPECT_EQ(cf->findOrCreateConstantClass(fresh), cls);
  int str = cf->findOrCreateStringInfo(XStringImpl<char>("exists"));
  EXPECT_EQ(str, length + 3);
  EXPECT_EQ(static_cast<ConstantStringInfo*>(cf->getConstantPool()[str])->stringIndex, existing);
  EXPECT_EQ(cf->findOrCreateStringInfo(XStringImpl<char>("exists")), str);
  EXPECT_EQ(cf->findOrCreateIntInfo(42), length - 1);
  EXPECT_EQ(cf->findOrCreateIntInfo(43), length + 4);

  // The text form appends descriptor, name, class name, class, name and
  // type, method reference in this order.
  int textRef = cf->findOrCreateMethodRef(XStringImpl<char>("a/B"), XStringImpl<char>("m"), XStringImpl<char>("(I)V"));
  const ConstantPool& pool = cf->getConstantPool();
  EXPECT_EQ(textRef, length + 10);
  EXPECT_EQ(text(static_cast<ConstantUtf8Info*>(pool[length + 5])->value), "(I)V");
  EXPECT_EQ(text(static_cast<ConstantUtf8Info*>(pool[length + 6])->value), "m");
  EXPECT_EQ(text(static_cast<ConstantUtf8Info*>(pool[length + 7])->value), "a/B");
  EXPECT_EQ(pool[length + 8]->tag, 7);
  EXPECT_EQ(pool[length + 9]->tag, 12);
  EXPECT_EQ(text(static_cast<ConstantMethodRefInfo*>(pool[textRef])->getMethodName(pool)), "m");
  EXPECT_EQ(text(static_cast<ConstantMethodRefInfo*>(pool[textRef])->getClassSignature(pool)), "a/B");
  EXPECT_EQ(text(static_cast<ConstantMethodRefInfo*>(pool[textRef])->getMethodSignature(pool)), "(I)V");

  EXPECT_AGENT_FAILURE(cf->findOrCreateConstantClass(0), "assertion failed");
  EXPECT_AGENT_FAILURE(cf->findOrCreateNameAndType(1, 0), "assertion failed");
  EXPECT_AGENT_FAILURE(cf->findOrCreateMethodRef(0, 1, 1), "assertion failed");
}

TEST(ConstantPool, RepeatedReferenceLookupsKeepTheFirstOfEqualEntries) {
  ClassBytes c;
  c.basic();
  int owner = c.cls("Owner");
  int name = c.utf8("run");
  int descriptor = c.utf8("()V");
  auto u1 = [](int v) { return static_cast<uint8_t>(v); };
  int nat = c.entry({12, 0, u1(name), 0, u1(descriptor)});
  c.entry({12, 0, u1(name), 0, u1(descriptor)});
  int ref = c.entry({10, 0, u1(owner), 0, u1(nat)});
  c.entry({10, 0, u1(owner), 0, u1(nat)});
  auto cf = parse(c.build());
  ASSERT_FALSE(cf->isBroken());
  int length = cf->getConstantPool().length;
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    EXPECT_EQ(cf->findOrCreateNameAndType(name, descriptor), nat);
    EXPECT_EQ(cf->findOrCreateMethodRef(owner, name, descriptor), ref);
    // Made once, then found again among entries added after it.
    EXPECT_EQ(cf->findOrCreateMethodRef(owner, descriptor, name), length + 1);
    EXPECT_EQ(cf->findOrCreateNameAndType(descriptor, name), length);
    cf->findOrCreateIntInfo(1000 + round);
  }
  EXPECT_EQ(cf->getConstantPool().length, length + 5);
}

TEST(ConstantPool, UtfCacheSurvivesAPatchedText) {
  ClassBytes c;
  c.basic();
  int a = c.utf8("sun/misc/Unsafe");
  auto cf = parse(c.build());
  EXPECT_EQ(cf->findOrCreateUtf8(XStringImpl<char>("sun/misc/Unsafe")), a);
  XVectorSafe<XStringImpl<char> > from;
  XVectorSafe<XStringImpl<char> > to;
  from.push(XStringImpl<char>("sun/misc/Unsafe"));
  to.push(XStringImpl<char>("jdk/internal/misc/Unsafe"));
  cf->patchConstantPool(&from, &to);
  // The cached entry now holds another text: a new entry is made.
  int again = cf->findOrCreateUtf8(XStringImpl<char>("sun/misc/Unsafe"));
  EXPECT_NE(again, a);
  EXPECT_EQ(cf->findOrCreateUtf8(XStringImpl<char>("jdk/internal/misc/Unsafe")), a);
}

TEST(ConstantPool, AccessorsCheckTheKindTheyReach) {
  ClassBytes c;
  c.basic();
  int i = c.entry({3, 0, 0, 0, 1});
  int cls = c.entry({7, 0, static_cast<uint8_t>(i)});
  auto cf = parse(c.build());
  EXPECT_AGENT_FAILURE(cf->getConstantClassSignature(cls), "assertion failed");
  EXPECT_AGENT_FAILURE(cf->getConstantClassSignature(i), "assertion failed");
  EXPECT_AGENT_FAILURE(cf->getConstantClassSignature(0), "assertion failed: value is NULL");
  EXPECT_AGENT_FAILURE(cf->getConstantClassSignature(99), "op=xvector::[] 99");
}

}  // namespace
