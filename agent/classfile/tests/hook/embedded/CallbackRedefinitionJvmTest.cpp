// The redefinition of the runtime callback class and the retransformation
// of classes with long methods, driven from C++: this program creates a
// JVM (-Xverify:all), attaches the agent's code linked into it, sets the
// status bits as the control natives would and calls the functions
// directly. What the JVM installed is read back from the class dumps.
#include <dirent.h>
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jni.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "classfile/CallbackRedefinition.h"
#include "classfile/ClassFile.h"
#include "classfile/RetransformRules.h"
#include "foundation/DataInput.h"
#include "foundation/DataOutput.h"
#include "foundation/KPXRuntimeException.h"
#include "classfile/ClassFileLoadHook.h"
#include "classfile/CodeAttribute.h"
#include "cpu/Tracing.h"
#include "agent/classfile/tests/probe/ProbeTestSupport.h"
#include "foundation/LockHolder.h"
#include "foundation/XLock.h"
#include "probes/Probes.h"
#include "startup/AgentFlags.h"
#include "startup/AttachRetransformation.h"
#include "startup/AgentGlobals.h"
#include "startup/JvmtiUtils.h"
#include "startup/Options.h"
#include "startup/RuntimeArchiveData.h"
#include "startup/SamplingSettings.h"

extern "C" jint Agent_OnAttach(JavaVM* vm, char* options, void* reserved);

namespace kpxtest {
namespace {

using testing::HasSubstr;
using testing::Not;

typedef jint (*CreateJavaVM)(JavaVM**, void**, void*);

JavaVM* ourVm = nullptr;
JNIEnv* ourEnv = nullptr;
std::string ourScratch;

std::string dumpDir() { return ourScratch + "/dump"; }

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string readLog() {
  std::string all;
  DIR* dir = opendir((ourScratch + "/log").c_str());
  if (dir == nullptr) return all;
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) names.push_back(entry->d_name);
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (name.size() > 4 && name.substr(name.size() - 4) == ".log") all += readAll(ourScratch + "/log/" + name);
  }
  return all;
}

// The file names "<prefix>_<n><suffix>" of the dump directory by n.
std::vector<std::string> dumps(const std::string& prefix, const std::string& suffix) {
  std::vector<std::pair<int, std::string> > found;
  std::regex pattern(prefix + "_([0-9]+)" + suffix);
  DIR* dir = opendir(dumpDir().c_str());
  if (dir == nullptr) return {};
  while (dirent* entry = readdir(dir)) {
    std::cmatch match;
    if (std::regex_match(entry->d_name, match, pattern)) found.push_back({std::stoi(match[1].str()), entry->d_name});
  }
  closedir(dir);
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  for (auto& item : found) names.push_back(dumpDir() + "/" + item.second);
  return names;
}

std::vector<std::string> callbackDumps() { return dumps("com_tessaro_runtime_Callback", "_before\\.class"); }

// A method's attributes as written, without flags, name and descriptor.
std::string methodBody(ClassFile& cf, const char* name, const char* descriptor) {
  MethodInfo* m = cf.findMethod(name, descriptor);
  if (m == nullptr) return std::string("missing ") + name;
  XVector<unsigned char, 10> bytes(256);
  DataOutput out(bytes);
  m->writeTo(out);
  return std::string(reinterpret_cast<const char*>(bytes.items) + 6, bytes.length - 6);
}

class ParsedClass {
 public:
  explicit ParsedClass(const std::string& bytes)
      : myData(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size())),
        myInput(myData),
        cf(myInput) {}
  XVector<unsigned char, 10> myData;
  DataInput myInput;
  ClassFile cf;
};

// The pending exception's text, its causes after " <- "; cleared.
std::string takeException() {
  jthrowable thrown = ourEnv->ExceptionOccurred();
  ourEnv->ExceptionClear();
  std::string text;
  jclass throwable = ourEnv->FindClass("java/lang/Throwable");
  jmethodID toString = ourEnv->GetMethodID(throwable, "toString", "()Ljava/lang/String;");
  jmethodID getCause = ourEnv->GetMethodID(throwable, "getCause", "()Ljava/lang/Throwable;");
  while (thrown != nullptr) {
    jstring s = static_cast<jstring>(ourEnv->CallObjectMethod(thrown, toString));
    const char* chars = s == nullptr ? nullptr : ourEnv->GetStringUTFChars(s, nullptr);
    text += (text.empty() ? "" : " <- ") + std::string(chars == nullptr ? "?" : chars);
    if (chars != nullptr) ourEnv->ReleaseStringUTFChars(s, chars);
    jthrowable cause = static_cast<jthrowable>(ourEnv->CallObjectMethod(thrown, getCause));
    if (ourEnv->ExceptionCheck()) ourEnv->ExceptionClear();
    thrown = cause;
  }
  return text;
}

void redefineWithStatus(long status) {
  ourStatus = (ourStatus & ~0x7fffL) | status;
  redefineCallback(ourEnv);
  ASSERT_FALSE(ourEnv->ExceptionCheck());
}

TEST(CallbackRedefinitionJvmTest, EachModeInstallsItsHookBodies) {
  struct Case {
    const char* name;
    long status;
    // The tracing settings' text and the Java side's answer on lines.
    const char* tracingSettings;
    bool canSetLines;
    // The body each hook carries: the variant's name, or null for empty.
    const char* entry;
    const char* exit;
    const char* line;
    const char* init;
  };
  const Case cases[] = {
      {"nothing running", 0x0, "", true, nullptr, nullptr, nullptr, nullptr},
      {"tracing, adaptive, lines", 0xc, "", true, "methodEntry_A", "methodExit_A", "methodLine", nullptr},
      {"tracing, not adaptive", 0xc, "adaptive=false", true, "methodEntry_NA", "methodExit_NA", "methodLine",
       nullptr},
      {"tracing, no lines from the Java side", 0xc, "", false, "methodEntry_A", "methodExit_A", nullptr, nullptr},
      {"call counting", 0x1004, "", true, "methodEntry_CF8", nullptr, nullptr, nullptr},
      {"sampling", 0x4, "", true, nullptr, nullptr, nullptr, nullptr},
      {"allocation with stacks", 0x2, "", true, nullptr, nullptr, nullptr, "init_A"},
      {"sampled allocation", 0x2002, "", true, nullptr, nullptr, nullptr, "init_A"},
      {"object counting", 0x4002, "", true, nullptr, nullptr, nullptr, "init_CF8"},
      {"tracing and allocation", 0xe, "", true, "methodEntry_A", "methodExit_A", "methodLine", "init_A"},
      {"stopped again", 0x0, "", true, nullptr, nullptr, nullptr, nullptr},
  };
  std::string pristineBytes(reinterpret_cast<const char*>(ourCallbackBytecode), ourCallbackBytecodeSize);
  ParsedClass pristine(pristineBytes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = callbackDumps().size();
    ourTracingSettings.setFromText(XStringImpl<char>(c.tracingSettings));
    ourTracingCanSetLineNumbers = c.canSetLines;
    redefineWithStatus(c.status);
    std::vector<std::string> files = callbackDumps();
    ASSERT_EQ(files.size(), before + 1);
    ParsedClass installed(readAll(files.back()));
    ASSERT_FALSE(installed.cf.isBroken());
    struct Hook {
      const char* hook;
      const char* variant;
      const char* descriptor;
    };
    const Hook hooks[] = {{"kpxMethodEntry", c.entry, "(IJ)J"},
                          {"kpxMethodExit", c.exit, "(IJ)V"},
                          {"kpxMethodLine", c.line, "(IJ)V"},
                          {"kpxInit", c.init, "(Ljava/lang/Object;IISJ)I"}};
    for (const Hook& h : hooks) {
      std::string expected = h.variant == nullptr ? methodBody(pristine.cf, h.hook, h.descriptor)
                                                  : methodBody(pristine.cf, h.variant, h.descriptor);
      EXPECT_EQ(methodBody(installed.cf, h.hook, h.descriptor), expected) << h.hook;
    }
  }
}

TEST(CallbackRedefinitionJvmTest, CallCountingCountsEveryCallInTheThreadsStripe) {
  jclass callback = ourEnv->FindClass("com/tessaro/runtime/Callback");
  ASSERT_NE(callback, nullptr);
  // As the start of call counting does: the counting bodies need Unsafe
  // before instrumented code may call them.
  ASSERT_TRUE(ourEnv->CallStaticBooleanMethod(callback,
                                              ourEnv->GetStaticMethodID(callback, "ensureUnsafeCreated", "()Z")));
  redefineWithStatus(0x1004);
  // Eight stripes 32 KiB apart.
  std::vector<long> counters(8 * 4096, 0);
  jmethodID entry = ourEnv->GetStaticMethodID(callback, "kpxMethodEntry", "(IJ)J");
  ASSERT_NE(entry, nullptr);
  const int calls = 37;
  for (int i = 0; i < calls; i++) {
    ourEnv->CallStaticLongMethod(callback, entry, 1, reinterpret_cast<jlong>(counters.data()));
    if (ourEnv->ExceptionCheck()) FAIL() << "kpxMethodEntry threw " << takeException();
  }
  long sum = 0;
  for (int s = 0; s < 8; s++) sum += counters[s * 4096];
  EXPECT_EQ(sum, calls);
  ourEnv->DeleteLocalRef(callback);
  redefineWithStatus(0);
}

TEST(CallbackRedefinitionJvmTest, TheAgentClassPathOptionNamesTheClassFile) {
  struct Case {
    const char* name;
    std::string directory;
    bool redefined;
  };
  const Case cases[] = {{"without Callback.class", ourScratch, false},
                        {"with the runtime classes", KPX_RUNTIME_CLASSES, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = callbackDumps().size();
    ourOptions.internalOptions.push(XStringImpl<char>("_agent_cp=") + c.directory.c_str());
    bool failed = false;
    try {
      redefineWithStatus(0xc);
    } catch (const KPXRuntimeException&) {
      failed = true;
    }
    ourOptions.internalOptions.pop();
    EXPECT_EQ(failed, !c.redefined);
    EXPECT_EQ(callbackDumps().size(), before + (c.redefined ? 1 : 0));
  }
  redefineWithStatus(0);
}

TEST(CallbackRedefinitionJvmTest, TracingStartRetransformsTheClassesWithLongMethods) {
  ourStatus &= ~0x100cL;
  jclass large = ourEnv->FindClass("Large");
  ASSERT_NE(large, nullptr);
  ASSERT_EQ(dumps("Large", "\\.class").size(), 1u);
  std::string firstAfter = readAll(dumps("Large", "\\.class")[0]);
  jclass c = ourEnv->FindClass("b/C");
  jclass d = ourEnv->FindClass("a/D");
  ASSERT_TRUE(c != nullptr && d != nullptr);

  ourStatus |= 0xc;
  retransformClassesWithLargeMethods(ourEnv);
  ourStatus &= ~0x100cL;
  std::vector<std::string> after = dumps("Large", "\\.class");
  ASSERT_EQ(after.size(), 2u);
  // The long method gained its line calls.
  EXPECT_GT(readAll(after[1]).size(), firstAfter.size() + 250 * 6);
  std::string log = readLog();
  EXPECT_THAT(log, HasSubstr("tracing=off: large method: "));
  // All in one call, the names sorted byte-wise.
  EXPECT_THAT(log, HasSubstr("Retransform LMC: 3\n  Large\n  a.D\n  b.C\n"));
  EXPECT_EQ(dumps("a_D", "\\.class").size(), 2u);
  EXPECT_EQ(dumps("b_C", "\\.class").size(), 2u);
  EXPECT_THAT(log, HasSubstr("Retransform LMC completed"));

  ourEnv->CallStaticIntMethod(large, ourEnv->GetStaticMethodID(large, "large", "(I)I"), 1);
  EXPECT_FALSE(ourEnv->ExceptionCheck());
  ourEnv->DeleteLocalRef(large);
  ourEnv->DeleteLocalRef(c);
  ourEnv->DeleteLocalRef(d);
}

TEST(CallbackRedefinitionJvmTest, ARetransformationWrapsNativesAgain) {
  jclass n = ourEnv->FindClass("hook/N");
  ASSERT_NE(n, nullptr);
  // N's main loads the library for N's class loader (and prints 42).
  jstring library = ourEnv->NewStringUTF(KPX_HOOK_NATIVE);
  jobjectArray arguments = ourEnv->NewObjectArray(1, ourEnv->FindClass("java/lang/String"), library);
  ourEnv->CallStaticVoidMethod(n, ourEnv->GetStaticMethodID(n, "main", "([Ljava/lang/String;)V"), arguments);
  ASSERT_FALSE(ourEnv->ExceptionCheck()) << takeException();
  jmethodID twice = ourEnv->GetStaticMethodID(n, "twice", "(I)I");
  EXPECT_EQ(ourEnv->CallStaticIntMethod(n, twice, 21), 42);
  size_t logged = readLog().size();
  ASSERT_EQ(ourJVMTI->RetransformClasses(1, &n), JVMTI_ERROR_NONE);
  EXPECT_THAT(readLog().substr(logged), HasSubstr("h_w_m: redefining hook/N: shouldWrap=1"));
  EXPECT_EQ(ourEnv->CallStaticIntMethod(n, twice, 4), 8);
  EXPECT_FALSE(ourEnv->ExceptionCheck()) << takeException();
  EXPECT_EQ(dumps("hook_N", "\\.class").size(), 2u);

  // A class that never had wrapped natives is not wrapped on retransformation.
  jclass large = ourEnv->FindClass("Large");
  ASSERT_NE(large, nullptr);
  logged = readLog().size();
  ASSERT_EQ(ourJVMTI->RetransformClasses(1, &large), JVMTI_ERROR_NONE);
  EXPECT_THAT(readLog().substr(logged), HasSubstr("h_w_m: redefining Large: shouldWrap=0"));
  ourEnv->DeleteLocalRef(large);
  ourEnv->DeleteLocalRef(n);
  ourEnv->DeleteLocalRef(arguments);
  ourEnv->DeleteLocalRef(library);
}

TEST(CallbackRedefinitionJvmTest, AFailureInTheCallbackLeavesTheClassAsItCame) {
  std::string bytes = readAll(std::string(KPX_TEST_CLASSES) + "/hook/T.class");
  jclass t = ourEnv->FindClass("hook/T");
  ASSERT_NE(t, nullptr);
  struct Case {
    const char* name;
    jclass redefined;
    size_t length;
    const char* line;
  };
  const Case cases[] = {
      {"no name for a class being redefined", t, bytes.size(),
       "warning: the previous exception happened while processing"},
      {"no name for a broken class", nullptr, 20, "invalid class: NULL"},
      {"no name and no bytes", nullptr, 0, "invalid class: NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string input = c.redefined != nullptr ? bytes : bytes.substr(0, c.length);
    jint newLength = 77;
    unsigned char* newBytes = reinterpret_cast<unsigned char*>(&newLength);
    size_t logged = readLog().size();
    class_file_load_hook_handler(ourJVMTI, ourEnv, c.redefined, nullptr, nullptr, nullptr,
                                 static_cast<jint>(input.size()),
                                 reinterpret_cast<const unsigned char*>(input.data()), &newLength, &newBytes);
    EXPECT_EQ(newLength, 0);
    EXPECT_EQ(newBytes, nullptr);
    EXPECT_THAT(readLog().substr(logged), HasSubstr(c.line));
  }
  ourEnv->DeleteLocalRef(t);
}

TEST(CallbackRedefinitionJvmTest, AttachTagsOnlyModifiableClassesLoadedBefore) {
  ASSERT_NE(ourJVMTI_ClassesLoadedBeforeAttach, nullptr);
  struct Case {
    const char* name;
    jlong tag;
  };
  const Case cases[] = {{"java/util/ArrayList", 1},  // a class loaded before
                        {"java/lang/Runnable", 0},   // an interface
                        {"[I", 0},                   // an array class
                        {"hook/Program", 0}};        // loaded after the attach
  for (const Case& c : cases) {
    jclass klass = ourEnv->FindClass(c.name);
    ASSERT_NE(klass, nullptr) << c.name;
    jlong tag = -1;
    ASSERT_EQ(ourJVMTI_ClassesLoadedBeforeAttach->GetTag(klass, &tag), JVMTI_ERROR_NONE);
    EXPECT_EQ(tag, c.tag) << c.name;
    ourEnv->DeleteLocalRef(klass);
  }
  EXPECT_THAT(readLog(), HasSubstr("Classes to retransform: 0 (apply probes after attach)"));
}

// The decision procedure with a registered probe: its targets get probe
// calls, its own class neutral callbacks when it is off, and a class
// nothing can instrument is neither parsed nor counted.
TEST(CallbackRedefinitionJvmTest, ProbesDecideWhatTheHookDoes) {
  ProbeSpec spec;
  spec.className = "pp/Neutral";
  spec.onEnter = "()I";
  spec.onReturn = "(I)I";
  spec.returnParameters = {param(CPK_RETURN_VALUE, "I")};
  spec.onException = "(Ljava/lang/Throwable;)I";
  spec.exceptionParameters = {param(CPK_THROWN_EXCEPTION, "Ljava/lang/Throwable;")};
  spec.callbackReturnType = "I";
  spec.discard = true;
  spec.methods = {"add"};
  Probe probe = makeProbe(spec);
  std::vector<unsigned char> target = fixtureClass("pt/Target");
  std::vector<unsigned char> probeClass = fixtureClass("pp/Neutral");
  ASSERT_FALSE(target.empty());
  ASSERT_FALSE(probeClass.empty());

  struct Result {
    std::string bytes;
    long processed;
  };
  auto run = [](const char* name, const std::vector<unsigned char>& in) {
    long before = getClassFileLoadHookStats().processed;
    int length = 0;
    unsigned char* out = nullptr;
    {
      LockHolder lock(&ourLock, "CallbackRedefinitionJvmTest:1");
      classFileLoadHookHandlerImpl(name, static_cast<int>(in.size()), in.data(), &length, &out, false, false);
    }
    Result result{std::string(reinterpret_cast<const char*>(out), out == nullptr ? 0 : length),
                  getClassFileLoadHookStats().processed - before};
    if (out != nullptr) deallocate(out);
    return result;
  };
  long capabilities = ourCapabilities;
  ourCapabilities &= ~0x140L;

  Result alone = run("pt/Target", target);
  EXPECT_TRUE(alone.bytes.empty());
  EXPECT_EQ(alone.processed, 0);

  Probes::ourProbeDescriptors.push(probe.descriptor.get());
  Result probed = run("pt/Target", target);
  EXPECT_EQ(probed.processed, 1);
  EXPECT_NE(probed.bytes.find("pp/Neutral"), std::string::npos);
  EXPECT_EQ(probed.bytes.find("kpxMethodEntry"), std::string::npos);

  // An active probe's own class only gets the guard that turns it off when
  // it fails.
  Result activeProbeClass = run("pp/Neutral", probeClass);
  EXPECT_NE(activeProbeClass.bytes.find("com/tessaro/runtime/ProbeFaults"), std::string::npos);
  EXPECT_EQ(activeProbeClass.bytes.find("kpxMethodEntry"), std::string::npos);

  probe.top->activityMode = PROBE_ACTIVITY_MODE_OFF;
  Result neutral = run("pp/Neutral", probeClass);
  EXPECT_FALSE(neutral.bytes.empty());
  EXPECT_EQ(neutral.bytes.find("kpxMethodEntry"), std::string::npos);
  // The neutral onEnter is shorter than the one that logs.
  ParsedClass original(std::string(probeClass.begin(), probeClass.end()));
  ParsedClass emptied(neutral.bytes);
  ASSERT_FALSE(emptied.cf.isBroken());
  MethodInfo* before = original.cf.findMethod("onEnter", "()I");
  MethodInfo* after = emptied.cf.findMethod("onEnter", "()I");
  ASSERT_TRUE(before != nullptr && after != nullptr);
  EXPECT_LT(after->getCodeAttribute()->getCodeLength(), before->getCodeAttribute()->getCodeLength());
  probe.top->activityMode = PROBE_ACTIVITY_MODE_ON;

  ourCapabilities = capabilities;
  Result both = run("pt/Target", target);
  EXPECT_NE(both.bytes.find("pp/Neutral"), std::string::npos);
  EXPECT_NE(both.bytes.find("kpxMethodEntry"), std::string::npos);
  Probes::ourProbeDescriptors.pop();
}

// Special names and class versions, given to the decision procedure with
// the bytes of an ordinary class (the names decide before the bytes do).
TEST(CallbackRedefinitionJvmTest, SpecialClassesAreLeftAloneOrPatched) {
  std::string plain = readAll(std::string(KPX_TEST_CLASSES) + "/hook/T.class");
  std::string callback(reinterpret_cast<const char*>(ourCallbackBytecode), ourCallbackBytecodeSize);
  std::string service52 = readAll(std::string(KPX_TEST_CLASSES) + "/hook/Service.class");
  ASSERT_EQ(service52[7], 52);
  std::string service51 = service52;
  service51[7] = 51;
  struct Case {
    const char* name;
    const std::string* bytes;
    const char* line;  // expected in the log; null: nothing about the class
    bool output;
    long counted;
  };
  const Case cases[] = {
      {"sun/misc/Unsafe", &plain, "skipping (FIX_20160425_1): sun.misc.Unsafe", false, 0},
      {"sun/misc/Unsafe$1", &plain, "skipping (FIX_20160425_1): sun.misc.Unsafe$1", false, 0},
      {"jdk/internal/misc/Unsafe", &plain, "skipping (FIX_20160425_1): jdk.internal.misc.Unsafe", false, 0},
      {"java/lang/WeakPairMap$Pair", &plain, "skipping (FIX_20190122): java.lang.WeakPairMap$Pair", false, 0},
      {"java/lang/Module$ReflectionData", &plain, "skipping (FIX_20190122): java.lang.Module$ReflectionData", false, 0},
      {"com/tessaro/runtime/Callback", &callback, nullptr, true, 0},
      {"com/tessaro/runtime/Other", &plain, nullptr, false, 0},
      {"com/tessaro/probes/Some", &plain, nullptr, false, 0},
      {"com/tessaro/Natives", &plain, nullptr, false, 0},
      {"com/tessaro/Constants", &plain, nullptr, false, 0},
      {"hook/Service51", &service51, nullptr, false, 0},
      {"hook/Service52", &service52, "hook.Service52", false, 1},
      {"hook/T2", &plain, "hook.T2", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t logged = readLog().size();
    long before = getClassFileLoadHookStats().processed;
    int length = 0;
    unsigned char* out = nullptr;
    {
      LockHolder lock(&ourLock, "CallbackRedefinitionJvmTest:2");
      classFileLoadHookHandlerImpl(c.name, static_cast<int>(c.bytes->size()),
                                   reinterpret_cast<const unsigned char*>(c.bytes->data()), &length, &out, true, false);
    }
    std::string result(reinterpret_cast<const char*>(out), out == nullptr ? 0 : length);
    if (out != nullptr) deallocate(out);
    std::string log = readLog().substr(logged);
    EXPECT_EQ(!result.empty(), c.output);
    EXPECT_EQ(getClassFileLoadHookStats().processed - before, c.counted);
    if (c.line != nullptr) {
      EXPECT_THAT(log, HasSubstr(c.line));
    }
    // A class processed and left as it came is marked so; its line may hold
    // the time it took between name and mark, on a slow machine.
    if (c.counted == 1) {
      EXPECT_EQ(log.find(" SAME\n") != std::string::npos, !c.output) << log;
    }
    if (std::string(c.name) == "com/tessaro/runtime/Callback") {
      // Java 9 and newer: Unsafe and its compare-and-swap under their new names.
      EXPECT_EQ(result.find("sun/misc/Unsafe"), std::string::npos);
      EXPECT_NE(result.find("jdk/internal/misc/Unsafe"), std::string::npos);
      EXPECT_EQ(result.find("compareAndSwapLong"), std::string::npos);
      EXPECT_NE(result.find("compareAndSetLong"), std::string::npos);
    }
  }
}

TEST(CallbackRedefinitionJvmTest, SpecialClassesAreNeverRetransformed) {
  struct Case {
    const char* name;
    bool never;
    bool warned;
  };
  // A retransformed Callback would come back from its first bytes, without
  // the hooks of the running modes.
  const Case cases[] = {{"java.lang.invoke.LambdaForm$MH/123", true, true},
                        {"p.Foo$$Lambda$14/1234", true, true},
                        {"com.tessaro.runtime.Callback", true, false},
                        {"com.tessaro.runtimes.Other", false, false},
                        {"java.lang.invoke.MethodHandle", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t logged = readLog().size();
    EXPECT_EQ(shouldNeverRetransform(c.name), c.never);
    std::string added = readLog().substr(logged);
    EXPECT_EQ(added.find(std::string("warning: special class will not be retransformed: ") + c.name) !=
                  std::string::npos,
              c.warned)
        << added;
  }
}

// Last: it consumes the before-attach tags.
TEST(CallbackRedefinitionJvmTest, ClassesLoadedBeforeAttachGoInTheConfiguredBatchesOnce) {
  ourOptions.internalOptions.push("_on_attach_retransform_batch_count=2");
  ourOptions.internalOptions.push("_on_attach_retransform_pause_ms=1");
  size_t logged = readLog().size();
  retransformClassesLoadedBeforeAgentAttached(ourEnv);
  ourOptions.internalOptions.pop();
  ourOptions.internalOptions.pop();
  EXPECT_FALSE(ourEnv->ExceptionCheck());
  EXPECT_EQ(ourJVMTI_ClassesLoadedBeforeAttach, nullptr);
  std::string log = readLog().substr(logged);
  std::smatch match;
  ASSERT_TRUE(std::regex_search(log, match, std::regex("Classes to retransform: ([0-9]+), batch size: ([0-9]+)")))
      << log;
  int n = std::stoi(match[1].str());
  EXPECT_EQ(std::stoi(match[2].str()), (n + 1) / 2);
  EXPECT_THAT(log, HasSubstr("Classes to retransform: " + std::to_string(n) + " (loaded before agent attached)\n  "));
  EXPECT_THAT(log, HasSubstr("Class retransform: " + std::to_string((n + 1) / 2) + " done, " +
                                 std::to_string(n - (n + 1) / 2) + " remains"));
  EXPECT_THAT(log, HasSubstr("Class retransform: " + std::to_string(n - (n + 1) / 2) + " done, 0 remains"));
  std::regex sleeping("Class retransform: sleeping for 1 ms\\.\\.\\.");
  EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), sleeping), std::sregex_iterator()), 1);
  EXPECT_THAT(log, Not(HasSubstr("class retransform failed")));

  logged = readLog().size();
  retransformClassesLoadedBeforeAgentAttached(ourEnv);
  EXPECT_EQ(readLog().substr(logged), "");
}

}  // namespace
}  // namespace kpxtest

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  char pattern[] = "/tmp/kpxredefXXXXXX";
  if (mkdtemp(pattern) == nullptr) return 2;
  kpxtest::ourScratch = pattern;
  for (const char* sub : {"/home", "/log", "/tmp"}) {
    std::string path = kpxtest::ourScratch + sub;
    if (mkdir(path.c_str(), 0700) != 0) return 2;
  }
  setenv("TESSARO_HOME", (kpxtest::ourScratch + "/home").c_str(), 1);
  void* libjvm = dlopen(KPX_LIBJVM, RTLD_NOW | RTLD_GLOBAL);
  if (libjvm == nullptr) return 3;
  kpxtest::CreateJavaVM create = reinterpret_cast<kpxtest::CreateJavaVM>(dlsym(libjvm, "JNI_CreateJavaVM"));
  if (create == nullptr) return 3;
  std::string classPath = std::string("-Djava.class.path=") + KPX_TEST_CLASSES;
  jint created = JNI_ERR;
  // The JVM is made off the primordial thread, as the java launcher does.
  std::thread([&] {
    JavaVMOption options[] = {{const_cast<char*>("-Xverify:all"), nullptr},
                              {const_cast<char*>("-Xmx128m"), nullptr},
                              {const_cast<char*>(classPath.c_str()), nullptr}};
    JavaVMInitArgs args;
    args.version = JNI_VERSION_1_8;
    args.nOptions = 3;
    args.options = options;
    args.ignoreUnrecognized = JNI_FALSE;
    JNIEnv* env = nullptr;
    created = create(&kpxtest::ourVm, reinterpret_cast<void**>(&env), &args);
    if (created == JNI_OK) kpxtest::ourVm->DetachCurrentThread();
  }).join();
  if (created != JNI_OK) return 4;
  if (kpxtest::ourVm->AttachCurrentThread(reinterpret_cast<void**>(&kpxtest::ourEnv), nullptr) != JNI_OK) return 4;
  std::string agentOptions = "_no_java_version_check,logdir=" + kpxtest::ourScratch + "/log,tmpdir=" +
                             kpxtest::ourScratch + "/tmp,_dump_classes=" + kpxtest::dumpDir() + ",debug=bci";
  if (Agent_OnAttach(kpxtest::ourVm, const_cast<char*>(agentOptions.c_str()), nullptr) != 0) return 5;
  int result = RUN_ALL_TESTS();
  // The JVM's threads may still run: leave without unwinding the process.
  fflush(stdout);
  _exit(result);
}
