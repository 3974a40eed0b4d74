// Shared by the tracing instrumentation tests: a fresh database per test,
// the javac-compiled fixture classes, a listing of code with its operands
// resolved to names and values, the constants a class gained, and a JVM
// that runs edited classes under its own verifier.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent/classfile/tests/ClassBytes.h"
#include "agent/classfile/tests/RunCommand.h"
#include "agent/db/tests/DBTestSupport.h"
#include "classfile/ClassFile.h"
#include "classfile/CodeAttribute.h"
#include "classfile/OpCodes.h"
#include "classfile/TracingInstrumentation.h"
#include "cpu/CodePoints.h"
#include "cpu/CountingSupport.h"
#include "db/XMethod.h"

namespace kpxtest {

inline Bytes readFixture(const std::string& name) {
  std::ifstream in(std::string(KPX_TRACING_CLASSES) + "/" + name + ".class", std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::unique_ptr<ClassFile> loadFixture(const std::string& name) {
  auto cf = parse(readFixture(name));
  EXPECT_FALSE(cf->isBroken()) << name;
  return cf;
}

inline MethodInfo* method(ClassFile& cf, const std::string& name) {
  for (int i = 0; i < cf.getMethods().length; i++) {
    if (text(cf.getMethods()[i]->getName()) == name) return cf.getMethods()[i];
  }
  ADD_FAILURE() << "no method " << name;
  return nullptr;
}

// One pool entry as text: "Utf8 x", "Class C", "NameAndType n:d",
// "Methodref C.n:d", "Integer v", "Long v".
inline std::string poolText(ClassFile& cf, int index) {
  const ConstantPool& pool = cf.getConstantPool();
  ConstantPoolInfo* e = pool[index];
  if (e == nullptr) return "-";
  switch (e->tag) {
    case 1: return "Utf8 " + text(static_cast<ConstantUtf8Info*>(e)->getValue());
    case 3: return "Integer " + std::to_string(static_cast<ConstantIntInfo*>(e)->value);
    case 5: return "Long " + std::to_string(static_cast<ConstantLongInfo*>(e)->value);
    case 7: return "Class " + text(static_cast<ConstantClassInfo*>(e)->getName(pool));
    case 12: {
      auto* nat = static_cast<ConstantNameAndTypeInfo*>(e);
      return "NameAndType " + text(nat->getName(pool)) + ":" + text(nat->getDescriptor(pool));
    }
    case 10: {
      auto* ref = static_cast<ConstantMethodRefInfo*>(e);
      return "Methodref " + text(ref->getClassSignature(pool)) + "." + text(ref->getMethodName(pool)) + ":" +
             text(ref->getMethodSignature(pool));
    }
    default: return "tag " + std::to_string(e->tag);
  }
}

// The pool entries from index `from` on.
inline std::vector<std::string> poolTail(ClassFile& cf, int from) {
  std::vector<std::string> out;
  for (int i = from; i < cf.getConstantPool().length; i++) {
    if (cf.getConstantPool()[i] != nullptr) out.push_back(poolText(cf, i));
  }
  return out;
}

inline int u2(const unsigned char* c, int at) { return c[at] << 8 | c[at + 1]; }

// "<offset> <mnemonic> <operand>" per instruction; constants and method
// references by value and name.
inline std::vector<std::string> listing(ClassFile& cf, const CodeAttribute* code) {
  static const std::map<int, std::string> names = {
      {0, "nop"}, {1, "aconst_null"}, {2, "iconst_m1"}, {3, "iconst_0"}, {4, "iconst_1"}, {5, "iconst_2"},
      {16, "bipush"}, {17, "sipush"}, {19, "ldc_w"}, {20, "ldc2_w"}, {21, "iload"}, {22, "lload"}, {25, "aload"},
      {26, "iload_0"}, {27, "iload_1"}, {28, "iload_2"}, {29, "iload_3"}, {42, "aload_0"}, {43, "aload_1"},
      {44, "aload_2"}, {54, "istore"}, {55, "lstore"}, {58, "astore"}, {75, "astore_0"}, {76, "astore_1"},
      {77, "astore_2"}, {83, "aastore"}, {87, "pop"}, {89, "dup"}, {90, "dup_x1"}, {91, "dup_x2"}, {95, "swap"},
      {96, "iadd"}, {153, "ifeq"}, {154, "ifne"}, {167, "goto"}, {170, "tableswitch"}, {171, "lookupswitch"},
      {172, "ireturn"}, {176, "areturn"}, {177, "return"}, {182, "invokevirtual"}, {183, "invokespecial"},
      {184, "invokestatic"}, {187, "new"}, {188, "newarray"}, {189, "anewarray"}, {190, "arraylength"},
      {196, "wide"}, {30, "lload_0"}, {31, "lload_1"}, {32, "lload_2"}, {45, "aload_3"}, {175, "dreturn"}, {173, "lreturn"}, {23, "fload"}, {24, "dload"}, {197, "multianewarray"}, {50, "aaload"}, {18, "ldc"}, {89, "dup"}, {191, "athrow"}};
  std::vector<std::string> out;
  const unsigned char* c = code->code;
  int n = code->getCodeLength();
  for (int pos = 0; pos < n;) {
    int op = c[pos];
    auto name = names.find(op);
    std::string line = std::to_string(pos) + " " + (name != names.end() ? name->second : "op" + std::to_string(op));
    int length = instructionLengthAt(c, n, pos);
    switch (op) {
      case 17: line += " " + std::to_string(static_cast<short>(u2(c, pos + 1))); break;
      case 16: case 188: line += " " + std::to_string(c[pos + 1]); break;
      case 19: case 20: case 182: case 183: case 184: case 187: case 189: {
        std::string entry = poolText(cf, u2(c, pos + 1));
        line += " " + entry.substr(entry.find(' ') + 1);
        break;
      }
      case 197: line += " " + poolText(cf, u2(c, pos + 1)).substr(6) + " " + std::to_string(c[pos + 3]); break;
      case 196: line += " " + names.at(c[pos + 1]) + " " + std::to_string(u2(c, pos + 2)); break;
      case 21: case 22: case 23: case 24: case 25: case 54: case 55: case 58: line += " " + std::to_string(c[pos + 1]); break;
      case 153: case 154: case 167: line += " " + std::to_string(pos + static_cast<short>(u2(c, pos + 1))); break;
      default: break;
    }
    out.push_back(line);
    pos += length;
  }
  return out;
}

// "<start> <end> <handler> <catch type>" per exception table entry.
inline std::vector<std::string> exceptionEntries(const CodeAttribute* code) {
  std::vector<std::string> out;
  for (int i = 0; i < code->exceptionTable.length; i++) {
    const CodeAttribute::ExceptionTableElement* e = code->exceptionTable[i];
    out.push_back(std::to_string(e->startPc) + " " + std::to_string(e->endPc) + " " + std::to_string(e->handlerPc) +
                  " " + std::to_string(e->catchType));
  }
  return out;
}

// The listing lines of the exit by exception at offset `at`.
inline std::vector<std::string> exitByException(int at, int method, int stateLocal) {
  std::string kept = std::to_string(stateLocal + 2);
  return {std::to_string(at) + " wide astore " + kept,
          std::to_string(at + 4) + " ldc_w " + std::to_string(~method),
          std::to_string(at + 7) + " wide lload " + std::to_string(stateLocal),
          std::to_string(at + 11) + " invokestatic com/tessaro/runtime/Callback.kpxMethodExit:(IJ)V",
          std::to_string(at + 14) + " wide aload " + kept,
          std::to_string(at + 18) + " athrow",
          std::to_string(at + 19) + " pop",
          std::to_string(at + 20) + " wide aload " + kept,
          std::to_string(at + 24) + " athrow"};
}

inline std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// The index instrumentation registered for a method of the class.
inline int methodIndexOf(const std::string& cls, const std::string& name, const std::string& params,
                         const std::string& ret, const std::string& source) {
  return XMethod::getByName(cls.c_str(), name.c_str(), params.c_str(), ret.c_str(), source.c_str(), false);
}

inline long callCounter(int methodIndex) {
  return reinterpret_cast<long>(CountingSupportBase::getCounterPtrImpl(methodIndex, CallCounting::ourCounterBlocks));
}

// The "<<init>>" method of an allocated class (dotted name).
inline int perClass(const std::string& dotted) {
  return XMethod::getByName(dotted.c_str(), "<<init>>", "()", "void", "", false);
}

// The counter address of the allocation site (method, line) of class cm.
inline long siteCounter(int methodIndex, int line, int cm) {
  int classNameId = ourDB->methodTable->getRecord(cm, false)->className;
  int point = AllocObjectCounting::getAllocPointIndex(CodePointStorage::getCodePoint(methodIndex, line), classNameId);
  return reinterpret_cast<long>(CountingSupportBase::getCounterPtrImpl(point, AllocObjectCounting::ourCounterBlocks));
}

// The 23-byte allocation call after offset `at` (the dup or nop before it
// is the caller's), as listing lines.
inline std::vector<std::string> allocationCall(int at, int allocLocal, int cm, int line, long site) {
  return {std::to_string(at) + " wide iload " + std::to_string(allocLocal),
          std::to_string(at + 4) + " ldc_w " + std::to_string(cm),
          std::to_string(at + 7) + " sipush " + std::to_string(static_cast<short>(line)),
          std::to_string(at + 10) + " ldc2_w " + std::to_string(site),
          std::to_string(at + 13) + " invokestatic com/tessaro/runtime/Callback.kpxInit:(Ljava/lang/Object;IISJ)I",
          std::to_string(at + 16) + " wide istore " + std::to_string(allocLocal),
          std::to_string(at + 20) + " nop", std::to_string(at + 21) + " nop", std::to_string(at + 22) + " nop"};
}

class TracingTest : public DBTest {
 protected:
  bool instrument(ClassFile& cf, bool allocation, bool tracing, bool* tooLong = nullptr) {
    bool local = false;
    return instrumentForTracingAndAllocation(&cf, tooLong != nullptr ? tooLong : &local,
                                             TracingAllocationRequest{.allocation = allocation, .tracing = tracing});
  }
};

// java under the verifier and a time limit, its scratch files in the
// tests' work directory.
inline std::string javaCommand() {
  namespace fs = std::filesystem;
  fs::path tmp = fs::path(KPX_TRACING_WORK) / "tmp";
  fs::create_directories(tmp);
  return "timeout -k 5 50 " + std::string(KPX_JAVA) + " -Xverify:all -Xshare:off -XX:-UsePerfData -Djava.io.tmpdir=" +
         tmp.string() + " -XX:ErrorFile=" + (fs::path(KPX_TRACING_WORK) / "hs_err_%p.log").string();
}

// Writes the classes (internal name, bytes) into a fresh directory and runs
// `java -Xverify:all` on mainClass with them ahead of the fixtures (which
// hold the stub runtime class); the output with standard error.
inline std::string runVerified(const std::string& test, const std::vector<std::pair<std::string, Bytes> >& classes,
                               const std::string& mainClass, int* status) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(KPX_TRACING_WORK) / test;
  fs::remove_all(dir);
  for (const auto& [name, bytes] : classes) {
    fs::path file = dir / (name + ".class");
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  return runCommand(javaCommand() + " -cp " + dir.string() + ":" + KPX_TRACING_CLASSES + " " + mainClass + " 2>&1", status);
}

}  // namespace kpxtest
