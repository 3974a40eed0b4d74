// HotSpot's exported structure table read from the installed libjvm.so in a
// JVM created by this process: the JVM library's cache is found by address
// among the process's mappings, as the sampler finds it; the lock entries
// are read against a thread blocked on a monitor. Built once for the
// build's JDK and once for JDK 25 (KPX_OWNER_IDS), whose monitors name
// their owners by thread id; a JDK that is not installed skips.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <jni.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>

#include "foundation/NativeCodeCache.h"
#include "foundation/SafeMemory.h"
#include "foundation/Symbols.h"
#include "foundation/VMStructs.h"

namespace {

typedef jint (*CreateJavaVM)(JavaVM**, void**, void*);

#define SKIP_WITHOUT_JVM() \
  if (access(KPX_LIBJVM, R_OK) != 0) GTEST_SKIP() << "no JVM at " KPX_LIBJVM

TEST(VMStructsJvmTest, OffsetsFromTheInstalledJvm) {
  SKIP_WITHOUT_JVM();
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

// The JVM of this process, made by the first caller off the primordial
// thread; null when it cannot be made.
JavaVM* theJvm() {
  void* libjvm = dlopen(KPX_LIBJVM, RTLD_NOW | RTLD_GLOBAL);
  if (libjvm == nullptr) return nullptr;
  typedef jint (*CreatedJavaVMs)(JavaVM**, jsize, jsize*);
  auto created = reinterpret_cast<CreatedJavaVMs>(dlsym(libjvm, "JNI_GetCreatedJavaVMs"));
  JavaVM* vm = nullptr;
  jsize count = 0;
  if (created != nullptr && created(&vm, 1, &count) == JNI_OK && count == 1) return vm;
  CreateJavaVM create = reinterpret_cast<CreateJavaVM>(dlsym(libjvm, "JNI_CreateJavaVM"));
  if (create == nullptr) return nullptr;
  std::thread([&] {
    JavaVMOption options[] = {{const_cast<char*>("-Xmx64m"), nullptr}};
    JavaVMInitArgs args;
    args.version = JNI_VERSION_1_8;
    args.nOptions = 1;
    args.options = options;
    args.ignoreUnrecognized = JNI_FALSE;
    JNIEnv* env = nullptr;
    if (create(&vm, reinterpret_cast<void**>(&env), &args) != JNI_OK) vm = nullptr;
    if (vm != nullptr) vm->DetachCurrentThread();
  }).join();
  return vm;
}

uintptr_t vmThreadOf(JNIEnv* env) {
  jclass threadClass = env->FindClass("java/lang/Thread");
  jmethodID current = env->GetStaticMethodID(threadClass, "currentThread", "()Ljava/lang/Thread;");
  jobject thread = env->CallStaticObjectMethod(threadClass, current);
  uintptr_t vmThread = static_cast<uintptr_t>(env->GetLongField(thread, VMStructs::_eetop));
  env->DeleteLocalRef(thread);
  env->DeleteLocalRef(threadClass);
  return vmThread;
}

uintptr_t wordAt(uintptr_t address) {
  uintptr_t word = 0;
  EXPECT_TRUE(SafeMemory::read(reinterpret_cast<const void*>(address), &word, sizeof(word))) << std::hex << address;
  return word;
}

jlong javaIdOf(JNIEnv* env) {
  jclass threadClass = env->FindClass("java/lang/Thread");
  jmethodID current = env->GetStaticMethodID(threadClass, "currentThread", "()Ljava/lang/Thread;");
  jobject thread = env->CallStaticObjectMethod(threadClass, current);
  jlong id = env->GetLongField(thread, env->GetFieldID(threadClass, "tid", "J"));
  env->DeleteLocalRef(thread);
  env->DeleteLocalRef(threadClass);
  return id;
}

// The lock entries mean what the monitor owner lookup takes them for: a
// thread blocked on a lock names the monitor in its VM thread, and the
// monitor names its owner's VM thread (or, on JDK 25, the owner's Java
// thread id, none of the ids of nobody, an anonymous owner or a deflation)
// and, through a handle, its object; a VM thread's stack holds the
// thread's locals, and its lock stack is empty while it holds nothing.
TEST(VMStructsJvmTest, LockEntriesNameTheMonitorABlockedThreadWaitsForAndItsOwner) {
  SKIP_WITHOUT_JVM();
  JavaVM* vm = theJvm();
  ASSERT_NE(vm, nullptr);
  std::thread([&] {
    JNIEnv* owner = nullptr;
    ASSERT_EQ(vm->AttachCurrentThread(reinterpret_cast<void**>(&owner), nullptr), JNI_OK);
    ASSERT_TRUE(VMStructs::initFromLoadedJvm(owner, vm));
    ASSERT_TRUE(VMStructs::locksKnown());
    EXPECT_TRUE(VMStructs::initFromLoadedJvm(owner, vm)) << "a second call answers the same";
    uintptr_t ownerThread = vmThreadOf(owner);
    ASSERT_NE(ownerThread, 0u);
    ASSERT_EQ(VMStructs::_monitor_owner_is_id, KPX_OWNER_IDS != 0);
    jlong ownerId = javaIdOf(owner);
    if (VMStructs::_monitor_owner_is_id) {
      std::set<long> special = {VMStructs::_monitor_no_owner, VMStructs::_monitor_anonymous_owner,
                                VMStructs::_monitor_deflater_marker};
      EXPECT_EQ(special.size(), 3u);
      EXPECT_EQ(special.count(ownerId), 0u) << ownerId;
      // The lock stack: its top is an offset from the VM thread's start,
      // at its first slot while the thread holds nothing on it.
      ASSERT_GE(VMStructs::_thread_lock_stack_offset, 0);
      ASSERT_GE(VMStructs::_lock_stack_top_offset, 0);
      EXPECT_GT(VMStructs::_lock_stack_capacity, 0);
      uint32_t top = static_cast<uint32_t>(
          wordAt(ownerThread + VMStructs::_thread_lock_stack_offset + VMStructs::_lock_stack_top_offset));
      EXPECT_EQ(top, static_cast<uint32_t>(VMStructs::_thread_lock_stack_offset + VMStructs::_lock_stack_base_offset));
    }

    int local = 0;
    uintptr_t stackBase = wordAt(ownerThread + VMStructs::_thread_stack_base_offset);
    uintptr_t stackSize = wordAt(ownerThread + VMStructs::_thread_stack_size_offset);
    uintptr_t here = reinterpret_cast<uintptr_t>(&local);
    EXPECT_TRUE(stackBase - stackSize <= here && here < stackBase)
        << std::hex << here << " outside " << stackBase - stackSize << ".." << stackBase;
    EXPECT_EQ(wordAt(ownerThread + VMStructs::_thread_pending_monitor_offset), 0u) << "not blocked";

    jclass objectClass = owner->FindClass("java/lang/Object");
    jobject lock = owner->AllocObject(objectClass);
    jobject shared = owner->NewGlobalRef(lock);
    ASSERT_EQ(owner->MonitorEnter(lock), JNI_OK);
    std::atomic<uintptr_t> blockedThread(0);
    std::thread blocked([&] {
      JNIEnv* env = nullptr;
      ASSERT_EQ(vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr), JNI_OK);
      blockedThread = vmThreadOf(env);
      EXPECT_EQ(env->MonitorEnter(shared), JNI_OK);
      env->MonitorExit(shared);
      vm->DetachCurrentThread();
    });
    uintptr_t monitor = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (monitor == 0 && std::chrono::steady_clock::now() < deadline) {
      uintptr_t thread = blockedThread.load();
      if (thread != 0) monitor = wordAt(thread + VMStructs::_thread_pending_monitor_offset);
      if (monitor == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_NE(monitor, 0u) << "the second thread never blocked";
    EXPECT_EQ(wordAt(monitor + VMStructs::_monitor_owner_offset),
              VMStructs::_monitor_owner_is_id ? static_cast<uintptr_t>(ownerId) : ownerThread);
    uintptr_t named = wordAt(monitor + VMStructs::_monitor_object_offset);
    uintptr_t object = *reinterpret_cast<const uintptr_t*>(lock);
    EXPECT_TRUE(named == object || wordAt(named) == object);
    owner->MonitorExit(lock);
    blocked.join();
    owner->DeleteGlobalRef(shared);
    vm->DetachCurrentThread();
  }).join();
}

}  // namespace
