// The class-file load hook in a real JVM under -Xverify:all: programs run
// as without the agent, the dumps of what came in and what went out, the
// fall-back of a class too long for tracing calls, bad class bytes, and the
// retransformation of classes loaded before an attach.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "agent/classfile/tests/ClassBytes.h"
#include "agent/startup/tests/jvm/JvmHarness.h"
#include "classfile/ClassFile.h"
#include "classfile/CodeAttribute.h"
#include "foundation/DataInput.h"

namespace kpxtest {
namespace {

using testing::HasSubstr;
using testing::Not;

std::vector<std::string> listDirectory(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The dump numbers of a class: "<prefix>_<n>_before.class" files.
std::vector<std::string> dumpBases(const std::vector<std::string>& names, const std::string& prefix) {
  std::vector<std::string> bases;
  std::regex pattern(prefix + "_[0-9]+_before\\.class");
  for (const std::string& name : names) {
    if (std::regex_match(name, pattern)) bases.push_back(name.substr(0, name.size() - std::string("_before.class").size()));
  }
  return bases;
}

std::string classFile(const std::string& relative) {
  return readFileText(std::string(KPX_TEST_CLASSES) + "/" + relative);
}

JvmRun programRun(const std::string& mainClass) {
  JvmRun run;
  run.mainClass = mainClass;
  run.jvmArguments = {"-Xverify:all"};
  return run;
}

TEST(HookJvmTest, ProgramsRunAsWithoutTheAgentAndEveryClassIsDumpedBeforeAndAfter) {
  JvmRun plain = programRun("hook.Program");
  plain.withAgent = false;
  JvmResult expected = runJvm(plain);
  ASSERT_EQ(expected.exitCode, 0) << expected.err;
  ASSERT_THAT(expected.out, HasSubstr("services impl"));

  struct Case {
    const char* name;
    const char* options;
  };
  const Case cases[] = {{"defaults", ""}, {"without heap sampling", ",disable_heap_sampling"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string scratch = makeScratch();
    std::string dump = scratch + "/dump";
    JvmRun run = programRun("hook.Program");
    run.scratch = scratch;
    run.agentOptions = "_dump_classes=" + dump + c.options;
    JvmResult result = runJvm(run);
    EXPECT_EQ(result.exitCode, 0) << result.err << result.log;
    EXPECT_EQ(result.out, expected.out);
    EXPECT_THAT(result.err, Not(HasSubstr("VerifyError")));
    EXPECT_THAT(result.log, Not(HasSubstr("error at ")));
    EXPECT_THAT(result.log, Not(HasSubstr("exception caught")));

    std::vector<std::string> names = listDirectory(dump);
    int after = 0;
    for (const std::string& name : names) {
      if (endsWith(name, "_before.class") || !endsWith(name, ".class")) continue;
      after++;
      std::string before = name.substr(0, name.size() - 6) + "_before.class";
      EXPECT_TRUE(std::binary_search(names.begin(), names.end(), before)) << name;
    }
    EXPECT_GT(after, 10);
    for (const char* program : {"hook/Program", "hook/Program$Sub", "hook/T", "hook/ServiceImpl"}) {
      std::string prefix = program;
      std::replace(prefix.begin(), prefix.end(), '/', '_');
      std::vector<std::string> bases = dumpBases(names, std::regex_replace(prefix, std::regex("\\$"), "\\$"));
      ASSERT_EQ(bases.size(), 1u) << program;
      EXPECT_EQ(readFileText(dump + "/" + bases[0] + "_before.class"), classFile(std::string(program) + ".class"));
      EXPECT_TRUE(std::binary_search(names.begin(), names.end(), bases[0] + ".class")) << program;
    }
  }
}

ClassFile* parseDump(const std::string& bytes, XVector<unsigned char, 10>* data) {
  for (char c : bytes) data->push(static_cast<unsigned char>(c));
  DataInput in(*data);
  return new ClassFile(in);
}

TEST(HookJvmTest, TracingCallsAndTheSkipOfTrivialMethodsAreLogged) {
  std::string scratch = makeScratch();
  JvmRun run = programRun("hook.Program");
  run.scratch = scratch;
  run.agentOptions = "debug=bci,_dump_classes=" + scratch + "/dump";
  JvmResult result = runJvm(run);
  ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
  std::vector<std::string> bases = dumpBases(listDirectory(scratch + "/dump"), "hook_T");
  ASSERT_EQ(bases.size(), 1u);
  XVector<unsigned char, 10> data;
  std::unique_ptr<ClassFile> cf(parseDump(readFileText(scratch + "/dump/" + bases[0] + ".class"), &data));
  ASSERT_FALSE(cf->isBroken());
  MethodInfo* f = cf->findMethod("f", "(I)I");
  ASSERT_NE(f, nullptr);
  ASSERT_NE(f->getCodeAttribute(), nullptr);
  // Entry, one line call before g, exit, and behind them the exit by
  // exception: the tracing form of return g(x) + 1.
  EXPECT_EQ(f->getCodeAttribute()->getCodeLength(), 40 + 25);
  EXPECT_THAT(result.log, HasSubstr("-skip (should_skip): hook.T id (I)I"));
  EXPECT_THAT(result.log, HasSubstr("bci_TA (184): hook.T f (I)I"));
  EXPECT_THAT(result.log, HasSubstr("ClassFileLoadHook: [4] hook/T"));
  // The runtime class is patched for Java 9 and newer, nothing else.
  EXPECT_THAT(result.log, Not(HasSubstr("com.tessaro.runtime.Callback SAME")));
}

TEST(HookJvmTest, AClassTooLongForTracingCallsLoadsAsItCame) {
  std::string scratch = makeScratch();
  JvmRun run = programRun("Big");
  run.scratch = scratch;
  run.agentOptions = "_dump_classes=" + scratch + "/dump";
  JvmResult result = runJvm(run);
  ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
  EXPECT_EQ(result.out, "3999\n");
  EXPECT_THAT(result.log, HasSubstr("warning: resulting bytecode is too long, trying a fallback: Big big (I)I"));
  EXPECT_THAT(result.log, HasSubstr("warning: bytecode too long after T&A: Big"));
  EXPECT_THAT(result.log, HasSubstr("warning: cannot instrument method because resulting bytecode is too long: Big"));
  std::vector<std::string> names = listDirectory(scratch + "/dump");
  std::vector<std::string> bases = dumpBases(names, "Big");
  ASSERT_EQ(bases.size(), 1u);
  EXPECT_FALSE(std::binary_search(names.begin(), names.end(), bases[0] + ".class"));
}

TEST(HookJvmTest, DumpsGoToARelativeDirectoryAndNeverThroughASymbolicLink) {
  std::string scratch = makeScratch();
  std::string dump = scratch + "/work/d/e";
  std::filesystem::create_directories(dump);
  std::string target = scratch + "/target";
  std::ofstream(target) << "keep";
  // Whatever number Big's dumps get, their names are links already.
  for (int i = 1; i <= 3000; i++) {
    std::filesystem::create_symlink(target, dump + "/Big_" + std::to_string(i) + "_before.class");
  }
  JvmRun run = programRun("Big");
  run.scratch = scratch;
  run.workingDirectory = scratch + "/work";
  run.agentOptions = "_dump_classes=d/e";
  JvmResult result = runJvm(run);
  ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
  EXPECT_EQ(result.out, "3999\n");
  EXPECT_EQ(readFileText(target), "keep");
  EXPECT_TRUE(std::regex_search(result.log, std::regex("warning: debug: cannot dump d/e/Big_[0-9]+_before\\.class")))
      << result.log;
  // Other classes were dumped into the relative directory.
  EXPECT_FALSE(dumpBases(listDirectory(dump), "java_lang_Thread").empty());
}

TEST(HookJvmTest, BytesThatAreNoClassAreRefusedAsWithoutTheAgent) {
  JvmRun run = programRun("hook.Junk");
  JvmResult result = runJvm(run);
  ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
  EXPECT_EQ(result.out, "ClassFormatError\nClassFormatError\ncondy null\n");
  EXPECT_THAT(result.log, HasSubstr("skipping non-CAFEBABE: p.Junk"));
  EXPECT_THAT(result.log, HasSubstr("invalid class: p.Cut"));
  EXPECT_THAT(result.log, HasSubstr("Unknown Constant Pool Info tag: 17"));
  EXPECT_THAT(result.log, HasSubstr("invalid class: p.Condy"));
  EXPECT_THAT(result.log, Not(HasSubstr("exception caught")));
}

TEST(HookJvmTest, NativesAreWrappedAndStillWork) {
  std::string scratch = makeScratch();
  JvmRun run = programRun("hook.N");
  run.scratch = scratch;
  run.arguments = {KPX_HOOK_NATIVE};
  run.agentOptions = "_dump_classes=" + scratch + "/dump";
  JvmResult result = runJvm(run);
  ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
  EXPECT_EQ(result.out, "42\n");
  std::vector<std::string> names = listDirectory(scratch + "/dump");
  std::vector<std::string> bases = dumpBases(names, "hook_N");
  ASSERT_EQ(bases.size(), 1u);
  std::string after = readFileText(scratch + "/dump/" + bases[0] + ".class");
  ASSERT_FALSE(after.empty());
  XVector<unsigned char, 10> bytes(reinterpret_cast<const unsigned char*>(after.data()), static_cast<int>(after.size()));
  DataInput in(bytes);
  ClassFile cf(in);
  ASSERT_FALSE(cf.isBroken());
  MethodInfo* wrapped = cf.findMethod("$$KPX$$twice", "(I)I");
  ASSERT_NE(wrapped, nullptr);
  EXPECT_TRUE(wrapped->isNative());
  EXPECT_TRUE(wrapped->isStatic());
  MethodInfo* wrapper = cf.findMethod("twice", "(I)I");
  ASSERT_NE(wrapper, nullptr);
  EXPECT_FALSE(wrapper->isNative());
  EXPECT_NE(wrapper->getCodeAttribute(), nullptr);
  EXPECT_NE(after.find("$$KPX$$twice"), std::string::npos);
}

TEST(HookJvmTest, JavacCompilesAsWithoutTheAgentAndLogsItsStatistics) {
  // Loading the compiler's classes passes 1,000 processed classes.
  std::string results[2];
  std::string log;
  for (int withAgent = 0; withAgent < 2; withAgent++) {
    std::string scratch = makeScratch();
    JvmRun run;
    run.withAgent = withAgent == 1;
    run.scratch = scratch;
    run.mainClass = "-m";
    run.arguments = {"jdk.compiler/com.sun.tools.javac.Main", "-d", scratch + "/out",
                     std::string(KPX_HOOK_SOURCES) + "/hook/Program.java",
                     std::string(KPX_HOOK_SOURCES) + "/hook/T.java", std::string(KPX_HOOK_SOURCES) + "/hook/Service.java"};
    JvmResult result = runJvm(run);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    for (const char* file : {"/out/hook/Program.class", "/out/hook/Program$Sub.class", "/out/hook/T.class"}) {
      std::string bytes = readFileText(scratch + file);
      EXPECT_FALSE(bytes.empty()) << file;
      results[withAgent] += bytes;
    }
    log = result.log;
  }
  EXPECT_EQ(results[1], results[0]);
  EXPECT_TRUE(std::regex_search(log, std::regex("total classes: processed=1000 instrumented=[0-9]+ [0-9]+ms"))) << log;
}

TEST(HookJvmTest, AttachRetransformsTheClassesLoadedBeforeOnceInBatches) {
  JvmRun waiter = programRun("hook.Late");
  waiter.withAgent = false;
  JvmProcess process(waiter);
  ASSERT_TRUE(process.waitForOutput("ready", 30));
  std::string scratch = makeScratch();
  std::string output = attachAgent(process, privateAgentOptions(scratch, "_dump_classes=" + scratch + "/dump"));
  ASSERT_THAT(output, HasSubstr("return code: 0"));
  process.writeLine("go");
  ASSERT_TRUE(process.waitForOutput("second", 30));
  std::string firstLog = readLogs(scratch + "/log");
  JvmResult result = process.finish();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "ready 3\nsecond\ndone 6\n");
  std::string log = readLogs(scratch + "/log");

  EXPECT_THAT(log, HasSubstr("Classes to retransform: 0 (apply probes after attach)"));
  std::smatch match;
  ASSERT_TRUE(std::regex_search(firstLog, match,
                                std::regex("Classes to retransform: ([0-9]+) \\(loaded before agent attached\\)")))
      << firstLog;
  int n = std::stoi(match[1]);
  EXPECT_GT(n, 100);
  EXPECT_THAT(firstLog, HasSubstr("\n  hook.Late\n"));
  EXPECT_THAT(firstLog, HasSubstr("Classes to retransform: " + std::to_string(n) + ", batch size: " +
                                      std::to_string((n + 9) / 10)));
  int batch = (n + 9) / 10;
  int last = n - ((n + batch - 1) / batch - 1) * batch;
  EXPECT_THAT(firstLog, HasSubstr("Class retransform: " + std::to_string(last) + " done, 0 remains"));
  EXPECT_THAT(log, Not(HasSubstr("error: class retransform failed")));
  // The second call found nothing to do and logged nothing.
  EXPECT_EQ(log.substr(firstLog.size()).find("Classes to retransform"), std::string::npos);
  std::vector<std::string> names = listDirectory(scratch + "/dump");
  std::vector<std::string> bases = dumpBases(names, "hook_Late");
  ASSERT_EQ(bases.size(), 1u);
  EXPECT_TRUE(std::binary_search(names.begin(), names.end(), bases[0] + ".class"));
}

// The parameters of PoolFull.take: classes its pool has no entries for.
std::vector<std::string> parameterTypes() {
  return {"java/util/ArrayList", "java/util/HashMap", "java/lang/StringBuilder",
          "java/io/File",        "java/util/TreeMap", "java/util/BitSet"};
}

// PoolFull: a pool of `poolCount` slots holding every entry the probe's
// handler needs except the Class entries of take's parameter types, which
// only the handler's frame names.
Bytes poolFullClass(int poolCount) {
  ClassBytes c;
  c.major = 52;
  c.basic("PoolFull");
  int code = c.utf8("Code");
  c.cls("java/lang/Throwable");
  int probe = c.cls("hook/PoolProbe");
  for (const char* callback : {"onEnter:()I", "onExit:(I)V"}) {
    std::string text = callback;
    size_t colon = text.find(':');
    int nameAndType =
        c.entry(Out().u1(12).u2(c.utf8(text.substr(0, colon))).u2(c.utf8(text.substr(colon + 1))).bytes);
    c.entry(Out().u1(10).u2(probe).u2(nameAndType).bytes);
  }
  const std::vector<std::string> types = parameterTypes();
  std::string descriptor = "(";
  for (const std::string& type : types) descriptor += "L" + type + ";";
  descriptor += ")I";
  int name = c.utf8("take");
  int signature = c.utf8(descriptor);
  int stackMapTable = c.utf8("StackMapTable");
  int object = c.cls("java/lang/Object");
  for (int value = 0; c.count < poolCount; value++) c.entry(Out().u1(3).u4(value).bytes);
  // static int take(...) { Object x = first; return x == null ? 1 : 2; }
  // The local x, live where the method returns, is not one of the handler's
  // locals: its frame drops it and adds the exception, a full frame.
  const int x = static_cast<int>(types.size());
  Bytes body = {0x2a, 0x3a, static_cast<uint8_t>(x), 0x19, static_cast<uint8_t>(x), 0xc7, 0x00, 0x05,
                0x04, 0xac, 0x05, 0xac};
  // append_frame at 10: x is an Object.
  Bytes frames = Out().u2(1).u1(252).u2(10).u1(7).u2(object).bytes;
  c.methods.push_back(
      member(0x9, name, signature, {attribute(code, codeBody(1, x + 1, body, {}, {attribute(stackMapTable, frames)}))}));
  return c.build();
}

TEST(HookJvmTest, AProbeWhoseFramesWouldPassThePoolLimitLeavesTheClassAsLoaded) {
  struct Case {
    const char* name;
    int poolCount;
    bool refused;
  };
  // The frame's six classes take two entries each.
  const Case cases[] = {{"near the limit", 65530, true}, {"room left", 65000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string scratch = makeScratch();
    std::string generated = scratch + "/generated";
    std::filesystem::create_directories(generated);
    Bytes bytes = poolFullClass(c.poolCount);
    std::ofstream(generated + "/PoolFull.class", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    JvmRun run = programRun("hook.PoolLoader");
    run.scratch = scratch;
    run.arguments = {generated};
    run.agentOptions = std::string("probeclasspath=") + KPX_TEST_CLASSES +
                       ",probe_on=hook.PoolProbe,_dump_classes=" + scratch + "/dump";
    JvmResult result = runJvm(run);
    ASSERT_EQ(result.exitCode, 0) << result.err << result.log;
    EXPECT_EQ(result.out, "take: 1\n") << result.log;
    EXPECT_THAT(result.log, HasSubstr("Registered: hook.PoolProbe"));
    std::vector<std::string> names = listDirectory(scratch + "/dump");
    std::vector<std::string> bases = dumpBases(names, "PoolFull");
    ASSERT_FALSE(bases.empty());
    bool written = std::binary_search(names.begin(), names.end(), bases.back() + ".class");
    if (c.refused) {
      EXPECT_THAT(result.log, HasSubstr("warning: resulting constant pool is too big: PoolFull"));
      EXPECT_FALSE(written);
    } else {
      EXPECT_THAT(result.log, Not(HasSubstr("constant pool is too big")));
      ASSERT_TRUE(written);
      // The handler's frame made the parameter types Class entries.
      XVector<unsigned char, 10> data;
      std::unique_ptr<ClassFile> cf(parseDump(readFileText(scratch + "/dump/" + bases.back() + ".class"), &data));
      ASSERT_FALSE(cf->isBroken());
      for (const std::string& type : parameterTypes()) {
        EXPECT_GT(cf->frameClassPayload(XStringImpl<char>(type.c_str())), 0) << type;
      }
    }
  }
}

}  // namespace
}  // namespace kpxtest
