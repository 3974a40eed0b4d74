// A probe on every method of jdk.compiler under the JVM's own verifier:
// onEnter(This, Params) and onExit(ReturnValue as Object, ThrownException,
// MethodTimeMs) are applied to every class; a JVM with -Xverify:all links
// each class, and every failure must be one the original classes show in
// the same run (never a VerifyError). The instrumented javac, with the probe
// on the boot class path, must compile a sample to the same bytes as plain
// javac. Test names: Instrument (the fixture), Shards/ProbeLoadShard.
// LinksWithoutVerifyError/<k>, JavacOutputIsIdentical.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../../JmodReader.h"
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

std::string run(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *status = -1;
    return out;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  int raw = pclose(pipe);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

std::string java(bool patched) {
  std::string command = "timeout -k 5 50 " + std::string(KPX_JAVA) + " -Xverify:all -XX:-UsePerfData -XX:ErrorFile=" +
                        (work() / "hs_err_%p.log").string() + " -Djava.io.tmpdir=" + (work() / "tmp").string();
  if (patched) {
    command += " --patch-module jdk.compiler=" + patchDir().string() + " -Xbootclasspath/a:" +
               std::string(KPX_PROBE_FIXTURES) + "/pv --add-reads jdk.compiler=ALL-UNNAMED";
  }
  return command;
}

std::set<std::string> lines(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.insert(line);
  }
  return out;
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
  std::vector<std::string> names;
  long classes = 0;
  long changed = 0;
  long failed = 0;
  double plainSeconds = 0;
  double instrumentSeconds = 0;
  std::string error;
  std::string log = logAppendedBy([&] {
  error = forEachJmodClass(
      std::string(KPX_JMODS) + "/jdk.compiler.jmod",
      [&](const std::string& entry, const std::vector<unsigned char>& bytes) {
        const std::string prefix = "classes/";
        if (entry.rfind(prefix, 0) != 0 || entry == "classes/module-info.class") return;
        std::string path = entry.substr(prefix.size());
        classes++;
        auto start = std::chrono::steady_clock::now();
        {
          std::unique_ptr<ClassFile> cls = parseClass(bytes);
          writeClass(*cls);
        }
        auto middle = std::chrono::steady_clock::now();
        std::vector<unsigned char> out;
        try {
          bool any = false;
          out = instrument(bytes, probe.descriptor.get(), &any);
          if (any) changed++;
        } catch (const KPXRuntimeException&) {
          failed++;
          ADD_FAILURE() << "the instrumentation failed on " << path;
          return;
        }
        auto end = std::chrono::steady_clock::now();
        plainSeconds += std::chrono::duration<double>(middle - start).count();
        instrumentSeconds += std::chrono::duration<double>(end - middle).count();
        fs::path target = patchDir() / path;
        fs::create_directories(target.parent_path());
        std::ofstream(target, std::ios::binary).write(reinterpret_cast<const char*>(out.data()), out.size());
        std::string name = path.substr(0, path.size() - 6);
        std::replace(name.begin(), name.end(), '/', '.');
        names.push_back(name);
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
  std::sort(names.begin(), names.end());
  std::ofstream list(classList());
  for (const std::string& name : names) list << name << '\n';
  std::printf("jdk.compiler: classes %ld, instrumented %ld, failed %ld\n", classes, changed, failed);
  std::printf("per class: parse + write %.1f us, parse + probe instrumentation + write %.1f us (ratio %.2f)\n",
              plainSeconds * 1e6 / classes, instrumentSeconds * 1e6 / classes, instrumentSeconds / plainSeconds);
  EXPECT_GT(changed, classes / 2);
  EXPECT_EQ(failed, 0);
}

class ProbeLoadShard : public testing::TestWithParam<int> {};

TEST_P(ProbeLoadShard, LinksWithoutVerifyError) {
  int shard = GetParam();
  std::string args = " -cp " + std::string(KPX_LOADER_DIR) + " Loader " + classList().string() + " " +
                     std::to_string(shard) + " " + std::to_string(KPX_SHARDS);
  std::string stem = "shard_" + std::to_string(shard);
  int originalStatus;
  int editedStatus;
  std::string original = run(java(false) + args + " 2>" + (work() / (stem + ".original.err")).string(), &originalStatus);
  std::string edited = run(java(true) + args + " 2>" + (work() / (stem + ".edited.err")).string(), &editedStatus);
  ASSERT_EQ(originalStatus, 0) << original;
  ASSERT_EQ(editedStatus, 0) << edited << "\nsee " << (work() / (stem + ".edited.err")).string();
  std::set<std::string> originalFailures = lines(original);
  std::set<std::string> editedFailures = lines(edited);
  for (const std::string& line : editedFailures) {
    EXPECT_EQ(line.find("VerifyError"), std::string::npos) << line;
    EXPECT_EQ(line.find("ClassFormatError"), std::string::npos) << line;
  }
  EXPECT_EQ(editedFailures, originalFailures);
  std::printf("%s: %s", stem.c_str(), original.substr(original.rfind("linked")).c_str());
}

INSTANTIATE_TEST_SUITE_P(Shards, ProbeLoadShard, testing::Range(0, KPX_SHARDS));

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

TEST(ProbeVerifier, JavacOutputIsIdentical) {
  std::string sources = std::string(KPX_SAMPLE_SOURCE) + " " + std::string(KPX_LOADER_SOURCE);
  for (bool patched : {false, true}) {
    fs::path out = work() / (patched ? "javac_probed" : "javac_original");
    fs::remove_all(out);
    fs::create_directories(out);
    int status;
    std::string log = run(java(patched) + " -m jdk.compiler/com.sun.tools.javac.Main -d " + out.string() + " " +
                              sources + " 2>&1",
                          &status);
    ASSERT_EQ(status, 0) << log;
  }
  auto original = contents(work() / "javac_original");
  auto probed = contents(work() / "javac_probed");
  ASSERT_GE(original.size(), 2u);
  ASSERT_EQ(original.size(), probed.size());
  for (size_t i = 0; i < original.size(); i++) {
    EXPECT_EQ(original[i].first, probed[i].first);
    EXPECT_TRUE(original[i].second == probed[i].second) << original[i].first << " differs";
  }
}

}  // namespace
