#include "VerifierSupport.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include "../JmodReader.h"

namespace fs = std::filesystem;

namespace kpxtest {

namespace {

std::set<std::string> lines(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.insert(line);
  }
  return out;
}

// Every file under root, relative path to bytes.
std::vector<std::pair<std::string, std::string> > contents(const fs::path& root) {
  std::vector<std::pair<std::string, std::string> > out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    out.push_back({fs::relative(entry.path(), root).string(), bytes.str()});
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::string writeModuleClasses(const std::string& jmod, const fs::path& dir, const fs::path& list,
                               const ClassTransform& transform) {
  std::vector<std::string> names;
  std::string error =
      forEachJmodClass(jmod, [&](const std::string& entry, const std::vector<unsigned char>& bytes) {
        const std::string prefix = "classes/";
        if (entry.rfind(prefix, 0) != 0 || entry == "classes/module-info.class") return;
        std::string path = entry.substr(prefix.size());
        std::vector<unsigned char> out;
        if (!transform(path, bytes, out)) return;
        fs::path target = dir / path;
        fs::create_directories(target.parent_path());
        std::ofstream(target, std::ios::binary).write(reinterpret_cast<const char*>(out.data()), out.size());
        std::string name = path.substr(0, path.size() - 6);
        std::replace(name.begin(), name.end(), '/', '.');
        names.push_back(name);
      });
  std::sort(names.begin(), names.end());
  std::ofstream listFile(list);
  for (const std::string& name : names) listFile << name << '\n';
  return error;
}

std::string verifyingJava(const fs::path& work, const std::string& options) {
  return "timeout -k 5 50 " + std::string(KPX_JAVA) + " -Xverify:all -XX:ErrorFile=" +
         (work / "hs_err_%p.log").string() + " -Djava.io.tmpdir=" + (work / "tmp").string() + options;
}

const char* const kPatchedModules[2] = {"java.base", "jdk.compiler"};

fs::path patchedModuleDir(const fs::path& work, const std::string& module) { return work / "patched" / module; }

fs::path moduleClassList(const fs::path& work, const std::string& module) { return work / (module + ".classes"); }

std::string patchedModulesJava(const fs::path& work, bool patched, const std::string& extra) {
  std::string options;
  if (patched) {
    for (const char* module : kPatchedModules) {
      options += " --patch-module " + std::string(module) + "=" + patchedModuleDir(work, module).string();
    }
    options += extra;
  }
  return verifyingJava(work, options);
}

void expectLinksLikeTheOriginal(const std::string& originalJava, const std::string& editedJava,
                                const std::string& loaderDir, const fs::path& list, int index, int count,
                                const fs::path& work, const std::string& stem) {
  std::string args = " -cp " + loaderDir + " Loader " + list.string() + " " + std::to_string(index) + " " +
                     std::to_string(count);
  int originalStatus;
  int editedStatus;
  std::string original =
      runCommand(originalJava + args + " 2>" + (work / (stem + ".original.err")).string(), &originalStatus);
  std::string edited = runCommand(editedJava + args + " 2>" + (work / (stem + ".edited.err")).string(), &editedStatus);
  ASSERT_EQ(originalStatus, 0) << original;
  ASSERT_EQ(editedStatus, 0) << edited << "\nsee " << (work / (stem + ".edited.err")).string();
  std::set<std::string> originalFailures = lines(original);
  std::set<std::string> editedFailures = lines(edited);
  for (const std::string& line : editedFailures) {
    EXPECT_EQ(line.find("VerifyError"), std::string::npos) << line;
    EXPECT_EQ(line.find("ClassFormatError"), std::string::npos) << line;
  }
  EXPECT_EQ(editedFailures, originalFailures);
  std::printf("%s: %s", stem.c_str(), original.substr(original.rfind("linked")).c_str());
}

void expectJavacOutputIsIdentical(const std::string& originalJava, const std::string& editedJava, const fs::path& work,
                                  const std::string& editedName, size_t minFiles) {
  const std::string sources = std::string(KPX_SAMPLE_SOURCE) + " " + std::string(KPX_LOADER_SOURCE);
  const std::pair<std::string, std::string> runs[] = {{originalJava, "javac_original"}, {editedJava, editedName}};
  for (const auto& [java, name] : runs) {
    fs::path out = work / name;
    fs::remove_all(out);
    fs::create_directories(out);
    int status;
    std::string log =
        runCommand(java + " -m jdk.compiler/com.sun.tools.javac.Main -d " + out.string() + " " + sources + " 2>&1",
                   &status);
    ASSERT_EQ(status, 0) << log;
  }
  auto original = contents(work / "javac_original");
  auto edited = contents(work / editedName);
  ASSERT_GE(original.size(), minFiles);
  ASSERT_EQ(original.size(), edited.size());
  for (size_t i = 0; i < original.size(); i++) {
    EXPECT_EQ(original[i].first, edited[i].first);
    EXPECT_TRUE(original[i].second == edited[i].second) << original[i].first << " differs";
  }
}

testing::internal::ParamGenerator<ModuleShard> moduleShards(int javaBaseShards, int jdkCompilerShards) {
  std::vector<ModuleShard> out;
  for (int i = 0; i < javaBaseShards; i++) out.push_back({"java.base", i, javaBaseShards});
  for (int i = 0; i < jdkCompilerShards; i++) out.push_back({"jdk.compiler", i, jdkCompilerShards});
  return testing::ValuesIn(out);
}

void expectShardLinksLikeTheOriginal(const ModuleShard& shard, const std::string& originalJava,
                                     const std::string& editedJava, const fs::path& work) {
  expectLinksLikeTheOriginal(originalJava, editedJava, KPX_LOADER_DIR, work / (std::string(shard.module) + ".classes"),
                             shard.index, shard.count, work,
                             std::string(shard.module) + "_" + std::to_string(shard.index));
}

std::string moduleShardName(const testing::TestParamInfo<ModuleShard>& info) {
  std::string name = std::string(info.param.module) + "_" + std::to_string(info.param.index);
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

}  // namespace kpxtest
