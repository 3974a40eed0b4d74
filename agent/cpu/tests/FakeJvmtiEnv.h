// A JVMTI environment and JNI environment made of tables, for the recording
// core's unit tests (CPU, thread and memory profiling): scripted methods
// with names, classes, source files and line tables; scripted threads with
// stacks, states, names, CPU times and thread-local storage; a scripted
// current-thread stack. It answers only the functions these subsystems
// call; the rest stay null. Installing it makes it ourJVMTI.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kpxtest {

struct FakeClass {
  std::string signature;  // "Lcom/x/A;"
  std::string sourceFile;
  jvmtiError signatureError = JVMTI_ERROR_NONE;
  jvmtiError sourceError = JVMTI_ERROR_NONE;
};

struct FakeLocal {
  int slot;
  std::string name;  // empty: the JVM names nothing
};

struct FakeMethod {
  std::string name;
  std::string signature;  // "(J)V"
  FakeClass* klass = nullptr;
  bool isNative = false;
  // (start location, line), in table order.
  std::vector<std::pair<jlocation, int> > lines;
  std::vector<FakeLocal> locals;
  jvmtiError nameError = JVMTI_ERROR_NONE;
  jvmtiError classError = JVMTI_ERROR_NONE;
  jvmtiError lineError = JVMTI_ERROR_NONE;
  jvmtiError localsError = JVMTI_ERROR_NONE;
  // A version that a redefinition replaced (IsMethodObsolete).
  bool obsolete = false;
  // The location of its code's last byte (GetMethodLocation; the first is 0).
  jlocation lastLocation = 99;
};

struct FakeFrame {
  FakeMethod* method;
  jlocation location;
};

struct FakeThread {
  std::string name;
  jint state = JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_RUNNABLE;
  std::vector<FakeFrame> stack;  // top first
  jlong cpuNs = 0;
  void* localStorage = nullptr;
};

class FakeJvmtiEnv {
 public:
  jvmtiPhase phase = JVMTI_PHASE_LIVE;
  jvmtiError allStackTracesError = JVMTI_ERROR_NONE;
  jvmtiError stackTraceError = JVMTI_ERROR_NONE;
  jvmtiError runAgentThreadError = JVMTI_ERROR_NONE;
  // When not negative, the VM ends after this many more calls of the
  // live-phase functions (stack, monitor usage, tags): from then on they
  // answer WRONG_PHASE and GetPhase answers DEAD.
  int liveCallsBeforeEnd = -1;
  // Object tags (GetTag, SetTag) and the class of every object (JNI GetObjectClass).
  std::map<jobject, jlong> tags;
  FakeClass* objectClass = nullptr;
  // The calling thread's stack (GetStackTrace, with a negative start depth
  // counted from its bottom, and GetFrameCount of the current thread), top
  // first.
  std::vector<FakeFrame> currentStack;
  // When not empty, the next GetStackTrace calls of the calling thread
  // answer these stacks in turn instead of currentStack.
  std::deque<std::vector<FakeFrame> > nextStacks;
  // CPU time of a thread by reference, when set; else the thread's cpuNs.
  std::function<jlong(FakeThread*)> cpuTime;
  std::map<std::string, int> calls;
  // Answer of the static boolean Java methods called through JNI, and
  // whether GetStaticMethodID finds them.
  bool staticBooleanAnswer = false;
  bool staticMethodsFound = true;
  // Thread-local storage of the calling thread (GetThreadLocalStorage of null).
  void* currentLocalStorage = nullptr;
  // Texts of the Java strings made through the JNI environment.
  std::vector<std::string> newStrings;
  // Weak references held, by object, and the objects the JVM collected.
  std::map<jobject, int> weakReferences;
  std::set<jobject> collected;

  FakeJvmtiEnv();
  ~FakeJvmtiEnv();
  FakeJvmtiEnv(const FakeJvmtiEnv&) = delete;
  FakeJvmtiEnv& operator=(const FakeJvmtiEnv&) = delete;

  // Makes this environment ourJVMTI until uninstall or destruction.
  void install();
  void uninstall();

  FakeClass* addClass(const std::string& signature, const std::string& sourceFile);
  FakeMethod* addMethod(FakeClass* klass, const std::string& name, const std::string& signature,
                        std::vector<std::pair<jlocation, int> > lines = {});
  FakeThread* addThread(const std::string& name);

  jvmtiEnv* jvmti() { return &myEnv; }
  JNIEnv* jni() { return &myJni; }
  static jmethodID idOf(FakeMethod* method) { return reinterpret_cast<jmethodID>(method); }
  static jthread refOf(FakeThread* thread) { return reinterpret_cast<jthread>(thread); }
  int callCount(const std::string& function) { return calls[function]; }

 private:
  _jvmtiEnv myEnv;
  JNIEnv_ myJni;
  jvmtiInterface_1_ myTable;
  JNINativeInterface_ myJniTable;
  jvmtiEnv* mySaved = nullptr;
  bool myInstalled = false;
  std::deque<FakeClass> myClasses;
  std::deque<FakeMethod> myMethods;
  std::deque<FakeThread> myThreads;

  static FakeJvmtiEnv* self(jvmtiEnv* env);
  static FakeJvmtiEnv* self(JNIEnv* env);
  // False once the VM has ended; counts a call of a live-phase function.
  bool liveCall();
  void fillTables();
};

}  // namespace kpxtest
