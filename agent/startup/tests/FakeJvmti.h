// A JVM made of tables for the start-up code's unit tests: a JavaVM whose
// GetEnv hands out fake JVMTI environments, and environments whose
// functions answer from fields of the fake and record what was asked of
// them. Everything not set answers JVMTI_ERROR_NONE.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <cstring>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

namespace kpxtest {

class FakeJvm;

struct FakeEnv {
  _jvmtiEnv env;  // first: the JVM hands this address around
  FakeJvm* jvm;
  int number;  // 0 the main environment, then in creation order
  jvmtiCapabilities added;
  std::vector<jint> callbackSizes;
  jvmtiEventCallbacks callbacks;
  std::vector<std::pair<jvmtiEventMode, jvmtiEvent> > notifications;
  bool disposed = false;
};

class FakeJvm {
 public:
  struct VmHandle {
    JavaVM vm;
    FakeJvm* owner;
  };
  VmHandle handle;
  jint jvmtiVersion = 0x30110000;
  jvmtiError versionError = JVMTI_ERROR_NONE;
  jvmtiPhase phase = JVMTI_PHASE_ONLOAD;
  std::map<std::string, std::string> properties;
  jvmtiCapabilities potential;
  jvmtiJlocationFormat locationFormat = JVMTI_JLOCATION_JVMBCI;
  jvmtiError locationError = JVMTI_ERROR_NONE;
  jvmtiError mainAddCapabilities = JVMTI_ERROR_NONE;
  // SetEventCallbacks fails for sizes above this.
  jint largestCallbackSize = 1 << 20;
  bool errorNamesKnown = true;
  std::vector<std::unique_ptr<FakeEnv> > envs;
  std::vector<int> disposeOrder;
  // Every heap sampling interval set, in order.
  std::vector<jint> samplingIntervals;
  std::vector<std::string> bootClassPath;
  std::map<jthread, void*> threadStorage;
  // Threads that ended: their storage can no longer be set.
  std::set<jthread> endedThreads;
  std::string threadName = "worker";
  bool threadDaemon = true;
  // False once the thread has left its group, as an ending thread has.
  bool threadInGroup = true;

  FakeJvm() {
    std::memset(&potential, 0xff, sizeof(potential));
    properties = {{"java.vm.vendor", "Example Corporation"},
                  {"java.vm.version", "13.0.1+9"},
                  {"java.vm.specification.version", "13"},
                  {"java.vm.info", "mixed mode"}};
    std::memset(&myInvoke, 0, sizeof(myInvoke));
    myInvoke.GetEnv = &FakeJvm::getEnv;
    handle.vm.functions = &myInvoke;
    handle.owner = this;
    std::memset(&myTable, 0, sizeof(myTable));
    myTable.GetVersionNumber = [](jvmtiEnv* e, jint* v) {
      *v = of(e)->jvm->jvmtiVersion;
      return of(e)->jvm->versionError;
    };
    myTable.GetPhase = [](jvmtiEnv* e, jvmtiPhase* p) {
      *p = of(e)->jvm->phase;
      return JVMTI_ERROR_NONE;
    };
    myTable.GetSystemProperty = [](jvmtiEnv* e, const char* name, char** value) {
      auto& props = of(e)->jvm->properties;
      auto found = props.find(name);
      if (found == props.end()) return JVMTI_ERROR_NOT_AVAILABLE;
      *value = strdup(found->second.c_str());
      return JVMTI_ERROR_NONE;
    };
    myTable.GetSystemProperties = [](jvmtiEnv* e, jint* count, char*** names) {
      auto& props = of(e)->jvm->properties;
      *count = static_cast<jint>(props.size());
      *names = static_cast<char**>(malloc(sizeof(char*) * props.size()));
      int i = 0;
      // Reverse order, so that sorting shows.
      for (auto it = props.rbegin(); it != props.rend(); ++it) (*names)[i++] = strdup(it->first.c_str());
      return JVMTI_ERROR_NONE;
    };
    myTable.Deallocate = [](jvmtiEnv*, unsigned char* memory) {
      free(memory);
      return JVMTI_ERROR_NONE;
    };
    myTable.Allocate = [](jvmtiEnv*, jlong size, unsigned char** memory) {
      *memory = static_cast<unsigned char*>(malloc(size));
      return JVMTI_ERROR_NONE;
    };
    myTable.GetErrorName = [](jvmtiEnv* e, jvmtiError error, char** name) {
      *name = nullptr;
      if (!of(e)->jvm->errorNamesKnown) return JVMTI_ERROR_ILLEGAL_ARGUMENT;
      const char* text = error == JVMTI_ERROR_WRONG_PHASE     ? "JVMTI_ERROR_WRONG_PHASE"
                         : error == JVMTI_ERROR_NONE          ? "JVMTI_ERROR_NONE"
                         : error == JVMTI_ERROR_NOT_AVAILABLE ? "JVMTI_ERROR_NOT_AVAILABLE"
                                                              : "JVMTI_ERROR_INTERNAL";
      *name = strdup(text);
      return JVMTI_ERROR_NONE;
    };
    myTable.GetPotentialCapabilities = [](jvmtiEnv* e, jvmtiCapabilities* c) {
      *c = of(e)->jvm->potential;
      return JVMTI_ERROR_NONE;
    };
    myTable.AddCapabilities = [](jvmtiEnv* e, const jvmtiCapabilities* c) {
      of(e)->added = *c;
      return of(e)->number == 0 ? of(e)->jvm->mainAddCapabilities : JVMTI_ERROR_NONE;
    };
    myTable.GetJLocationFormat = [](jvmtiEnv* e, jvmtiJlocationFormat* f) {
      *f = of(e)->jvm->locationFormat;
      return of(e)->jvm->locationError;
    };
    myTable.SetEventCallbacks = [](jvmtiEnv* e, const jvmtiEventCallbacks* c, jint size) {
      of(e)->callbackSizes.push_back(size);
      if (size > of(e)->jvm->largestCallbackSize) return JVMTI_ERROR_ILLEGAL_ARGUMENT;
      std::memset(&of(e)->callbacks, 0, sizeof(jvmtiEventCallbacks));
      std::memcpy(&of(e)->callbacks, c, size);
      return JVMTI_ERROR_NONE;
    };
    myTable.SetEventNotificationMode = &FakeJvm::setEventNotificationMode;
    myTable.SetNativeMethodPrefix = [](jvmtiEnv*, const char*) { return JVMTI_ERROR_NONE; };
    myTable.SetHeapSamplingInterval = [](jvmtiEnv* e, jint interval) {
      of(e)->jvm->samplingIntervals.push_back(interval);
      return JVMTI_ERROR_NONE;
    };
    myTable.AddToBootstrapClassLoaderSearch = [](jvmtiEnv* e, const char* path) {
      of(e)->jvm->bootClassPath.push_back(path);
      return JVMTI_ERROR_NONE;
    };
    myTable.AddToSystemClassLoaderSearch = [](jvmtiEnv*, const char*) { return JVMTI_ERROR_NONE; };
    myTable.GetThreadLocalStorage = [](jvmtiEnv* e, jthread thread, void** data) {
      auto& storage = of(e)->jvm->threadStorage;
      auto found = storage.find(thread);
      *data = found == storage.end() ? nullptr : found->second;
      return JVMTI_ERROR_NONE;
    };
    myTable.SetThreadLocalStorage = [](jvmtiEnv* e, jthread thread, const void* data) {
      if (of(e)->jvm->endedThreads.count(thread) != 0) return JVMTI_ERROR_THREAD_NOT_ALIVE;
      of(e)->jvm->threadStorage[thread] = const_cast<void*>(data);
      return JVMTI_ERROR_NONE;
    };
    myTable.GetThreadInfo = [](jvmtiEnv* e, jthread, jvmtiThreadInfo* info) {
      std::memset(info, 0, sizeof(*info));
      info->name = strdup(of(e)->jvm->threadName.c_str());
      info->is_daemon = of(e)->jvm->threadDaemon ? JNI_TRUE : JNI_FALSE;
      info->thread_group = of(e)->jvm->threadInGroup ? reinterpret_cast<jthreadGroup>(0x2000) : nullptr;
      return JVMTI_ERROR_NONE;
    };
    // Ending threads have left their Java frames.
    myTable.GetFrameCount = [](jvmtiEnv*, jthread, jint* count) {
      *count = 0;
      return JVMTI_ERROR_NONE;
    };
    myTable.GetThreadGroupInfo = [](jvmtiEnv*, jthreadGroup, jvmtiThreadGroupInfo* info) {
      std::memset(info, 0, sizeof(*info));
      info->name = strdup("main");
      return JVMTI_ERROR_NONE;
    };
    myTable.DisposeEnvironment = [](jvmtiEnv* e) {
      of(e)->disposed = true;
      of(e)->jvm->disposeOrder.push_back(of(e)->number);
      return JVMTI_ERROR_NONE;
    };
  }

  FakeJvm(const FakeJvm&) = delete;
  FakeJvm& operator=(const FakeJvm&) = delete;

  jvmtiEnv* newEnv() {
    auto env = std::make_unique<FakeEnv>();
    env->env.functions = &myTable;
    env->jvm = this;
    env->number = static_cast<int>(envs.size());
    std::memset(&env->added, 0, sizeof(env->added));
    std::memset(&env->callbacks, 0, sizeof(env->callbacks));
    envs.push_back(std::move(env));
    return &envs.back()->env;
  }

  FakeEnv* env(int number) { return envs[number].get(); }
  JavaVM* vm() { return &handle.vm; }

  static FakeEnv* of(jvmtiEnv* e) { return reinterpret_cast<FakeEnv*>(e); }

 private:
  static jvmtiError JNICALL setEventNotificationMode(jvmtiEnv* e, jvmtiEventMode mode, jvmtiEvent event, jthread, ...) {
    of(e)->notifications.emplace_back(mode, event);
    return JVMTI_ERROR_NONE;
  }

  static jint JNICALL getEnv(JavaVM* vm, void** out, jint version) {
    FakeJvm* self = reinterpret_cast<VmHandle*>(vm)->owner;
    if (version == JVMTI_VERSION_1_1 || version == JVMTI_VERSION_1_0) {
      *out = self->newEnv();
      return JNI_OK;
    }
    *out = nullptr;
    return JNI_EVERSION;
  }

  JNIInvokeInterface_ myInvoke;
  jvmtiInterface_1_ myTable;
};

// A JNI environment for handlers that only manage references.
struct FakeJni {
  JNIEnv env;
  JNINativeInterface_ table;
  int globalRefs = 0;
  int localDeletes = 0;

  FakeJni() {
    std::memset(&table, 0, sizeof(table));
    table.NewGlobalRef = [](JNIEnv* e, jobject object) {
      reinterpret_cast<FakeJni*>(e)->globalRefs++;
      return object;
    };
    table.DeleteGlobalRef = [](JNIEnv* e, jobject) { reinterpret_cast<FakeJni*>(e)->globalRefs--; };
    table.DeleteLocalRef = [](JNIEnv* e, jobject) { reinterpret_cast<FakeJni*>(e)->localDeletes++; };
    table.PushLocalFrame = [](JNIEnv*, jint) -> jint { return JNI_OK; };
    table.PopLocalFrame = [](JNIEnv*, jobject result) { return result; };
    env.functions = &table;
  }
  FakeJni(const FakeJni&) = delete;
  FakeJni& operator=(const FakeJni&) = delete;
};

}  // namespace kpxtest
