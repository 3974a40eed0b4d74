// Native-method wrapping: the rules that leave natives alone, the body of
// a wrapper, the prefixed native beside it, and bad descriptors.
#include "TracingTestSupport.h"

#include "classfile/NativeWrapping.h"

namespace kpxtest {
namespace {

struct Native {
  std::string name;
  std::string descriptor = "()V";
  int flags = 0x101;  // public native
  std::string annotation = "";
};

// A class of natives only: its pool has no "Code".
Bytes nativesClass(const std::string& name, const std::vector<Native>& natives) {
  ClassBytes c;
  c.basic(name);
  for (const Native& n : natives) {
    std::vector<Bytes> attributes;
    if (!n.annotation.empty()) {
      int type = c.utf8(n.annotation);
      attributes.push_back(attribute(c.utf8("RuntimeVisibleAnnotations"), Out().u2(1).u2(type).u2(0).bytes));
    }
    c.methods.push_back(member(n.flags, c.utf8(n.name), c.utf8(n.descriptor), attributes));
  }
  return c.build();
}

bool isWrapped(ClassFile& cf, const std::string& name) {
  MethodInfo* m = method(cf, name);
  if (m == nullptr || m->isNative() || m->getCodeAttribute() == nullptr) return false;
  MethodInfo* prefixed = nullptr;
  for (int i = 0; i < cf.getMethods().length; i++) {
    if (text(cf.getMethods()[i]->getName()) == "$$KPX$$" + name) prefixed = cf.getMethods()[i];
  }
  return prefixed != nullptr && prefixed->isNative() && prefixed->getCodeAttribute() == nullptr;
}

TEST_F(TracingTest, WrappingRulesByClassAndMethod) {
  const std::string intrinsic = "Ljdk/internal/HotSpotIntrinsicCandidate;";
  const std::string intrinsic16 = "Ljdk/internal/vm/annotation/IntrinsicCandidate;";
  struct Case {
    std::string className;
    Native native;
    bool wrapped;
  } cases[] = {
      {"java/lang/System", {"arraycopy", "(Ljava/lang/Object;ILjava/lang/Object;II)V", 0x109, intrinsic}, true},
      {"java/lang/System", {"currentTimeMillis", "()J", 0x109, intrinsic16}, true},
      {"java/lang/System", {"nanoTime", "()J", 0x109}, false},
      {"java/lang/System", {"identityHashCode", "(Ljava/lang/Object;)I", 0x109}, false},
      {"java/lang/Object", {"wait", "(J)V", 0x111}, true},
      {"java/lang/Object", {"hashCode", "()I"}, false},
      {"java/lang/Object", {"notify"}, false},
      {"java/lang/Thread", {"currentThread", "()Ljava/lang/Thread;", 0x109}, false},
      {"java/lang/Thread", {"isInterrupted", "()Z"}, false},
      {"java/lang/Thread", {"interruptedImpl", "()Z"}, false},
      {"java/lang/Thread", {"start0"}, true},
      {"java/lang/Foo", {"registerNatives", "()V", 0x10A}, false},
      {"jx/Foo", {"registerNatives", "()V", 0x10A}, true},
      {"com/acme/Foo", {"registerNatives", "()V", 0x10A}, true},
      {"com/acme/Foo", {"hinted", "()V", 0x101, intrinsic}, false},
      {"jdk/internal/reflect/Reflection", {"getCallerClass", "()Ljava/lang/Class;", 0x109, intrinsic16}, false},
      {"java/lang/ClassValue", {"anything"}, false},
      {"java/lang/invoke/MethodHandle", {"anything"}, false},
      {"sun/misc/Unsafe", {"anything"}, false},
      {"java/lang/Float", {"floatToRawIntBits", "(F)I", 0x109}, false},
      {"java/lang/String", {"intern", "()Ljava/lang/String;"}, true},
      // The JDK looks up natives through these: a wrapper's binding would
      // need itself.
      {"jdk/internal/loader/NativeLibrary", {"findEntry0", "(JLjava/lang/String;)J", 0x10A}, false},
      {"jdk/internal/loader/NativeLibraries",
       {"findBuiltinLib", "(Ljava/lang/String;)Ljava/lang/String;", 0x10A},
       false},
      {"jdk/internal/loader/BootLoader", {"getSystemPackageNames", "()[Ljava/lang/String;", 0x10A}, true},
      // It records the stack a fixed number of frames above itself.
      {"jdk/jfr/internal/JVM", {"getStackTraceId", "(IJ)J", 0x109}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.className + "." + c.native.name);
    auto cf = parse(nativesClass(c.className, {c.native}));
    bool result = false;
    std::string log = logAppendedBy([&] { result = wrapNativeMethods(cf.get()); });
    EXPECT_EQ(result, c.wrapped);
    EXPECT_EQ(isWrapped(*cf, c.native.name), c.wrapped);
    if (!c.wrapped && !c.native.annotation.empty()) {
      EXPECT_NE(log.find("-n " + c.native.name + " intrinsicCandidate\n"), std::string::npos) << log;
    }
    if (c.wrapped && !c.native.annotation.empty()) {
      EXPECT_NE(log.find("intrinsicCandidate: " + c.native.name + "\n"), std::string::npos) << log;
    }
    if (c.wrapped) {
      EXPECT_NE(log.find("N " + c.native.name + "\n"), std::string::npos) << log;
    }
  }
}

TEST_F(TracingTest, WrapperLoadsItsArgumentsAndCallsThePrefixedNative) {
  auto cf = loadFixture("Natives");
  std::string log = logAppendedBy([&] { EXPECT_TRUE(wrapNativeMethods(cf.get())); });
  for (const char* name : {"mix", "hidden", "open", "registerNatives"}) EXPECT_TRUE(isWrapped(*cf, name)) << name;
  CodeAttribute* mix = method(*cf, "mix")->getCodeAttribute();
  EXPECT_EQ(joined(listing(*cf, mix)),
            "0 iload_0\n1 lload_1\n2 aload_3\n3 invokestatic Natives.$$KPX$$mix:(IJLjava/lang/String;)D\n6 dreturn\n");
  EXPECT_EQ(mix->maxStack, 4);
  EXPECT_EQ(mix->maxLocals, 4);
  EXPECT_EQ(method(*cf, "mix")->getAccessFlags(), 0x8);
  std::vector<std::string> hidden = listing(*cf, method(*cf, "hidden")->getCodeAttribute());
  EXPECT_EQ(joined(hidden), "0 aload_0\n1 invokespecial Natives.$$KPX$$hidden:()V\n4 return\n");
  // this, [[I, Z, C, F, D (2), S, B: slots 0 to 8.
  std::vector<std::string> open = listing(*cf, method(*cf, "open")->getCodeAttribute());
  EXPECT_EQ(joined(open), "0 aload_0\n1 aload_1\n2 iload_2\n3 iload_3\n4 fload 4\n6 dload 5\n8 iload 7\n10 iload 8\n"
                          "12 invokevirtual Natives.$$KPX$$open:([[IZCFDSB)[I\n15 areturn\n");
  EXPECT_EQ(method(*cf, "open")->getCodeAttribute()->maxLocals, 9);
  // The wrapped methods are registered as natives.
  int index = XMethod::getByName("Natives", "mix", "(int, long, java.lang.String)", "double", "Natives.java", true);
  EXPECT_GT(index, 0);
  // The class still writes and reads back.
  auto again = parse(write(*cf));
  EXPECT_FALSE(again->isBroken());
}

TEST_F(TracingTest, WrappedAndInstrumentedNativesVerify) {
  auto cf = loadFixture("Natives");
  EXPECT_TRUE(wrapNativeMethods(cf.get()));
  EXPECT_TRUE(instrument(*cf, true, true));
  // The wrappers themselves were instrumented like any other method.
  EXPECT_EQ(listing(*cf, method(*cf, "mix")->getCodeAttribute())[2],
            "6 invokestatic com/tessaro/runtime/Callback.kpxMethodEntry:(IJ)J");
  int status = 0;
  std::string output = runVerified("natives", {{"Natives", write(*cf)}}, "Link Natives", &status);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "linked\n");
}

TEST_F(TracingTest, WrappingAClassWithoutCodeCreatesTheCodeName) {
  auto cf = parse(nativesClass("com/acme/AllNative", {{"a", "(I)I"}, {"b", "()V", 0x109}}));
  EXPECT_TRUE(wrapNativeMethods(cf.get()));
  EXPECT_TRUE(isWrapped(*cf, "a"));
  EXPECT_TRUE(isWrapped(*cf, "b"));
  auto again = parse(write(*cf));
  EXPECT_FALSE(again->isBroken());
  EXPECT_NE(method(*again, "a")->getCodeAttribute(), nullptr);
}

TEST_F(TracingTest, ManyArgumentSlotsUseTheWideLoads) {
  std::string descriptor = "(";
  for (int i = 0; i < 129; i++) descriptor += "J";
  descriptor += "I)V";
  auto cf = parse(nativesClass("com/acme/Wide", {{"many", descriptor, 0x109}}));
  EXPECT_TRUE(wrapNativeMethods(cf.get()));
  std::vector<std::string> lines = listing(*cf, method(*cf, "many")->getCodeAttribute());
  // lload_0, lload_2, then lload with a byte index up to 254, then wide.
  EXPECT_EQ(lines[0], "0 lload_0");
  EXPECT_EQ(lines[2], "2 lload 4");
  EXPECT_EQ(lines[128], "254 wide lload 256");
  EXPECT_EQ(lines[129], "258 wide iload 258");
  EXPECT_EQ(method(*cf, "many")->getCodeAttribute()->maxLocals, 259);
}

TEST_F(TracingTest, InvalidDescriptorsFail) {
  for (const char* descriptor : {"(Q)V", "([)V", "(Ljava/lang/String)V", "(I"}) {
    SCOPED_TRACE(descriptor);
    auto cf = parse(nativesClass("com/acme/Bad", {{"bad", descriptor, 0x109}}));
    EXPECT_AGENT_FAILURE(wrapNativeMethods(cf.get()), "Invalid descriptor: ");
  }
}

}  // namespace
}  // namespace kpxtest
