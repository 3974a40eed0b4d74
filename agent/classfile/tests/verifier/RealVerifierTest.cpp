// The kit under the JVM's own verifier: every class of java.base and
// jdk.compiler is edited by the test transform and written to a directory;
// a JVM with -Xverify:all and --patch-module links each class, and every
// failure must be one the original classes show in the same run (never a
// VerifyError or ClassFormatError). The edited javac must compile a sample
// to the same bytes as the original. Test names: Transform (the fixture),
// Shards/LoadShard.LinksLikeTheOriginal/<module>_<k>, JavacOutputIsIdentical.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../TestTransform.h"
#include "VerifierSupport.h"

namespace fs = std::filesystem;

namespace {

fs::path work() { return fs::path(KPX_VERIFIER_WORK); }
fs::path patchDir(const std::string& module) { return kpxtest::patchedModuleDir(work(), module); }
fs::path classList(const std::string& module) { return kpxtest::moduleClassList(work(), module); }

std::string java(bool patched) { return kpxtest::patchedModulesJava(work(), patched, ""); }

TEST(RealVerifier, Transform) {
  fs::remove_all(work() / "patched");
  fs::create_directories(work() / "tmp");
  for (const char* module : kpxtest::kPatchedModules) {
    kpxtest::TransformCounts counts;
    std::string error = kpxtest::writeModuleClasses(
        std::string(KPX_JMODS) + "/" + module + ".jmod", patchDir(module), classList(module),
        [&](const std::string& path, const std::vector<unsigned char>& bytes, std::vector<unsigned char>& out) {
          if (kpxtest::transformClassBytes(bytes, out, counts)) return true;
          ADD_FAILURE() << module << ": the kit refused " << path;
          return false;
        });
    ASSERT_EQ(error, "") << module;
    std::printf("%s: classes %ld, methods changed %ld, refused %ld, lone returns kept %ld, classes failed %ld\n",
                module, counts.classes, counts.methodsChanged, counts.methodsRefused, counts.methodsSkipped,
                counts.classesFailed);
    EXPECT_GT(counts.methodsChanged, 1000);
    EXPECT_EQ(counts.classesFailed, 0);
  }
}

class LoadShard : public testing::TestWithParam<kpxtest::ModuleShard> {};

TEST_P(LoadShard, LinksLikeTheOriginal) {
  kpxtest::expectShardLinksLikeTheOriginal(GetParam(), java(false), java(true), work());
}

INSTANTIATE_TEST_SUITE_P(Shards, LoadShard, kpxtest::moduleShards(KPX_JAVA_BASE_SHARDS, KPX_JDK_COMPILER_SHARDS),
                         kpxtest::moduleShardName);

TEST(RealVerifier, JavacOutputIsIdentical) {
  kpxtest::expectJavacOutputIsIdentical(java(false), java(true), work(), "javac_edited", 7);
}

}  // namespace
