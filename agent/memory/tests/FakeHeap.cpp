#include "agent/memory/tests/FakeHeap.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "foundation/KPXRuntimeException.h"
#include "startup/AgentGlobals.h"

namespace kpxtest {

FakeHeap* FakeHeap::ourActive = nullptr;

namespace {

char* copyText(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

}  // namespace

FakeHeap::FakeHeap() {
  Object classOfClasses;
  classOfClasses.klass = -1;
  classOfClasses.size = 96;
  classOfClasses.isClass = true;
  classOfClasses.loaded = true;
  classOfClasses.signature = "Ljava/lang/Class;";
  objects.push_back(classOfClasses);
  myClassOfClasses = 0;
  objects[0].klass = 0;
  fillTables();
}

FakeHeap::~FakeHeap() { uninstall(); }

int FakeHeap::which(jvmtiEnv* env) { return env == &ourActive->myEnvs[STATS] ? STATS : MAIN; }

void FakeHeap::install() {
  if (myInstalled) return;
  mySavedMain = ourJVMTI;
  mySavedStats = ourJVMTI_ClassInstanceStats;
  ourJVMTI = &myEnvs[MAIN];
  ourJVMTI_ClassInstanceStats = withStatsEnvironment ? &myEnvs[STATS] : nullptr;
  ourActive = this;
  myInstalled = true;
}

void FakeHeap::uninstall() {
  if (!myInstalled) return;
  ourJVMTI = mySavedMain;
  ourJVMTI_ClassInstanceStats = mySavedStats;
  ourActive = nullptr;
  myInstalled = false;
}

int FakeHeap::addClass(const std::string& signature, bool loaded, int superclass) {
  Object klass;
  klass.superclass = superclass;
  klass.klass = myClassOfClasses;
  klass.size = 96;
  klass.isClass = true;
  klass.loaded = loaded;
  klass.signature = signature;
  objects.push_back(klass);
  return static_cast<int>(objects.size()) - 1;
}

int FakeHeap::addObject(int klass, long size) {
  Object object;
  object.klass = klass;
  object.size = size;
  objects.push_back(object);
  return static_cast<int>(objects.size()) - 1;
}

int FakeHeap::addThread(const std::string& name, void* storage) {
  Thread thread;
  thread.name = name;
  thread.storage = storage;
  threads.push_back(thread);
  return static_cast<int>(threads.size()) - 1;
}

void FakeHeap::noteThreadCall(const char* what, jthread thread) {
  threadCalls.push_back(what + threads[(reinterpret_cast<intptr_t>(thread) >> 20) - 1].name);
  if (onThreadCall) onThreadCall(threadCalls.back());
}

jstring FakeHeap::javaString(const std::string& text) {
  myStrings.push_back(std::make_unique<std::string>(text));
  return reinterpret_cast<jstring>(myStrings.back().get());
}

void FakeHeap::fillTables() {
  std::memset(&myTable, 0, sizeof(myTable));
  myEnvs[MAIN].functions = &myTable;
  myEnvs[STATS].functions = &myTable;
  myTable.GetPhase = [](jvmtiEnv*, jvmtiPhase* phase) {
    *phase = JVMTI_PHASE_LIVE;
    return JVMTI_ERROR_NONE;
  };
  myTable.Allocate = [](jvmtiEnv*, jlong size, unsigned char** memory) {
    *memory = static_cast<unsigned char*>(std::malloc(size > 0 ? size : 1));
    return JVMTI_ERROR_NONE;
  };
  myTable.Deallocate = [](jvmtiEnv*, unsigned char* memory) {
    std::free(memory);
    return JVMTI_ERROR_NONE;
  };
  myTable.GetErrorName = [](jvmtiEnv*, jvmtiError error, char** name) {
    *name = copyText("JVMTI_ERROR_" + std::to_string(error));
    return JVMTI_ERROR_NONE;
  };
  myTable.GetTag = [](jvmtiEnv* e, jobject object, jlong* tag) {
    int n = objectOf(object);
    if (n < 0 || n >= static_cast<int>(ourActive->objects.size())) return JVMTI_ERROR_INVALID_OBJECT;
    *tag = ourActive->objects[n].tags[which(e)];
    return JVMTI_ERROR_NONE;
  };
  myTable.SetTag = [](jvmtiEnv* e, jobject object, jlong tag) {
    int n = objectOf(object);
    if (n < 0 || n >= static_cast<int>(ourActive->objects.size())) return JVMTI_ERROR_INVALID_OBJECT;
    ourActive->objects[n].tags[which(e)] = tag;
    return JVMTI_ERROR_NONE;
  };
  myTable.IterateOverHeap = [](jvmtiEnv* e, jvmtiHeapObjectFilter, jvmtiHeapObjectCallback callback,
                               const void* userData) {
    int w = which(e);
    ourActive->heapWalks++;
    std::vector<Object>& objects = ourActive->objects;
    for (size_t i = 0; i < objects.size(); i++) {
      if (!objects[i].alive) continue;
      jlong classTag = objects[objects[i].klass].tags[w];
      if (callback(classTag, objects[i].size, &objects[i].tags[w], const_cast<void*>(userData)) ==
          JVMTI_ITERATION_ABORT) {
        break;
      }
    }
    return JVMTI_ERROR_NONE;
  };
  myTable.GetObjectsWithTags = [](jvmtiEnv* e, jint tagCount, const jlong* tags, jint* count, jobject** objects,
                                  jlong** objectTags) {
    int w = which(e);
    std::vector<jobject> found;
    for (size_t i = 0; i < ourActive->objects.size(); i++) {
      const Object& o = ourActive->objects[i];
      if (o.alive && std::find(tags, tags + tagCount, o.tags[w]) != tags + tagCount) {
        found.push_back(ref(static_cast<int>(i)));
      }
    }
    *count = static_cast<jint>(found.size());
    *objects = static_cast<jobject*>(std::malloc(sizeof(jobject) * (found.size() + 1)));
    std::copy(found.begin(), found.end(), *objects);
    if (objectTags != nullptr) *objectTags = nullptr;
    return JVMTI_ERROR_NONE;
  };
  myTable.GetLoadedClasses = [](jvmtiEnv*, jint* count, jclass** classes) {
    std::vector<jclass> loaded;
    for (size_t i = 0; i < ourActive->objects.size(); i++) {
      const Object& o = ourActive->objects[i];
      if (o.isClass && o.loaded && o.alive) loaded.push_back(static_cast<jclass>(ref(static_cast<int>(i))));
    }
    *count = static_cast<jint>(loaded.size());
    *classes = static_cast<jclass*>(std::malloc(sizeof(jclass) * (loaded.size() + 1)));
    std::copy(loaded.begin(), loaded.end(), *classes);
    return JVMTI_ERROR_NONE;
  };
  myTable.GetClassSignature = [](jvmtiEnv*, jclass klass, char** signature, char** generic) {
    *signature = copyText(ourActive->objects[objectOf(klass)].signature);
    if (generic != nullptr) *generic = nullptr;
    return JVMTI_ERROR_NONE;
  };
  myTable.GetAllThreads = [](jvmtiEnv*, jint* count, jthread** threads) {
    size_t n = ourActive->threads.size();
    *count = static_cast<jint>(n);
    *threads = static_cast<jthread*>(std::malloc(sizeof(jthread) * (n + 1)));
    for (size_t i = 0; i < n; i++) (*threads)[i] = threadRef(static_cast<int>(i));
    return JVMTI_ERROR_NONE;
  };
  myTable.GetThreadLocalStorage = [](jvmtiEnv*, jthread thread, void** data) {
    *data = nullptr;
    if (thread == nullptr) return JVMTI_ERROR_NONE;
    Thread& t = ourActive->threads[(reinterpret_cast<intptr_t>(thread) >> 20) - 1];
    if (t.failStorage) throw KPXRuntimeException();
    *data = t.storage;
    return JVMTI_ERROR_NONE;
  };
  myTable.SuspendThread = [](jvmtiEnv*, jthread thread) {
    ourActive->noteThreadCall("suspend ", thread);
    return JVMTI_ERROR_NONE;
  };
  myTable.ResumeThread = [](jvmtiEnv*, jthread thread) {
    ourActive->noteThreadCall("resume ", thread);
    return JVMTI_ERROR_NONE;
  };

  std::memset(&myJniTable, 0, sizeof(myJniTable));
  myJni.functions = &myJniTable;
  myJniTable.DeleteLocalRef = [](JNIEnv*, jobject) {};
  myJniTable.EnsureLocalCapacity = [](JNIEnv*, jint) { return JNI_OK; };
  myJniTable.PushLocalFrame = [](JNIEnv*, jint) { return JNI_OK; };
  myJniTable.PopLocalFrame = [](JNIEnv*, jobject result) { return result; };
  myJniTable.ExceptionCheck = [](JNIEnv*) { return static_cast<jboolean>(JNI_FALSE); };
  myJniTable.ExceptionOccurred = [](JNIEnv*) { return static_cast<jthrowable>(nullptr); };
  myJniTable.ExceptionClear = [](JNIEnv*) {};
  myJniTable.GetStringUTFChars = [](JNIEnv*, jstring string, jboolean* isCopy) {
    if (isCopy != nullptr) *isCopy = JNI_FALSE;
    return reinterpret_cast<const std::string*>(string)->c_str();
  };
  myJniTable.ReleaseStringUTFChars = [](JNIEnv*, jstring, const char*) {};
  myJniTable.FindClass = [](JNIEnv*, const char* name) {
    std::string signature = "L" + std::string(name) + ";";
    for (size_t i = 0; i < ourActive->objects.size(); i++) {
      const Object& o = ourActive->objects[i];
      if (o.isClass && o.loaded && o.signature == signature) return static_cast<jclass>(ref(static_cast<int>(i)));
    }
    return static_cast<jclass>(nullptr);
  };
  myJniTable.IsAssignableFrom = [](JNIEnv*, jclass sub, jclass super) {
    int wanted = objectOf(super);
    for (int c = objectOf(sub); c >= 0; c = ourActive->objects[c].superclass) {
      if (c == wanted) return static_cast<jboolean>(JNI_TRUE);
    }
    return static_cast<jboolean>(JNI_FALSE);
  };
  myJniTable.NewStringUTF = [](JNIEnv*, const char* text) {
    ourActive->newStrings.push_back(text);
    return reinterpret_cast<jstring>(&ourActive->newStrings.back());
  };
}

}  // namespace kpxtest
