// HotSpot's exported structure table read from the installed libjvm.so in a
// JVM created by this process: the JVM library's cache is found by address
// among the process's mappings, as the sampler finds it.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <jni.h>

#include <cstring>
#include <thread>

#include "foundation/NativeCodeCache.h"
#include "foundation/Symbols.h"
#include "foundation/VMStructs.h"

namespace {

typedef jint (*CreateJavaVM)(JavaVM**, void**, void*);

TEST(VMStructsJvmTest, OffsetsFromTheInstalledJvm) {
  void* libjvm = dlopen(KPX_LIBJVM, RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(libjvm, nullptr) << dlerror();
  CreateJavaVM create = reinterpret_cast<CreateJavaVM>(dlsym(libjvm, "JNI_CreateJavaVM"));
  ASSERT_NE(create, nullptr);
  const void* asyncGetCallTrace = dlsym(libjvm, "AsyncGetCallTrace");
  ASSERT_NE(asyncGetCallTrace, nullptr);

  // The JVM is made off the primordial thread, as the java launcher does.
  std::thread([&] {
    JavaVMOption options[] = {{const_cast<char*>("-Xmx64m"), nullptr}, {const_cast<char*>("-Xss1m"), nullptr}};
    JavaVMInitArgs args;
    args.version = JNI_VERSION_1_8;
    args.nOptions = 2;
    args.options = options;
    args.ignoreUnrecognized = JNI_FALSE;
    JavaVM* vm = nullptr;
    JNIEnv* env = nullptr;
    ASSERT_EQ(create(&vm, reinterpret_cast<void**>(&env), &args), JNI_OK);

    const int max = 2048;
    NativeCodeCache* caches[max];
    int n = Symbols::parseMaps(caches, max);
    NativeCodeCache* jvmLibrary = nullptr;
    for (int i = 0; i < n && jvmLibrary == nullptr; i++) {
      if (caches[i]->minAddress <= asyncGetCallTrace && asyncGetCallTrace < caches[i]->maxAddress) {
        jvmLibrary = caches[i];
      }
    }
    ASSERT_NE(jvmLibrary, nullptr);
    EXPECT_NE(strstr(jvmLibrary->name, "libjvm.so"), nullptr) << jvmLibrary->name;
    EXPECT_NE(jvmLibrary->findSymbol("gHotSpotVMStructs"), nullptr);

    VMStructs::init(env, jvmLibrary);
    EXPECT_GE(VMStructs::_klass_name_offset, 0);
    EXPECT_TRUE(VMStructs::_symbol_length_offset >= 0 || VMStructs::_symbol_length_and_refcount_offset >= 0);
    EXPECT_GE(VMStructs::_symbol_body_offset, 0);
    EXPECT_GE(VMStructs::_class_klass_offset, 0);
    EXPECT_GE(VMStructs::_thread_osthread_offset, 0);
    EXPECT_GE(VMStructs::_osthread_id_offset, 0);
    EXPECT_FALSE(VMStructs::_has_perm_gen);
    EXPECT_NE(VMStructs::_eetop, nullptr);
    EXPECT_FALSE(env->ExceptionCheck());

    // Read this very thread's native id the way the sampler will.
    jclass threadClass = env->FindClass("java/lang/Thread");
    jmethodID current = env->GetStaticMethodID(threadClass, "currentThread", "()Ljava/lang/Thread;");
    jobject thread = env->CallStaticObjectMethod(threadClass, current);
    ASSERT_NE(thread, nullptr);
    const char* javaThread = reinterpret_cast<const char*>(env->GetLongField(thread, VMStructs::_eetop));
    ASSERT_NE(javaThread, nullptr);
    const char* osThread = *reinterpret_cast<const char* const*>(javaThread + VMStructs::_thread_osthread_offset);
    ASSERT_NE(osThread, nullptr);
    EXPECT_EQ(*reinterpret_cast<const int*>(osThread + VMStructs::_osthread_id_offset), gettid());

    // A second run after a complete first one changes nothing.
    int klassName = VMStructs::_klass_name_offset;
    jfieldID eetop = VMStructs::_eetop;
    VMStructs::init(env, jvmLibrary);
    EXPECT_EQ(VMStructs::_klass_name_offset, klassName);
    EXPECT_EQ(VMStructs::_eetop, eetop);

    for (int i = 0; i < n; i++) delete caches[i];
    // The JVM stays: destroying it is not needed to end the test process.
  }).join();
}

}  // namespace
