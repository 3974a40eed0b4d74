// What the real-verifier tests share: writing the classes of a JDK module,
// changed by a test's own transform, into a directory; the JVM command with
// -Xverify:all; one shard of the Loader run against the original and the
// changed classes; and javac run with both, whose output must be the same.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agent/classfile/tests/RunCommand.h"

namespace kpxtest {

// Changes one class (path relative to the module, e.g. java/lang/Object.class)
// into out; false when the class is not to be written (the transform reports
// the failure itself).
using ClassTransform =
    std::function<bool(const std::string& path, const std::vector<unsigned char>& in, std::vector<unsigned char>& out)>;

// Writes every class of the jmod but module-info, passed through transform,
// under dir, and the sorted names of those written, one a line, to list.
// The jmod's read error, or "".
std::string writeModuleClasses(const std::string& jmod, const std::filesystem::path& dir,
                               const std::filesystem::path& list, const ClassTransform& transform);

// The JVM under -Xverify:all with its error files and temporary files in
// work, followed by options.
std::string verifyingJava(const std::filesystem::path& work, const std::string& options);

// The two modules the whole-JDK checks rewrite: their rewritten classes lie
// in work/patched/<module>, the names of those classes in
// work/<module>.classes.
extern const char* const kPatchedModules[2];
std::filesystem::path patchedModuleDir(const std::filesystem::path& work, const std::string& module);
std::filesystem::path moduleClassList(const std::filesystem::path& work, const std::string& module);
// verifyingJava with both modules patched in when `patched`, then `extra`.
std::string patchedModulesJava(const std::filesystem::path& work, bool patched, const std::string& extra);

// Links shard index of count of the classes in list with the Loader (found in
// loaderDir), once with originalJava and once with editedJava: both runs must
// succeed, the edited one may show no VerifyError or ClassFormatError, and
// both must fail on the same classes. Their standard errors go to
// work/<stem>.original.err and work/<stem>.edited.err.
void expectLinksLikeTheOriginal(const std::string& originalJava, const std::string& editedJava,
                                const std::string& loaderDir, const std::filesystem::path& list, int index, int count,
                                const std::filesystem::path& work, const std::string& stem);

// Compiles the sample and the Loader with the javac of originalJava into
// work/javac_original and of editedJava into work/<editedName>: both must
// succeed with at least minFiles files, the same files of the same bytes.
void expectJavacOutputIsIdentical(const std::string& originalJava, const std::string& editedJava,
                                  const std::filesystem::path& work, const std::string& editedName, size_t minFiles);

// One shard of the link run of a module.
struct ModuleShard {
  const char* module;
  int index;
  int count;
};

// The shards of java.base and of jdk.compiler, in that order.
testing::internal::ParamGenerator<ModuleShard> moduleShards(int javaBaseShards, int jdkCompilerShards);

// expectLinksLikeTheOriginal for a shard of the classes listed in
// work/<module>.classes, with the stem <module>_<index>.
void expectShardLinksLikeTheOriginal(const ModuleShard& shard, const std::string& originalJava,
                                     const std::string& editedJava, const std::filesystem::path& work);

// The test name of a shard: <module with '_' for '.'>_<index>.
std::string moduleShardName(const testing::TestParamInfo<ModuleShard>& info);

}  // namespace kpxtest
