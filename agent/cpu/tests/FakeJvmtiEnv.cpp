// See FakeJvmtiEnv.h.
#include "agent/cpu/tests/FakeJvmtiEnv.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "startup/AgentGlobals.h"

namespace kpxtest {
namespace {

FakeJvmtiEnv* ourActive = nullptr;

char* copyOf(const std::string& text) { return strdup(text.c_str()); }

template <class T>
T* allocateArray(size_t count) {
  return static_cast<T*>(calloc(count == 0 ? 1 : count, sizeof(T)));
}

jobject JNICALL newObject(JNIEnv*, jclass, jmethodID, ...) { return reinterpret_cast<jobject>(0x51); }

}  // namespace

FakeJvmtiEnv* FakeJvmtiEnv::self(jvmtiEnv*) { return ourActive; }
FakeJvmtiEnv* FakeJvmtiEnv::self(JNIEnv*) { return ourActive; }

bool FakeJvmtiEnv::liveCall() {
  if (liveCallsBeforeEnd == 0) phase = JVMTI_PHASE_DEAD;
  if (phase == JVMTI_PHASE_DEAD) return false;
  if (liveCallsBeforeEnd > 0) liveCallsBeforeEnd--;
  return true;
}

FakeJvmtiEnv::FakeJvmtiEnv() {
  ourActive = this;
  fillTables();
  myEnv.functions = &myTable;
  myJni.functions = &myJniTable;
}

FakeJvmtiEnv::~FakeJvmtiEnv() {
  uninstall();
  if (ourActive == this) ourActive = nullptr;
}

void FakeJvmtiEnv::install() {
  if (myInstalled) return;
  mySaved = ourJVMTI;
  ourJVMTI = &myEnv;
  myInstalled = true;
}

void FakeJvmtiEnv::uninstall() {
  if (!myInstalled) return;
  ourJVMTI = mySaved;
  myInstalled = false;
}

FakeClass* FakeJvmtiEnv::addClass(const std::string& signature, const std::string& sourceFile) {
  myClasses.push_back(FakeClass{signature, sourceFile});
  return &myClasses.back();
}

FakeMethod* FakeJvmtiEnv::addMethod(FakeClass* klass, const std::string& name, const std::string& signature,
                                    std::vector<std::pair<jlocation, int> > lines) {
  FakeMethod method;
  method.name = name;
  method.signature = signature;
  method.klass = klass;
  method.lines = std::move(lines);
  myMethods.push_back(method);
  return &myMethods.back();
}

FakeThread* FakeJvmtiEnv::addThread(const std::string& name) {
  myThreads.push_back(FakeThread{});
  myThreads.back().name = name;
  return &myThreads.back();
}

void FakeJvmtiEnv::fillTables() {
  std::memset(&myTable, 0, sizeof(myTable));
  myTable.GetPhase = [](jvmtiEnv* e, jvmtiPhase* phase) {
    *phase = self(e)->phase;
    return JVMTI_ERROR_NONE;
  };
  myTable.Allocate = [](jvmtiEnv*, jlong size, unsigned char** memory) {
    *memory = static_cast<unsigned char*>(malloc(size == 0 ? 1 : size));
    return JVMTI_ERROR_NONE;
  };
  myTable.Deallocate = [](jvmtiEnv* e, unsigned char* memory) {
    self(e)->calls["Deallocate"]++;
    free(memory);
    return JVMTI_ERROR_NONE;
  };
  myTable.GetErrorName = [](jvmtiEnv*, jvmtiError error, char** name) {
    *name = copyOf(error == JVMTI_ERROR_WRONG_PHASE ? "JVMTI_ERROR_WRONG_PHASE" : "JVMTI_ERROR_INTERNAL");
    return JVMTI_ERROR_NONE;
  };
  myTable.GetThreadLocalStorage = [](jvmtiEnv* e, jthread thread, void** data) {
    if (thread == nullptr) {
      *data = self(e)->currentLocalStorage;
      return JVMTI_ERROR_NONE;
    }
    *data = reinterpret_cast<FakeThread*>(thread)->localStorage;
    return JVMTI_ERROR_NONE;
  };
  myTable.SetThreadLocalStorage = [](jvmtiEnv*, jthread thread, const void* data) {
    if (thread == nullptr) return JVMTI_ERROR_INVALID_THREAD;
    reinterpret_cast<FakeThread*>(thread)->localStorage = const_cast<void*>(data);
    return JVMTI_ERROR_NONE;
  };
  myTable.GetThreadInfo = [](jvmtiEnv*, jthread thread, jvmtiThreadInfo* info) {
    if (thread == nullptr) return JVMTI_ERROR_INVALID_THREAD;
    std::memset(info, 0, sizeof(*info));
    info->name = copyOf(reinterpret_cast<FakeThread*>(thread)->name);
    return JVMTI_ERROR_NONE;
  };
  myTable.GetThreadCpuTime = [](jvmtiEnv* e, jthread thread, jlong* nanos) {
    FakeThread* fake = reinterpret_cast<FakeThread*>(thread);
    *nanos = self(e)->cpuTime ? self(e)->cpuTime(fake) : fake->cpuNs;
    return JVMTI_ERROR_NONE;
  };
  myTable.GetStackTrace = [](jvmtiEnv* e, jthread, jint depth, jint max, jvmtiFrameInfo* frames, jint* count) {
    FakeJvmtiEnv* fake = self(e);
    fake->calls["GetStackTrace"]++;
    if (!fake->liveCall()) return JVMTI_ERROR_WRONG_PHASE;
    if (fake->stackTraceError != JVMTI_ERROR_NONE) return fake->stackTraceError;
    std::vector<FakeFrame> stack = fake->currentStack;
    if (!fake->nextStacks.empty()) {
      stack = fake->nextStacks.front();
      fake->nextStacks.pop_front();
    }
    if (depth < 0) {
      depth += static_cast<jint>(stack.size());
      if (depth < 0) return JVMTI_ERROR_ILLEGAL_ARGUMENT;
    }
    jint n = 0;
    for (size_t i = static_cast<size_t>(depth); i < stack.size() && n < max; i++, n++) {
      frames[n].method = idOf(stack[i].method);
      frames[n].location = stack[i].location;
    }
    *count = n;
    return JVMTI_ERROR_NONE;
  };
  myTable.GetObjectMonitorUsage = [](jvmtiEnv* e, jobject, jvmtiMonitorUsage* usage) {
    if (!self(e)->liveCall()) return JVMTI_ERROR_WRONG_PHASE;
    std::memset(usage, 0, sizeof(*usage));
    return JVMTI_ERROR_NONE;
  };
  myTable.GetTag = [](jvmtiEnv* e, jobject object, jlong* tag) {
    FakeJvmtiEnv* fake = self(e);
    if (!fake->liveCall()) return JVMTI_ERROR_WRONG_PHASE;
    auto found = fake->tags.find(object);
    *tag = found == fake->tags.end() ? 0 : found->second;
    return JVMTI_ERROR_NONE;
  };
  myTable.SetTag = [](jvmtiEnv* e, jobject object, jlong tag) {
    FakeJvmtiEnv* fake = self(e);
    if (!fake->liveCall()) return JVMTI_ERROR_WRONG_PHASE;
    fake->tags[object] = tag;
    return JVMTI_ERROR_NONE;
  };
  myTable.GetFrameCount = [](jvmtiEnv* e, jthread, jint* count) {
    *count = static_cast<jint>(self(e)->currentStack.size());
    return JVMTI_ERROR_NONE;
  };
  myTable.IsMethodObsolete = [](jvmtiEnv*, jmethodID method, jboolean* obsolete) {
    *obsolete = reinterpret_cast<FakeMethod*>(method)->obsolete ? JNI_TRUE : JNI_FALSE;
    return JVMTI_ERROR_NONE;
  };
  myTable.GetAllStackTraces = [](jvmtiEnv* e, jint max, jvmtiStackInfo** infos, jint* count) {
    FakeJvmtiEnv* fake = self(e);
    fake->calls["GetAllStackTraces"]++;
    if (fake->allStackTracesError != JVMTI_ERROR_NONE) return fake->allStackTracesError;
    size_t frames = 0;
    for (const FakeThread& t : fake->myThreads) frames += std::min<size_t>(t.stack.size(), max);
    size_t bytes = sizeof(jvmtiStackInfo) * fake->myThreads.size() + sizeof(jvmtiFrameInfo) * frames;
    unsigned char* block = static_cast<unsigned char*>(calloc(1, bytes == 0 ? 1 : bytes));
    jvmtiStackInfo* out = reinterpret_cast<jvmtiStackInfo*>(block);
    jvmtiFrameInfo* next = reinterpret_cast<jvmtiFrameInfo*>(block + sizeof(jvmtiStackInfo) * fake->myThreads.size());
    int k = 0;
    for (FakeThread& t : fake->myThreads) {
      out[k].thread = refOf(&t);
      out[k].state = t.state;
      out[k].frame_buffer = next;
      jint n = 0;
      for (size_t i = 0; i < t.stack.size() && n < max; i++, n++) {
        next[n].method = idOf(t.stack[i].method);
        next[n].location = t.stack[i].location;
      }
      out[k].frame_count = n;
      next += n;
      k++;
    }
    *infos = out;
    *count = k;
    return JVMTI_ERROR_NONE;
  };
  myTable.GetLineNumberTable = [](jvmtiEnv* e, jmethodID id, jint* count, jvmtiLineNumberEntry** table) {
    self(e)->calls["GetLineNumberTable"]++;
    FakeMethod* method = reinterpret_cast<FakeMethod*>(id);
    if (method->lineError != JVMTI_ERROR_NONE) return method->lineError;
    jvmtiLineNumberEntry* entries = allocateArray<jvmtiLineNumberEntry>(method->lines.size());
    for (size_t i = 0; i < method->lines.size(); i++) {
      entries[i].start_location = method->lines[i].first;
      entries[i].line_number = method->lines[i].second;
    }
    *count = static_cast<jint>(method->lines.size());
    *table = entries;
    return JVMTI_ERROR_NONE;
  };
  myTable.GetMethodName = [](jvmtiEnv* e, jmethodID id, char** name, char** signature, char** generic) {
    self(e)->calls["GetMethodName"]++;
    FakeMethod* method = reinterpret_cast<FakeMethod*>(id);
    if (method->nameError != JVMTI_ERROR_NONE) return method->nameError;
    if (name != nullptr) *name = copyOf(method->name);
    if (signature != nullptr) *signature = copyOf(method->signature);
    if (generic != nullptr) *generic = nullptr;
    return JVMTI_ERROR_NONE;
  };
  myTable.GetMethodLocation = [](jvmtiEnv*, jmethodID id, jlocation* start, jlocation* end) {
    *start = 0;
    *end = reinterpret_cast<FakeMethod*>(id)->lastLocation;
    return JVMTI_ERROR_NONE;
  };
  myTable.GetMethodDeclaringClass = [](jvmtiEnv*, jmethodID id, jclass* klass) {
    FakeMethod* method = reinterpret_cast<FakeMethod*>(id);
    if (method->classError != JVMTI_ERROR_NONE) return method->classError;
    *klass = reinterpret_cast<jclass>(method->klass);
    return JVMTI_ERROR_NONE;
  };
  myTable.GetClassSignature = [](jvmtiEnv*, jclass klass, char** signature, char** generic) {
    FakeClass* fake = reinterpret_cast<FakeClass*>(klass);
    if (fake->signatureError != JVMTI_ERROR_NONE) return fake->signatureError;
    *signature = copyOf(fake->signature);
    if (generic != nullptr) *generic = nullptr;
    return JVMTI_ERROR_NONE;
  };
  myTable.GetSourceFileName = [](jvmtiEnv*, jclass klass, char** source) {
    FakeClass* fake = reinterpret_cast<FakeClass*>(klass);
    if (fake->sourceError != JVMTI_ERROR_NONE) return fake->sourceError;
    *source = copyOf(fake->sourceFile);
    return JVMTI_ERROR_NONE;
  };
  myTable.IsMethodNative = [](jvmtiEnv*, jmethodID id, jboolean* native) {
    *native = reinterpret_cast<FakeMethod*>(id)->isNative ? JNI_TRUE : JNI_FALSE;
    return JVMTI_ERROR_NONE;
  };
  myTable.GetLocalVariableTable = [](jvmtiEnv*, jmethodID id, jint* count, jvmtiLocalVariableEntry** table) {
    FakeMethod* method = reinterpret_cast<FakeMethod*>(id);
    if (method->localsError != JVMTI_ERROR_NONE) return method->localsError;
    jvmtiLocalVariableEntry* entries = allocateArray<jvmtiLocalVariableEntry>(method->locals.size());
    for (size_t i = 0; i < method->locals.size(); i++) {
      entries[i].slot = method->locals[i].slot;
      entries[i].name = method->locals[i].name.empty() ? nullptr : copyOf(method->locals[i].name);
      entries[i].signature = copyOf("I");
    }
    *count = static_cast<jint>(method->locals.size());
    *table = entries;
    return JVMTI_ERROR_NONE;
  };
  myTable.RunAgentThread = [](jvmtiEnv* e, jthread, jvmtiStartFunction, const void*, jint) {
    FakeJvmtiEnv* fake = self(e);
    fake->calls["RunAgentThread"]++;
    return fake->runAgentThreadError;
  };

  std::memset(&myJniTable, 0, sizeof(myJniTable));
  myJniTable.DeleteLocalRef = [](JNIEnv*, jobject) {};
  myJniTable.GetObjectClass = [](JNIEnv* e, jobject) { return reinterpret_cast<jclass>(self(e)->objectClass); };
  myJniTable.NewGlobalRef = [](JNIEnv*, jobject object) { return object; };
  myJniTable.DeleteGlobalRef = [](JNIEnv*, jobject) {};
  // A weak reference is the object itself; a collected object compares equal to null.
  myJniTable.NewWeakGlobalRef = [](JNIEnv* e, jobject object) {
    self(e)->weakReferences[object]++;
    return static_cast<jweak>(object);
  };
  myJniTable.DeleteWeakGlobalRef = [](JNIEnv* e, jweak object) {
    if (--self(e)->weakReferences[object] == 0) self(e)->weakReferences.erase(object);
  };
  myJniTable.IsSameObject = [](JNIEnv* e, jobject a, jobject b) {
    auto collected = [e](jobject o) { return o == nullptr || self(e)->collected.count(o) != 0; };
    return static_cast<jboolean>(a == b || (collected(a) && collected(b)) ? JNI_TRUE : JNI_FALSE);
  };
  myJniTable.PushLocalFrame = [](JNIEnv*, jint) { return static_cast<jint>(JNI_OK); };
  myJniTable.PopLocalFrame = [](JNIEnv*, jobject result) { return result; };
  myJniTable.ExceptionCheck = [](JNIEnv*) { return static_cast<jboolean>(JNI_FALSE); };
  myJniTable.ExceptionOccurred = [](JNIEnv*) { return static_cast<jthrowable>(nullptr); };
  myJniTable.ExceptionClear = [](JNIEnv*) {};
  myJniTable.FindClass = [](JNIEnv*, const char*) { return reinterpret_cast<jclass>(0x41); };
  myJniTable.GetMethodID = [](JNIEnv*, jclass, const char*, const char*) { return reinterpret_cast<jmethodID>(0x42); };
  myJniTable.NewStringUTF = [](JNIEnv* e, const char* text) {
    self(e)->newStrings.push_back(text);
    return reinterpret_cast<jstring>(0x43);
  };
  myJniTable.GetStaticMethodID = [](JNIEnv* e, jclass, const char* name, const char*) {
    self(e)->calls[std::string("GetStaticMethodID ") + name]++;
    return self(e)->staticMethodsFound ? reinterpret_cast<jmethodID>(0x44) : nullptr;
  };
  myJniTable.CallStaticBooleanMethodV = [](JNIEnv* e, jclass, jmethodID, va_list) {
    self(e)->calls["CallStaticBooleanMethod"]++;
    return static_cast<jboolean>(self(e)->staticBooleanAnswer ? JNI_TRUE : JNI_FALSE);
  };
  myJniTable.CallStaticVoidMethodV = [](JNIEnv* e, jclass, jmethodID, va_list) {
    self(e)->calls["CallStaticVoidMethod"]++;
  };
  myJniTable.NewObject = &newObject;
  myJniTable.NewObjectV = [](JNIEnv*, jclass, jmethodID, va_list) { return reinterpret_cast<jobject>(0x51); };
}

}  // namespace kpxtest
