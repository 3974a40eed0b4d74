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
  // Entry, one line call before g, exit: the tracing form of return g(x) + 1.
  EXPECT_EQ(f->getCodeAttribute()->getCodeLength(), 40);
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
  std::string output = attachAgent(process, "_no_java_version_check,logdir=" + scratch + "/log,tmpdir=" + scratch +
                                                 "/tmp,_dump_classes=" + scratch + "/dump");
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

}  // namespace
}  // namespace kpxtest
