// Behaviour under the internal options, each read once per process: every
// case runs in a fresh process (a death test that exits 0 when its checks
// hold) with its options set before anything reads them.
#include "AssembledClasses.h"
#include "TracingTestSupport.h"

#include "classfile/NativeWrapping.h"
#include "startup/Options.h"

namespace kpxtest {
namespace {

uint8_t hi(int v) { return static_cast<uint8_t>(v >> 8); }
uint8_t lo(int v) { return static_cast<uint8_t>(v); }

bool contains(const std::vector<std::string>& lines, const std::string& what) {
  for (const std::string& l : lines) {
    if (l.find(what) != std::string::npos) return true;
  }
  return false;
}

// Fails the child with the reason on standard error.
#define CHILD_CHECK(condition, why)                 \
  do {                                              \
    if (!(condition)) {                             \
      std::fprintf(stderr, "failed: %s\n", (why).c_str()); \
      std::fflush(stderr);                          \
      _exit(1);                                     \
    }                                               \
  } while (0)

void inFreshProcess(const std::vector<std::string>& options, const std::function<void()>& checks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        for (const std::string& option : options) ourOptions.internalOptions.push(XStringImpl<char>(option.c_str()));
        std::string log = logAppendedBy([&] {
          try {
            checks();
          } catch (const KPXRuntimeException&) {
            std::fprintf(stderr, "failed with the agent's failure\n");
          }
        });
        std::fprintf(stderr, "%s", log.c_str());
        _exit(log.find("failed with") == std::string::npos && log.find("error at") == std::string::npos ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// (The class model refuses an empty code array, so a lone return is the
// least a method can hold.)
TEST_F(TracingTest, InstrumentAllMethodsRewritesEvenALoneReturn) {
  inFreshProcess({"_instrument_all_methods"}, [&] {
    for (bool tracing : {true, false}) {
      auto cf = parse(assemble("Empty", [](ClassBytes&) {
        return std::vector<AssembledMethod>{{.name = "ret", .descriptor = "()V", .code = {177}}};
      }));
      bool ok = instrument(*cf, true, tracing);
      CHILD_CHECK(ok, std::string("instrumented"));
      // Entry 13, exit 10, the return and the exit by exception 25.
      int ret = cf->getMethods()[0]->getCodeAttribute()->getCodeLength();
      CHILD_CHECK(ret == (tracing ? 49 : 1), "return: " + std::to_string(ret));
    }
  });
}

TEST_F(TracingTest, LinesCanBeTurnedOffOrStartAtASmallerSize) {
  inFreshProcess({"_tracing_disable_lines"}, [&] {
    auto cf = loadFixture("Fx");
    instrument(*cf, false, true);
    CHILD_CHECK(method(*cf, "f")->getCodeAttribute()->getCodeLength() == 30 + 25, std::string("no line call"));
  });
  inFreshProcess({"_tracing_clt=20"}, [&] {
    auto cf = loadFixture("Fx");
    std::string log = logAppendedBy([&] { instrument(*cf, false, true); });
    CHILD_CHECK(log.find("tracing=off: large method: 48 Fx.sw(int)\n") != std::string::npos, log);
    CHILD_CHECK(!contains(listing(*cf, method(*cf, "sw")->getCodeAttribute()), "kpxMethodLine"), std::string("sw"));
    CHILD_CHECK(contains(listing(*cf, method(*cf, "f")->getCodeAttribute()), "kpxMethodLine"), std::string("f"));
  });
}

TEST_F(TracingTest, JspWithLinesTreatsJspClassesLikeOthers) {
  inFreshProcess({"_jsp_with_lines"}, [&] {
    auto page = loadFixture("Page");
    instrument(*page, false, true);
    CHILD_CHECK(contains(listing(*page, method(*page, "calls")->getCodeAttribute()), "kpxMethodLine"), std::string("page"));
    auto servlet = loadFixture("Servlet");
    instrument(*servlet, false, true);
    CHILD_CHECK(contains(listing(*servlet, method(*servlet, "_jspService")->getCodeAttribute()), "kpxMethodLine"),
                std::string("servlet"));
  });
}

TEST_F(TracingTest, ObfuscatedCreationsCanBeLeftAlone) {
  inFreshProcess({"_disable_obfuscated_allocations"}, [&] {
    auto cf = parse(assemble("Obfuscated", [](ClassBytes& c) {
      int object = c.cls("java/lang/Object");
      int init = methodRef(c, "java/lang/Object", "<init>", "()V");
      return std::vector<AssembledMethod>{
          {.name = "swapped", .descriptor = "()V", .maxStack = 2, .maxLocals = 0,
           .code = {4, 187, hi(object), lo(object), 95, 154, 0, 3, 183, hi(init), lo(init), 177},
           .frames = Out().u1(255).u2(8).u2(0).u2(1).u1(8).u2(1).bytes, .frameCount = 1}};
    }));
    std::string log = logAppendedBy([&] { instrument(*cf, true, false); });
    CHILD_CHECK(cf->getMethods()[0]->getCodeAttribute()->getCodeLength() == 12, log);
    CHILD_CHECK(log.find("bci: obfuscated bytecode: Obfuscated.swapped()\n") != std::string::npos, log);
    CHILD_CHECK(log.find("warning: obfuscated bytecode") == std::string::npos, log);
  });
}

TEST_F(TracingTest, SystemTimersAndIntrinsicsFollowTheirOptions) {
  auto natives = [](const std::string& cls, const std::string& name, const std::string& annotation) {
    ClassBytes c;
    c.basic(cls);
    std::vector<Bytes> attributes;
    if (!annotation.empty()) {
      int type = c.utf8(annotation);
      attributes.push_back(attribute(c.utf8("RuntimeVisibleAnnotations"), Out().u2(1).u2(type).u2(0).bytes));
    }
    c.methods.push_back(member(0x109, c.utf8(name), c.utf8("()J"), attributes));
    return parse(c.build());
  };
  inFreshProcess({"_with_nanoTime", "_skip_currentTimeMillis", "_with_intrinsic_candidates"}, [&] {
    auto nano = natives("java/lang/System", "nanoTime", "");
    CHILD_CHECK(wrapNativeMethods(nano.get()), std::string("nanoTime"));
    auto millis = natives("java/lang/System", "currentTimeMillis", "");
    CHILD_CHECK(!wrapNativeMethods(millis.get()), std::string("currentTimeMillis"));
    auto hinted = natives("com/acme/Foo", "hinted", "Ljdk/internal/vm/annotation/IntrinsicCandidate;");
    std::string log = logAppendedBy([&] { CHILD_CHECK(wrapNativeMethods(hinted.get()), std::string("hinted")); });
    CHILD_CHECK(log.find("intrinsicCandidate: hinted\n") != std::string::npos, log);
  });
}

}  // namespace
}  // namespace kpxtest
