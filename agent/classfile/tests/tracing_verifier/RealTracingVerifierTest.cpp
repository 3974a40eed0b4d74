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

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../verifier/VerifierSupport.h"
#include "agent/db/tests/DBTestSupport.h"
#include "agent/foundation/tests/LogCapture.h"
#include "classfile/ClassFile.h"
#include "classfile/CodeAttribute.h"
#include "classfile/NativeWrapping.h"
#include "classfile/TracingInstrumentation.h"

namespace fs = std::filesystem;

namespace {

fs::path work() { return fs::path(KPX_VERIFIER_WORK); }
fs::path patchDir(const std::string& module) { return kpxtest::patchedModuleDir(work(), module); }
fs::path classList(const std::string& module) { return kpxtest::moduleClassList(work(), module); }

std::string java(bool patched) {
  return kpxtest::patchedModulesJava(work(), patched, " --add-exports java.base/com.tessaro.runtime=jdk.compiler");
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
  for (const char* module : kpxtest::kPatchedModules) {
    Counts counts;
    std::string log = kpxtest::logAppendedBy([&] {
      std::string error = kpxtest::writeModuleClasses(
          std::string(KPX_JMODS) + "/" + module + ".jmod", patchDir(module), classList(module),
          [&](const std::string& path, const std::vector<unsigned char>& bytes, std::vector<unsigned char>& out) {
            wrapCopy(bytes, counts);
            if (instrumentClass(bytes, out, counts)) return true;
            ADD_FAILURE() << module << ": not instrumented: " << path;
            return false;
          });
      ASSERT_EQ(error, "") << module;
    });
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

class TracingLoadShard : public testing::TestWithParam<kpxtest::ModuleShard> {};

TEST_P(TracingLoadShard, LinksLikeTheOriginal) {
  kpxtest::expectShardLinksLikeTheOriginal(GetParam(), java(false), java(true), work());
}

INSTANTIATE_TEST_SUITE_P(Shards, TracingLoadShard, kpxtest::moduleShards(KPX_JAVA_BASE_SHARDS, KPX_JDK_COMPILER_SHARDS),
                         kpxtest::moduleShardName);

TEST(RealTracingVerifierJavac, JavacOutputIsIdentical) {
  kpxtest::expectJavacOutputIsIdentical(java(false), java(true), work(), "javac_edited", 7);
}

}  // namespace
