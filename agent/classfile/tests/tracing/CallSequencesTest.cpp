// The inserted sequences byte for byte on javac-compiled methods, their
// operands resolved to names and values, and the constants a class gains
// in their order.
#include "TracingTestSupport.h"

#include "classfile/LineNumberTableAttribute.h"
#include "classfile/TracingCallSequences.h"

namespace kpxtest {
namespace {

const std::string kEntry = "invokestatic com/tessaro/runtime/Callback.kpxMethodEntry:(IJ)J";
const std::string kExit = "invokestatic com/tessaro/runtime/Callback.kpxMethodExit:(IJ)V";
const std::string kLine = "invokestatic com/tessaro/runtime/Callback.kpxMethodLine:(IJ)V";

TEST_F(TracingTest, CallAndReturnGetLineEntryAndExitCalls) {
  auto cf = loadFixture("Fx");
  int poolBefore = cf->getConstantPool().length;
  EXPECT_TRUE(instrument(*cf, true, true));
  int f = methodIndexOf("Fx", "f", "(int)", "int", "Fx.java");
  std::string id = std::to_string(f);
  std::string counter = std::to_string(callCounter(f));
  CodeAttribute* code = method(*cf, "f")->getCodeAttribute();
  std::vector<std::string> expected = {"0 ldc_w " + id,
                                       "3 ldc2_w " + counter,
                                       "6 " + kEntry,
                                       "9 wide lstore 1",
                                       "13 iload_0",
                                       "14 sipush 7",
                                       "17 wide lload 1",
                                       "21 " + kLine,
                                       "24 invokestatic Fx.g:(I)I",
                                       "27 iconst_1",
                                       "28 iadd",
                                       "29 ldc_w " + id,
                                       "32 wide lload 1",
                                       "36 " + kExit,
                                       "39 ireturn"};
  // Behind the body, the exit by exception, with the inverted index.
  for (const std::string& line : exitByException(40, f, 1)) expected.push_back(line);
  EXPECT_EQ(joined(listing(*cf, code)), joined(expected));
  EXPECT_EQ(code->getCodeLength(), 65);
  EXPECT_EQ(code->maxLocals, 4);
  EXPECT_EQ(code->maxStack, 2 + 12);
  // Last in the table, so that the method's own handlers come first: the
  // body behind the entry code, then the guard of the hook call.
  EXPECT_EQ(joined(exceptionEntries(code)), joined({"13 40 40 0", "44 54 59 0"}));
  // The runtime references first, then per method its index and counter:
  // the constructor's, then f's (g is too trivial).
  int init = methodIndexOf("Fx", "<init>", "()", "void", "Fx.java");
  std::vector<std::string> tail = poolTail(*cf, poolBefore);
  std::vector<std::string> head = {"Utf8 com/tessaro/runtime/Callback",
                                   "Class com/tessaro/runtime/Callback",
                                   "Utf8 (IJ)J",
                                   "Utf8 kpxMethodEntry",
                                   "NameAndType kpxMethodEntry:(IJ)J",
                                   "Methodref com/tessaro/runtime/Callback.kpxMethodEntry:(IJ)J",
                                   "Utf8 (IJ)V",
                                   "Utf8 kpxMethodExit",
                                   "NameAndType kpxMethodExit:(IJ)V",
                                   "Methodref com/tessaro/runtime/Callback.kpxMethodExit:(IJ)V",
                                   "Utf8 kpxMethodLine",
                                   "NameAndType kpxMethodLine:(IJ)V",
                                   "Methodref com/tessaro/runtime/Callback.kpxMethodLine:(IJ)V",
                                   "Utf8 (Ljava/lang/Object;IISJ)I",
                                   "Utf8 kpxInit",
                                   "NameAndType kpxInit:(Ljava/lang/Object;IISJ)I",
                                   "Methodref com/tessaro/runtime/Callback.kpxInit:(Ljava/lang/Object;IISJ)I",
                                   "Integer " + std::to_string(init),
                                   "Integer " + std::to_string(~init),
                                   "Long " + std::to_string(callCounter(init)),
                                   "Integer " + id,
                                   "Integer " + std::to_string(~f),
                                   "Long " + counter};
  ASSERT_GE(tail.size(), head.size());
  EXPECT_EQ(joined(std::vector<std::string>(tail.begin(), tail.begin() + head.size())), joined(head));
}

TEST_F(TracingTest, SwitchMethodsGetPaddedSequencesAndKeepTheirPadding) {
  auto cf = loadFixture("Fx");
  CodeAttribute* before = method(*cf, "sw")->getCodeAttribute();
  std::vector<unsigned char> old(before->code, before->code + before->getCodeLength());
  EXPECT_TRUE(instrument(*cf, false, true));
  CodeAttribute* code = method(*cf, "sw")->getCodeAttribute();
  std::vector<std::string> lines = listing(*cf, code);
  // 16-byte entry: ldc_w, ldc2_w, invokestatic, wide lstore, three nops.
  EXPECT_EQ(lines[3], "9 wide lstore 1");
  EXPECT_EQ(lines[4], "13 nop");
  EXPECT_EQ(lines[6], "15 nop");
  EXPECT_EQ(lines[7], "16 iload_0");
  // The switch sits 16 bytes later, so its padding (a multiple of 4) is
  // the same; its three cases now jump to 12-byte line calls.
  int oldSwitch = 1;
  ASSERT_EQ(old[oldSwitch], 170);
  ASSERT_EQ(code->code[16 + oldSwitch], 170);
  int p = switchOperandStart(16 + oldSwitch);
  int low = readIntAt(code->code, p + 4);
  int high = readIntAt(code->code, p + 8);
  ASSERT_EQ(low, 1);
  ASSERT_EQ(high, 3);
  for (int k = 0; k < 3; k++) {
    int target = 16 + oldSwitch + readIntAt(code->code, p + 12 + 4 * k);
    // bipush 10/20/30, then the line call with two nops, then g.
    EXPECT_EQ(code->code[target], 16) << k;
    EXPECT_EQ(code->code[target + 2], 17) << k;
    EXPECT_EQ(code->code[target + 2 + 10], 0) << k;
    EXPECT_EQ(code->code[target + 2 + 11], 0) << k;
    EXPECT_EQ(code->code[target + 2 + 12], 184) << k;
    // Exit call of 12 bytes before the ireturn.
    EXPECT_EQ(code->code[target + 2 + 15], 19) << k;
    EXPECT_EQ(code->code[target + 2 + 15 + 10], 0) << k;
    EXPECT_EQ(code->code[target + 2 + 15 + 12], 172) << k;
  }
  // Entry 16 + per case 12 + 12, default 12, and the exit by exception,
  // which needs no padding behind the switch.
  EXPECT_EQ(code->getCodeLength(), static_cast<int>(old.size()) + 16 + 3 * 24 + 12 + 25);
}

TEST_F(TracingTest, LookupSwitchWithAllocationGetsTheTwentyByteEntry) {
  auto cf = loadFixture("Fx");
  EXPECT_TRUE(instrument(*cf, true, true));
  std::vector<std::string> lines = listing(*cf, method(*cf, "lookup")->getCodeAttribute());
  EXPECT_EQ(lines[0], "0 iconst_m1");
  EXPECT_EQ(lines[1], "1 wide istore 1");
  EXPECT_EQ(lines[5], "14 wide lstore 2");
  EXPECT_EQ(lines[6], "18 nop");
  EXPECT_EQ(lines[7], "19 nop");
  EXPECT_EQ(lines[8], "20 iload_0");
  EXPECT_EQ(lines[9], "21 lookupswitch");
}

TEST_F(TracingTest, LineAbove32767IsPushedAsItsLow16Bits) {
  auto cf = loadFixture("Fx");
  MethodInfo* f = method(*cf, "f");
  LineNumberTableAttribute* table = f->getCodeAttribute()->getLineNumberTable();
  ASSERT_NE(table, nullptr);
  for (int i = 0; i < table->lineNumbers.length; i++) table->lineNumbers[i]->lineNumber = 40000;
  EXPECT_TRUE(instrument(*cf, false, true));
  CodeAttribute* code = f->getCodeAttribute();
  ASSERT_GT(code->getCodeLength(), 17);
  EXPECT_EQ(code->code[14], 0x11);
  EXPECT_EQ(code->code[15], 0x9C);
  EXPECT_EQ(code->code[16], 0x40);
}

TEST_F(TracingTest, NewWithDupGetsOneCallAfterTheConstructor) {
  auto cf = loadFixture("Fx");
  EXPECT_TRUE(instrument(*cf, true, false));
  int m = methodIndexOf("Fx", "withDup", "()", "java.lang.Object", "Fx.java");
  int cm = perClass("java.lang.StringBuilder");
  int line = 27;
  std::vector<std::string> expected = {"0 iconst_m1", "1 wide istore 0", "5 nop", "6 nop", "7 nop",
                                       "8 new java/lang/StringBuilder", "11 dup",
                                       "12 invokespecial java/lang/StringBuilder.<init>:()V", "15 dup"};
  for (const std::string& l : allocationCall(16, 0, cm, line, siteCounter(m, line, cm))) expected.push_back(l);
  expected.push_back("39 areturn");
  EXPECT_EQ(joined(listing(*cf, method(*cf, "withDup")->getCodeAttribute())), joined(expected));
}

TEST_F(TracingTest, EveryPrimitiveArrayTypeGetsItsOwnClassMethod) {
  auto cf = loadFixture("Fx");
  EXPECT_TRUE(instrument(*cf, true, false));
  int m = methodIndexOf("Fx", "arrays", "(int)", "java.lang.Object", "Fx.java");
  std::vector<std::string> lines = listing(*cf, method(*cf, "arrays")->getCodeAttribute());
  const char* types[] = {"boolean[]", "char[]", "float[]", "double[]", "byte[]", "short[]", "int[]", "long[]"};
  int found = 0;
  for (size_t i = 0; i < lines.size(); i++) {
    if (lines[i].find(" newarray ") == std::string::npos) continue;
    int atype = std::stoi(lines[i].substr(lines[i].rfind(' ') + 1));
    ASSERT_GE(atype, 4);
    ASSERT_LE(atype, 11);
    int cm = perClass(types[atype - 4]);
    int at = std::stoi(lines[i]) + 2;
    EXPECT_EQ(lines[i + 1], std::to_string(at) + " dup");
    std::vector<std::string> call = allocationCall(at + 1, 2, cm, 31, siteCounter(m, 31, cm));
    for (size_t k = 0; k < call.size(); k++) EXPECT_EQ(lines[i + 2 + k], call[k]);
    found++;
  }
  EXPECT_EQ(found, 8);
}

TEST_F(TracingTest, ObjectArraysAndMultiArraysNameTheirArrayClass) {
  auto cf = loadFixture("Fx");
  EXPECT_TRUE(instrument(*cf, true, false));
  int m = methodIndexOf("Fx", "objectArrays", "(int)", "java.lang.Object", "Fx.java");
  std::vector<std::string> lines = listing(*cf, method(*cf, "objectArrays")->getCodeAttribute());
  int strings = perClass("java.lang.String[]");
  int matrix = perClass("int[][]");
  int checked = 0;
  for (size_t i = 0; i < lines.size(); i++) {
    int cm = 0;
    int line = 0;
    if (lines[i].find("anewarray java/lang/String") != std::string::npos) {
      cm = strings;
      line = 37;
    } else if (lines[i].find("multianewarray [[I 2") != std::string::npos) {
      cm = matrix;
      line = 38;
    } else {
      continue;
    }
    int length = lines[i].find("multi") != std::string::npos ? 4 : 3;
    int at = std::stoi(lines[i]) + length;
    EXPECT_EQ(lines[i + 1], std::to_string(at) + " dup");
    std::vector<std::string> call = allocationCall(at + 1, 3, cm, line, siteCounter(m, line, cm));
    for (size_t k = 0; k < call.size(); k++) EXPECT_EQ(lines[i + 2 + k], call[k]);
    checked++;
  }
  EXPECT_EQ(checked, 2) << joined(lines);
}

TEST_F(TracingTest, NestedCreationsPairInnermostFirst) {
  auto cf = loadFixture("Fx");
  EXPECT_TRUE(instrument(*cf, true, false));
  int m = methodIndexOf("Fx", "nested", "(boolean, int, int)", "java.lang.Object", "Fx.java");
  int a = perClass("Fx$A");
  int b = perClass("Fx$B");
  std::vector<std::string> lines = listing(*cf, method(*cf, "nested")->getCodeAttribute());
  std::vector<int> order;
  for (size_t i = 0; i < lines.size(); i++) {
    if (lines[i].find("invokespecial") == std::string::npos) continue;
    int cm = lines[i].find("Fx$A.<init>") != std::string::npos ? a : b;
    int at = std::stoi(lines[i]) + 3;
    EXPECT_EQ(lines[i + 1], std::to_string(at) + " dup");
    std::vector<std::string> call = allocationCall(at + 1, 3, cm, 49, siteCounter(m, 49, cm));
    for (size_t k = 0; k < call.size(); k++) EXPECT_EQ(lines[i + 2 + k], call[k]);
    order.push_back(cm);
  }
  EXPECT_EQ(order, (std::vector<int>{b, a}));
}

TEST_F(TracingTest, SequenceWritersRejectWhatTheyCannotWrite) {
  unsigned char buffer[64] = {};
  EXPECT_AGENT_FAILURE(insertCodeBefore(9, 1, 1, 1, 1, buffer, 0, 0, false), "Illegal instruction type: 9");
  EXPECT_AGENT_FAILURE(insertCodeAfter(0, 1, buffer, 0, 1, 1, 1, 0), "Illegal instruction type: 0");
  EXPECT_AGENT_FAILURE(getPerClassMethodForPrimitiveArray(3), "unexpected primitive type: 3");
  EXPECT_AGENT_FAILURE(getPerClassMethodForPrimitiveArray(12), "unexpected primitive type: 12");
  EXPECT_AGENT_FAILURE(insertNewCodeStart(buffer, 0, 5), "unexpected type 5");
  EXPECT_AGENT_FAILURE(insertNewCodeEnd(1, buffer, 0, 2, 1, 1, 1, 0), "unexpected type 2");
  EXPECT_AGENT_FAILURE(insertEntryCode(1, 1, 1, -1, buffer, 0, -1, false), "assertion failed");
  EXPECT_AGENT_FAILURE(insertNewArrayCode(1, buffer, 0, 1, 0, 1, 0), "assertion failed");
  EXPECT_AGENT_FAILURE(insertNewArrayCode(-1, buffer, 0, 1, 1, 1, 0), "assertion failed");
  // Locals and constants below 256 still take the wide and ldc_w forms.
  insertExitCode(2, 3, 4, buffer, 0, false);
  EXPECT_EQ(Bytes(buffer, buffer + 10), (Bytes{0x13, 0, 3, 0xC4, 0x16, 0, 4, 0xB8, 0, 2}));
  EXPECT_EQ(ENTRY_CODE_LENGTH(false, false), 13);
  EXPECT_EQ(ENTRY_CODE_LENGTH(false, true), 18);
  EXPECT_EQ(ENTRY_CODE_LENGTH(true, false), 16);
  EXPECT_EQ(ENTRY_CODE_LENGTH(true, true), 20);
  EXPECT_EQ(ALLOC_ONLY_ENTRY_CODE_LENGTH(false), 0);
  EXPECT_EQ(ALLOC_ONLY_ENTRY_CODE_LENGTH(true), 8);
}

}  // namespace
}  // namespace kpxtest

namespace kpxtest {
namespace {

TEST(ConstantIndex, IntAndLongLookupsFindTheFirstEntryAndAppendInOrder) {
  ClassBytes c;
  c.basic();
  int five = c.entry(Out().u1(3).u4(5).bytes);
  c.entry(Out().u1(3).u4(5).bytes);
  int seven = c.entry(Out().u1(5).u4(0).u4(7).bytes, 2);
  auto cf = parse(c.build());
  int end = cf->getConstantPool().length;
  EXPECT_EQ(cf->findOrCreateIntInfo(5), five);
  EXPECT_EQ(cf->findOrCreateLongInfo(7), seven);
  EXPECT_EQ(cf->findOrCreateIntInfo(9), end);
  EXPECT_EQ(cf->findOrCreateLongInfo(8), end + 1);
  EXPECT_EQ(cf->getConstantPool()[end + 2], nullptr);
  EXPECT_EQ(cf->findOrCreateIntInfo(10), end + 3);
  EXPECT_EQ(cf->findOrCreateIntInfo(9), end);
  EXPECT_EQ(cf->findOrCreateLongInfo(8), end + 1);
  EXPECT_EQ(cf->findOrCreateLongInfo(5), end + 4);
  EXPECT_EQ(poolText(*cf, end + 4), "Long 5");
}

}  // namespace
}  // namespace kpxtest
