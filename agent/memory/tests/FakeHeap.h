// A JVMTI and JNI environment over a scripted heap, for the memory tests:
// objects with a class and a size, classes that are objects too (loaded or
// only reachable in the heap), per-environment tags for the main and the
// class-statistics environment, Java threads with thread-local storage
// whose suspensions and resumptions are recorded in order, Java strings,
// and classes found by name with their superclasses. Installing it makes it ourJVMTI and ourJVMTI_ClassInstanceStats.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kpxtest {

class FakeHeap {
 public:
  static constexpr int MAIN = 0;
  static constexpr int STATS = 1;

  struct Object {
    int klass;  // object number of its class; -1 for the class of classes
    long size;
    bool isClass = false;
    bool loaded = false;  // a class GetLoadedClasses reports
    std::string signature;
    bool alive = true;
    jlong tags[2] = {0, 0};
    int superclass = -1;  // of a class: object number of its superclass
  };
  struct Thread {
    std::string name;
    void* storage = nullptr;
    bool failStorage = false;  // GetThreadLocalStorage throws, as a failing agent call would
  };

  std::vector<Object> objects;
  std::vector<Thread> threads;
  // "suspend A", "resume A" ... in call order.
  std::vector<std::string> threadCalls;
  // Called with each entry of threadCalls as it is made (for timing).
  std::function<void(const std::string&)> onThreadCall;
  std::vector<std::string> newStrings;
  // Calls of IterateOverHeap, in either environment.
  int heapWalks = 0;
  bool withStatsEnvironment = true;

  FakeHeap();
  ~FakeHeap();
  FakeHeap(const FakeHeap&) = delete;
  FakeHeap& operator=(const FakeHeap&) = delete;

  void install();
  void uninstall();

  // A loaded class (an object of the class of classes); its object number.
  // JNI finds a class by its internal name and tells its superclasses.
  int addClass(const std::string& signature, bool loaded = true, int superclass = -1);
  int addObject(int klass, long size);
  int addThread(const std::string& name, void* storage);

  static jobject ref(int object) { return reinterpret_cast<jobject>(static_cast<intptr_t>(object + 1) << 4); }
  static int objectOf(jobject ref) { return static_cast<int>((reinterpret_cast<intptr_t>(ref) >> 4) - 1); }
  static jthread threadRef(int thread) {
    return reinterpret_cast<jthread>(static_cast<intptr_t>(thread + 1) << 20);
  }
  // A Java string for the natives; lives as long as the fake.
  jstring javaString(const std::string& text);

  JNIEnv* jni() { return &myJni; }
  jvmtiEnv* env(int which) { return &myEnvs[which]; }
  jlong& tag(int object, int which = MAIN) { return objects[object].tags[which]; }

 private:
  _jvmtiEnv myEnvs[2];
  jvmtiInterface_1_ myTable;
  JNIEnv_ myJni;
  JNINativeInterface_ myJniTable;
  std::vector<std::unique_ptr<std::string> > myStrings;
  jvmtiEnv* mySavedMain = nullptr;
  jvmtiEnv* mySavedStats = nullptr;
  bool myInstalled = false;
  int myClassOfClasses;

  static FakeHeap* ourActive;
  static int which(jvmtiEnv* env);
  void fillTables();
  void noteThreadCall(const char* what, jthread thread);
};

}  // namespace kpxtest
