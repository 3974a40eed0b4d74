// A probe on every method of jdk.compiler under the JVM's own verifier:
// onEnter(This, Params) and onExit(ReturnValue as Object, ThrownException,
// MethodTimeMs) are applied to every class; a JVM with -Xverify:all links
// each class, and every failure must be one the original classes show in
// the same run (never a VerifyError). The instrumented javac, with the probe
// on the boot class path, must compile a sample to the same bytes as plain
// javac. Test names: Instrument (the fixture), Shards/ProbeLoadShard.
// LinksWithoutVerifyError/<k>, JavacOutputIsIdentical.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../../verifier/VerifierSupport.h"
#include "../ProbeTestSupport.h"
#include "agent/foundation/tests/LogCapture.h"
#include "classfile/ClassFile.h"
#include "foundation/KPXRuntimeException.h"

namespace fs = std::filesystem;
using namespace kpxtest;

namespace {

fs::path work() { return fs::path(KPX_PROBE_VERIFIER_WORK); }
fs::path patchDir() { return work() / "patched"; }
fs::path classList() { return work() / "jdk.compiler.classes"; }

std::string java(bool patched) {
  std::string options = " -XX:-UsePerfData";
  if (patched) {
    options += " --patch-module jdk.compiler=" + patchDir().string() + " -Xbootclasspath/a:" +
               std::string(KPX_PROBE_FIXTURES) + "/pv --add-reads jdk.compiler=ALL-UNNAMED";
  }
  return verifyingJava(work(), options);
}

ProbeSpec allMethodsProbe() {
  ProbeSpec s;
  s.className = "pv/AllProbe";
  s.onEnter = "(Ljava/lang/Object;[Ljava/lang/Object;)V";
  s.enterParameters = {param(CPK_THIS, "Ljava/lang/Object;"), param(CPK_PARAMS, "[Ljava/lang/Object;")};
  s.onReturn = s.onException = "(Ljava/lang/Object;Ljava/lang/Throwable;J)V";
  s.returnParameters = s.exceptionParameters = {param(CPK_RETURN_VALUE, "Ljava/lang/Object;"),
                                                param(CPK_THROWN_EXCEPTION, "Ljava/lang/Throwable;"),
                                                param(CPK_METHOD_TIME_MS, "J")};
  s.hasOnExit = true;
  s.methodTimeUsed = true;
  return s;
}

TEST(ProbeVerifier, Instrument) {
  fs::remove_all(work());
  fs::create_directories(work() / "tmp");
  Probe probe = makeProbe(allMethodsProbe());
  ensureDatabase();
  long classes = 0;
  long changed = 0;
  long failed = 0;
  double plainSeconds = 0;
  double instrumentSeconds = 0;
  std::string error;
  std::string log = logAppendedBy([&] {
    error = writeModuleClasses(
        std::string(KPX_JMODS) + "/jdk.compiler.jmod", patchDir(), classList(),
        [&](const std::string& path, const std::vector<unsigned char>& bytes, std::vector<unsigned char>& out) {
          classes++;
          auto start = std::chrono::steady_clock::now();
          {
            std::unique_ptr<ClassFile> cls = parseClass(bytes);
            writeClass(*cls);
          }
          auto middle = std::chrono::steady_clock::now();
          try {
            bool any = false;
            out = instrument(bytes, probe.descriptor.get(), &any);
            if (any) changed++;
          } catch (const KPXRuntimeException&) {
            failed++;
            ADD_FAILURE() << "the instrumentation failed on " << path;
            return false;
          }
          auto end = std::chrono::steady_clock::now();
          plainSeconds += std::chrono::duration<double>(middle - start).count();
          instrumentSeconds += std::chrono::duration<double>(end - middle).count();
          return true;
        });
  });
  ASSERT_EQ(error, "");
  // Methods left alone are logged as warnings; every one is shown.
  long warnings = 0;
  std::istringstream logLines(log);
  for (std::string line; std::getline(logLines, line);) {
    if (line.find("warning") != std::string::npos || line.find("Warning") != std::string::npos) {
      warnings++;
      std::printf("%s\n", line.c_str());
    }
  }
  std::printf("methods left alone: %ld\n", warnings);
  std::printf("jdk.compiler: classes %ld, instrumented %ld, failed %ld\n", classes, changed, failed);
  std::printf("per class: parse + write %.1f us, parse + probe instrumentation + write %.1f us (ratio %.2f)\n",
              plainSeconds * 1e6 / classes, instrumentSeconds * 1e6 / classes, instrumentSeconds / plainSeconds);
  EXPECT_GT(changed, classes / 2);
  EXPECT_EQ(failed, 0);
}

class ProbeLoadShard : public testing::TestWithParam<int> {};

TEST_P(ProbeLoadShard, LinksWithoutVerifyError) {
  int shard = GetParam();
  expectLinksLikeTheOriginal(java(false), java(true), KPX_LOADER_DIR, classList(), shard, KPX_SHARDS, work(),
                             "shard_" + std::to_string(shard));
}

INSTANTIATE_TEST_SUITE_P(Shards, ProbeLoadShard, testing::Range(0, KPX_SHARDS));

TEST(ProbeVerifier, JavacOutputIsIdentical) {
  expectJavacOutputIsIdentical(java(false), java(true), work(), "javac_probed", 2);
}

}  // namespace
