// The tracing and allocation instrumentation under the JVM's own verifier:
// every class of java.base and jdk.compiler is instrumented with both flags
// and written to a directory with the stub runtime class; a JVM with
// -Xverify:all and --patch-module links each class, and every failure must
// be one the original classes show in the same run (never a VerifyError or
// ClassFormatError). The instrumented javac must compile a sample to the
// same bytes as the original. Test names: Transform (the fixture),
// Shards/TracingLoadShard.LinksLikeTheOriginal/<module>_<k>,
// JavacOutputIsIdentical.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../JmodReader.h"
#include "agent/db/tests/DBTestSupport.h"
#include "agent/foundation/tests/LogCapture.h"
#include "classfile/ClassFile.h"
#include "classfile/CodeAttribute.h"
#include "classfile/NativeWrapping.h"
#include "classfile/TracingInstrumentation.h"

namespace fs = std::filesystem;

namespace {

const char* const kModules[] = {"java.base", "jdk.compiler"};

fs::path work() { return fs::path(KPX_VERIFIER_WORK); }
fs::path patchDir(const std::string& module) { return work() / "patched" / module; }
fs::path classList(const std::string& module) { return work() / (module + ".classes"); }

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
  std::string command = "timeout -k 5 50 " + std::string(KPX_JAVA) + " -Xverify:all -XX:ErrorFile=" +
                        (work() / "hs_err_%p.log").string() + " -Djava.io.tmpdir=" + (work() / "tmp").string();
  if (patched) {
    for (const char* module : kModules) command += " --patch-module " + std::string(module) + "=" + patchDir(module).string();
    command += " --add-exports java.base/com.tessaro.runtime=jdk.compiler";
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

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

struct Counts {
  long classes = 0;
  long changed = 0;
  long methods = 0;
  long tooLongClasses = 0;
  long poolTooBig = 0;
  long wrappedClasses = 0;
  long wrapFailures = 0;
};

// Wraps the natives of a separate copy of the class and instruments it, to
// show that every native descriptor of the JDK is understood (the copy is
// not loaded: without the agent's prefix the JVM could not bind them).
void wrapCopy(const std::vector<unsigned char>& in, Counts& counts) {
  XVector<unsigned char, 10> bytes(in.data(), static_cast<int>(in.size()));
  DataInput input(bytes);
  ClassFile cf(input);
  if (cf.isBroken()) return;
  try {
    if (wrapNativeMethods(&cf)) counts.wrappedClasses++;
    bool tooLong = false;
    instrumentForTracingAndAllocation(&cf, &tooLong, TracingAllocationRequest{.allocation = true, .tracing = true});
    XVector<unsigned char, 10> written(static_cast<int>(in.size()) + 4096);
    DataOutput output(written);
    cf.writeClass(output);
  } catch (const KPXRuntimeException&) {
    counts.wrapFailures++;
  }
}

// Instruments one class as the class-file load hook would; the bytes to
// load (the original when the pool would overflow).
bool instrumentClass(const std::vector<unsigned char>& in, std::vector<unsigned char>& out, Counts& counts) {
  counts.classes++;
  XVector<unsigned char, 10> bytes(in.data(), static_cast<int>(in.size()));
  DataInput input(bytes);
  ClassFile cf(input);
  if (cf.isBroken()) return false;
  std::vector<int> lengths;
  for (int i = 0; i < cf.getMethods().length; i++) {
    CodeAttribute* code = cf.getMethods()[i]->getCodeAttribute();
    lengths.push_back(code == nullptr ? -1 : code->getCodeLength());
  }
  bool tooLong = false;
  try {
    instrumentForTracingAndAllocation(&cf, &tooLong, TracingAllocationRequest{.allocation = true, .tracing = true});
  } catch (const KPXRuntimeException&) {
    return false;
  }
  if (tooLong) counts.tooLongClasses++;
  if (cf.getConstantPool().length > 0xFFFF) {
    counts.poolTooBig++;
    out = in;
    return true;
  }
  bool changed = false;
  for (int i = 0; i < cf.getMethods().length; i++) {
    CodeAttribute* code = cf.getMethods()[i]->getCodeAttribute();
    if (code != nullptr && code->getCodeLength() != lengths[static_cast<size_t>(i)]) {
      counts.methods++;
      changed = true;
    }
  }
  counts.changed += changed;
  XVector<unsigned char, 10> written(static_cast<int>(in.size()) + 4096);
  DataOutput output(written);
  cf.writeClass(output);
  out.assign(written.items, written.items + written.length);
  return true;
}

class RealTracingVerifier : public kpxtest::DBTest {};

TEST_F(RealTracingVerifier, Transform) {
  fs::remove_all(work() / "patched");
  fs::create_directories(work() / "tmp");
  for (const char* module : kModules) {
    Counts counts;
    std::vector<std::string> names;
    std::string log = kpxtest::logAppendedBy([&] {
      std::string error = kpxtest::forEachJmodClass(
          std::string(KPX_JMODS) + "/" + module + ".jmod",
          [&](const std::string& entry, const std::vector<unsigned char>& bytes) {
            const std::string prefix = "classes/";
            if (entry.rfind(prefix, 0) != 0 || entry == "classes/module-info.class") return;
            std::string path = entry.substr(prefix.size());
            wrapCopy(bytes, counts);
            std::vector<unsigned char> out;
            if (!instrumentClass(bytes, out, counts)) {
              ADD_FAILURE() << module << ": not instrumented: " << path;
              return;
            }
            fs::path target = patchDir(module) / path;
            fs::create_directories(target.parent_path());
            std::ofstream(target, std::ios::binary).write(reinterpret_cast<const char*>(out.data()), out.size());
            std::string name = path.substr(0, path.size() - 6);
            std::replace(name.begin(), name.end(), '/', '.');
            names.push_back(name);
          });
      ASSERT_EQ(error, "") << module;
    });
    std::sort(names.begin(), names.end());
    std::ofstream list(classList(module));
    for (const std::string& name : names) list << name << '\n';
    std::printf("%s: classes %ld, changed %ld, methods instrumented %ld, fallbacks %zu, too long %zu "
                "(classes %ld), pool too big %ld; natives wrapped in %ld classes, failures %ld\n",
                module, counts.classes, counts.changed, counts.methods,
                occurrences(log, "trying a fallback: "), occurrences(log, "cannot instrument method because"),
                counts.tooLongClasses, counts.poolTooBig, counts.wrappedClasses, counts.wrapFailures);
    EXPECT_GT(counts.methods, 1000);
    EXPECT_EQ(counts.wrapFailures, 0);
  }
  fs::path stub = patchDir("java.base") / "com/tessaro/runtime";
  fs::create_directories(stub);
  fs::copy_file(fs::path(KPX_TRACING_CLASSES) / "com/tessaro/runtime/Callback.class", stub / "Callback.class",
                fs::copy_options::overwrite_existing);
}

struct Shard {
  const char* module;
  int index;
  int count;
};

class TracingLoadShard : public testing::TestWithParam<Shard> {};

TEST_P(TracingLoadShard, LinksLikeTheOriginal) {
  const Shard& shard = GetParam();
  std::string args = " -cp " + std::string(KPX_LOADER_DIR) + " Loader " + classList(shard.module).string() + " " +
                     std::to_string(shard.index) + " " + std::to_string(shard.count);
  std::string stem = std::string(shard.module) + "_" + std::to_string(shard.index);
  int originalStatus;
  int editedStatus;
  std::string original =
      run(java(false) + args + " 2>" + (work() / (stem + ".original.err")).string(), &originalStatus);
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

std::vector<Shard> shards() {
  std::vector<Shard> out;
  for (int i = 0; i < KPX_JAVA_BASE_SHARDS; i++) out.push_back({"java.base", i, KPX_JAVA_BASE_SHARDS});
  for (int i = 0; i < KPX_JDK_COMPILER_SHARDS; i++) out.push_back({"jdk.compiler", i, KPX_JDK_COMPILER_SHARDS});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Shards, TracingLoadShard, testing::ValuesIn(shards()),
                         [](const testing::TestParamInfo<Shard>& info) {
                           std::string name = std::string(info.param.module) + "_" + std::to_string(info.param.index);
                           std::replace(name.begin(), name.end(), '.', '_');
                           return name;
                         });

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

TEST(RealTracingVerifierJavac, JavacOutputIsIdentical) {
  std::string sources = std::string(KPX_SAMPLE_SOURCE) + " " + std::string(KPX_LOADER_SOURCE);
  for (bool patched : {false, true}) {
    fs::path out = work() / (patched ? "javac_edited" : "javac_original");
    fs::remove_all(out);
    fs::create_directories(out);
    int status;
    std::string log = run(java(patched) + " -m jdk.compiler/com.sun.tools.javac.Main -d " + out.string() + " " +
                              sources + " 2>&1",
                          &status);
    ASSERT_EQ(status, 0) << log;
  }
  auto original = contents(work() / "javac_original");
  auto edited = contents(work() / "javac_edited");
  ASSERT_GE(original.size(), 7u);
  ASSERT_EQ(original.size(), edited.size());
  for (size_t i = 0; i < original.size(); i++) {
    EXPECT_EQ(original[i].first, edited[i].first);
    EXPECT_TRUE(original[i].second == edited[i].second) << original[i].first << " differs";
  }
}

}  // namespace
