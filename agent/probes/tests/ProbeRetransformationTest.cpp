// The retransformation passes over a JVM made of tables: loaded classes by
// name, interfaces with their methods, the runtime's class tree answering
// from a table of supertypes, and RetransformClasses recording what it was
// given or failing for chosen classes. Shows which classes a pass selects
// and tags, that no Java question and no tagging pass runs under the
// global lock, that one class the JVM refuses leaves out itself only, and
// that registrations, removals, passes and lockless lookups on several
// threads end with a consistent registry.
#include <gtest/gtest.h>
#include <jni.h>
#include <jvmti.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ProbeTestSupport.h"
#include "foundation/KPXRuntimeException.h"
#include "foundation/LockHolder.h"
#include "startup/AgentGlobals.h"
#include "startup/AttachRetransformation.h"
#include "startup/Options.h"

using namespace kpxtest;

namespace {

// A method of an interface: its name and whether it is abstract.
struct InterfaceMethod {
  std::string name;
  bool isAbstract;
};

// The JVM of one test: the loaded classes (dotted names, in load order),
// the interfaces among them with their methods and, per class, the names
// the class tree counts it an instance of.
struct TableJvm {
  std::vector<std::string> classes;
  std::map<std::string, std::vector<InterfaceMethod> > interfaces;
  // Loaded but not linked: their methods cannot be listed.
  std::set<std::string> unlinked;
  std::map<std::string, std::set<std::string> > instanceOf;
  // RetransformClasses fails with this error for a call holding the class.
  std::map<std::string, jvmtiError> failing;
  // Runs inside every isInstanceOf call, on the calling thread.
  std::function<void()> onInstanceOf;
  // Runs inside every GetTag of an attach's tagging environment.
  std::function<void()> onGetTag;
  // The runtime's class tree cannot be found.
  bool treeMissing = false;
  std::mutex mutex;
  std::vector<std::vector<std::string> > retransformed;
};

TableJvm* ourTable = nullptr;
// Class references are addresses in this array: entry i is class i.
char ourClassObjects[64];
char ourTreeClass;
char ourTree;

jclass classRef(size_t i) { return reinterpret_cast<jclass>(&ourClassObjects[i]); }

size_t classIndex(jclass klass) { return static_cast<size_t>(reinterpret_cast<char*>(klass) - ourClassObjects); }

// Method ids likewise: method k of class i.
const size_t METHODS_PER_CLASS = 8;
char ourMethodObjects[64 * METHODS_PER_CLASS];

jmethodID methodRef(size_t klass, size_t k) {
  return reinterpret_cast<jmethodID>(&ourMethodObjects[klass * METHODS_PER_CLASS + k]);
}

const InterfaceMethod& methodOf(jmethodID method) {
  size_t at = static_cast<size_t>(reinterpret_cast<char*>(method) - ourMethodObjects);
  return ourTable->interfaces.at(ourTable->classes[at / METHODS_PER_CLASS])[at % METHODS_PER_CLASS];
}

// Java strings stand for interned copies that live as long as the process.
jstring internedString(const char* text) {
  static std::mutex mutex;
  static std::set<std::string> strings;
  std::lock_guard<std::mutex> lock(mutex);
  const std::string& kept = *strings.insert(text).first;
  return reinterpret_cast<jstring>(const_cast<std::string*>(&kept));
}

JNINativeInterface_ makeJniFunctions() {
  JNINativeInterface_ f;
  std::memset(&f, 0, sizeof(f));
  f.EnsureLocalCapacity = [](JNIEnv*, jint) -> jint { return 0; };
  f.PushLocalFrame = [](JNIEnv*, jint) -> jint { return JNI_OK; };
  f.PopLocalFrame = [](JNIEnv*, jobject result) { return result; };
  f.DeleteLocalRef = [](JNIEnv*, jobject) {};
  f.NewGlobalRef = [](JNIEnv*, jobject object) -> jobject { return object; };
  f.DeleteGlobalRef = [](JNIEnv*, jobject) {};
  f.FindClass = [](JNIEnv*, const char* name) -> jclass {
    return std::strcmp(name, "com/tessaro/runtime/ClassTree") == 0 && !ourTable->treeMissing
               ? reinterpret_cast<jclass>(&ourTreeClass)
               : nullptr;
  };
  f.ExceptionOccurred = [](JNIEnv*) -> jthrowable { return nullptr; };
  f.ExceptionCheck = [](JNIEnv*) -> jboolean { return JNI_FALSE; };
  f.ExceptionClear = [](JNIEnv*) {};
  f.GetMethodID = [](JNIEnv*, jclass, const char* name, const char*) -> jmethodID {
    static char ids[3];
    if (std::strcmp(name, "<init>") == 0) return reinterpret_cast<jmethodID>(&ids[0]);
    if (std::strcmp(name, "addClass") == 0) return reinterpret_cast<jmethodID>(&ids[1]);
    if (std::strcmp(name, "isInstanceOf") == 0) return reinterpret_cast<jmethodID>(&ids[2]);
    return nullptr;
  };
  f.NewObjectV = [](JNIEnv*, jclass, jmethodID, va_list) -> jobject { return reinterpret_cast<jobject>(&ourTree); };
  f.CallVoidMethodV = [](JNIEnv*, jobject, jmethodID, va_list) {};
  f.CallBooleanMethodV = [](JNIEnv*, jobject, jmethodID, va_list args) -> jboolean {
    jclass klass = va_arg(args, jclass);
    const std::string* name = reinterpret_cast<const std::string*>(va_arg(args, jstring));
    if (ourTable->onInstanceOf) ourTable->onInstanceOf();
    auto found = ourTable->instanceOf.find(ourTable->classes[classIndex(klass)]);
    return found != ourTable->instanceOf.end() && found->second.count(*name) != 0 ? JNI_TRUE : JNI_FALSE;
  };
  f.NewStringUTF = [](JNIEnv*, const char* text) -> jstring { return internedString(text); };
  return f;
}

jvmtiInterface_1_ makeJvmtiFunctions() {
  jvmtiInterface_1_ f;
  std::memset(&f, 0, sizeof(f));
  f.GetLoadedClasses = [](jvmtiEnv*, jint* count, jclass** classes) {
    size_t n = ourTable->classes.size();
    *classes = static_cast<jclass*>(std::malloc(sizeof(jclass) * (n + 1)));
    for (size_t i = 0; i < n; i++) (*classes)[i] = classRef(i);
    *count = static_cast<jint>(n);
    return JVMTI_ERROR_NONE;
  };
  f.IsModifiableClass = [](jvmtiEnv*, jclass, jboolean* answer) {
    *answer = JNI_TRUE;
    return JVMTI_ERROR_NONE;
  };
  f.IsInterface = [](jvmtiEnv*, jclass klass, jboolean* answer) {
    *answer = ourTable->interfaces.count(ourTable->classes[classIndex(klass)]) != 0 ? JNI_TRUE : JNI_FALSE;
    return JVMTI_ERROR_NONE;
  };
  f.GetClassMethods = [](jvmtiEnv*, jclass klass, jint* count, jmethodID** methods) {
    size_t i = classIndex(klass);
    if (ourTable->unlinked.count(ourTable->classes[i]) != 0) return JVMTI_ERROR_CLASS_NOT_PREPARED;
    auto found = ourTable->interfaces.find(ourTable->classes[i]);
    size_t n = found == ourTable->interfaces.end() ? 0 : found->second.size();
    *methods = static_cast<jmethodID*>(std::malloc(sizeof(jmethodID) * (n + 1)));
    for (size_t k = 0; k < n; k++) (*methods)[k] = methodRef(i, k);
    *count = static_cast<jint>(n);
    return JVMTI_ERROR_NONE;
  };
  f.GetMethodModifiers = [](jvmtiEnv*, jmethodID method, jint* modifiers) {
    *modifiers = methodOf(method).isAbstract ? 0x401 : 0x9;
    return JVMTI_ERROR_NONE;
  };
  f.GetMethodName = [](jvmtiEnv*, jmethodID method, char** name, char** signature, char** generic) {
    *name = strdup(methodOf(method).name.c_str());
    if (signature != nullptr) *signature = nullptr;
    if (generic != nullptr) *generic = nullptr;
    return JVMTI_ERROR_NONE;
  };
  f.GetErrorName = [](jvmtiEnv*, jvmtiError error, char** name) {
    *name = strdup(error == JVMTI_ERROR_FAILS_VERIFICATION ? "JVMTI_ERROR_FAILS_VERIFICATION" : "OTHER");
    return JVMTI_ERROR_NONE;
  };
  f.GetClassSignature = [](jvmtiEnv*, jclass klass, char** signature, char** generic) {
    std::string internal = ourTable->classes[classIndex(klass)];
    for (char& c : internal) c = c == '.' ? '/' : c;
    *signature = strdup(("L" + internal + ";").c_str());
    if (generic != nullptr) *generic = nullptr;
    return JVMTI_ERROR_NONE;
  };
  f.Deallocate = [](jvmtiEnv*, unsigned char* memory) {
    std::free(memory);
    return JVMTI_ERROR_NONE;
  };
  f.RetransformClasses = [](jvmtiEnv*, jint count, const jclass* classes) {
    std::vector<std::string> names;
    for (jint i = 0; i < count; i++) names.push_back(ourTable->classes[classIndex(classes[i])]);
    // All or nothing, as the JVM does.
    for (const std::string& name : names) {
      auto failing = ourTable->failing.find(name);
      if (failing != ourTable->failing.end()) return failing->second;
    }
    std::lock_guard<std::mutex> lock(ourTable->mutex);
    ourTable->retransformed.push_back(names);
    return JVMTI_ERROR_NONE;
  };
  return f;
}

// The attach's tagging environment: tags by class, and every use after
// DisposeEnvironment counted. Environments are never freed, so that a late
// use is counted rather than undefined.
struct TagEnv {
  _jvmtiEnv env;
  std::mutex mutex;
  std::map<jclass, jlong> tags;
  bool disposed = false;
};

// Whether another thread takes the global lock within 10 s, as the load
// hook of a class that the program loads does.
bool anotherThreadTakesTheGlobalLock() {
  bool locked = false;
  std::thread other([&] {
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 10;
    if (pthread_mutex_timedlock(&ourLock.mutex, &deadline) == 0) {
      locked = true;
      pthread_mutex_unlock(&ourLock.mutex);
    }
  });
  other.join();
  return locked;
}

jvmtiInterface_1_ ourTagFunctions;
std::atomic<int> ourUsesAfterDispose(0);

TagEnv* tagEnvOf(jvmtiEnv* env) { return reinterpret_cast<TagEnv*>(env); }

jvmtiInterface_1_ makeTagFunctions() {
  jvmtiInterface_1_ f;
  std::memset(&f, 0, sizeof(f));
  f.GetTag = [](jvmtiEnv* env, jobject object, jlong* tag) {
    if (ourTable->onGetTag) ourTable->onGetTag();
    TagEnv* tags = tagEnvOf(env);
    std::lock_guard<std::mutex> lock(tags->mutex);
    if (tags->disposed) ourUsesAfterDispose++;
    auto found = tags->tags.find(static_cast<jclass>(object));
    *tag = found == tags->tags.end() ? 0 : found->second;
    return JVMTI_ERROR_NONE;
  };
  f.SetTag = [](jvmtiEnv* env, jobject object, jlong tag) {
    TagEnv* tags = tagEnvOf(env);
    std::lock_guard<std::mutex> lock(tags->mutex);
    if (tags->disposed) ourUsesAfterDispose++;
    tags->tags[static_cast<jclass>(object)] = tag;
    return JVMTI_ERROR_NONE;
  };
  f.DisposeEnvironment = [](jvmtiEnv* env) {
    TagEnv* tags = tagEnvOf(env);
    std::lock_guard<std::mutex> lock(tags->mutex);
    if (tags->disposed) ourUsesAfterDispose++;
    tags->disposed = true;
    return JVMTI_ERROR_NONE;
  };
  return f;
}

class RetransformationTest : public ProbeRegistryTest {
 protected:
  void SetUp() override {
    ProbeRegistryTest::SetUp();
    jniFunctions_ = makeJniFunctions();
    jni_.functions = &jniFunctions_;
    jvmtiFunctions_ = makeJvmtiFunctions();
    jvmti_.functions = &jvmtiFunctions_;
    savedJvmti_ = ourJVMTI;
    ourJVMTI = &jvmti_;
    ourTable = &table_;
  }
  void TearDown() override {
    ourTable = nullptr;
    ourJVMTI = savedJvmti_;
    ourJVMTI_ClassesLoadedBeforeAttach = nullptr;
    ProbeRegistryTest::TearDown();
  }

  struct Pattern {
    const char* classPattern;
    bool exclude;
  };

  // A descriptor of `className` with these class patterns and instance-of
  // names, registered as added.
  static void registerProbe(const char* className, const std::vector<Pattern>& patterns,
                            const std::vector<std::string>& instanceOf) {
    XStringImpl<char> none;
    ProbeCreationResult result;
    ProbeDescriptor* descriptor =
        new ProbeDescriptor(className, none, none, none, nullptr, nullptr, nullptr, false, false, false, none, none,
                            nullptr, Probes::findOrCreateTopProbe(className), false);
    result.descriptors.push(descriptor);
    for (const Pattern& p : patterns) descriptor->addMethodPattern(p.classPattern, "*", "*", "*", none, none, p.exclude);
    for (const std::string& name : instanceOf) descriptor->instanceOfClasses.push(xs(name));
    Probes::addProbes(&result);
    ASSERT_TRUE(result.isOK()) << str(result.getAllErrors());
  }

  std::string pass(const char* reason = "test") {
    return loggedText([&] { EXPECT_EQ(str(Probes::retransformClassesForChangedProbes(&jni_, reason, false)), ""); });
  }

  // A new tagging environment as an attach makes it: every class tagged 1
  // as the attach's probe pass leaves it, or none before that pass.
  TagEnv* attachTags(bool tagged = true) {
    ourTagFunctions = makeTagFunctions();
    TagEnv* tags = &tagEnvs_.emplace_back();
    tags->env.functions = &ourTagFunctions;
    for (size_t i = 0; i < table_.classes.size() && tagged; i++) tags->tags[classRef(i)] = 1;
    LockHolder lock(&ourLock, "RetransformationTest");
    ourJVMTI_ClassesLoadedBeforeAttach = &tags->env;
    return tags;
  }

  // The classes of every successful RetransformClasses call, sorted.
  std::vector<std::string> allRetransformed() {
    std::vector<std::string> all;
    for (const auto& call : table_.retransformed) all.insert(all.end(), call.begin(), call.end());
    std::sort(all.begin(), all.end());
    return all;
  }

  std::deque<TagEnv> tagEnvs_;
  TableJvm table_;
  JNIEnv jni_;
  JNINativeInterface_ jniFunctions_;
  _jvmtiEnv jvmti_;
  jvmtiInterface_1_ jvmtiFunctions_;
  jvmtiEnv* savedJvmti_ = nullptr;
};

TEST_F(RetransformationTest, WildcardPatternsOfInstanceOfProbesAskTheClassTree) {
  struct Probe {
    const char* className;
    std::vector<Pattern> patterns;
    std::vector<std::string> instanceOf;
  };
  struct Case {
    const char* what;
    std::vector<Probe> probes;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"only instances",
       {{"p/W", {{"demo.*", false}}, {"demo.Base"}}},
       "Classes to retransform: 2 (test)\n  demo.Base <<< p.W\n  demo.Derived <<< p.W\n"},
      {"a full name needs no question",
       {{"p/W", {{"demo.Other", false}}, {"demo.Base"}}},
       "Classes to retransform: 1 (test)\n  demo.Other <<< p.W\n"},
      {"any of the names, in order",
       {{"p/W", {{"demo.*", false}}, {"demo.Missing", "demo.Iface"}}},
       "Classes to retransform: 1 (test)\n  demo.Other <<< p.W\n"},
      {"a later probe takes what the tree refused",
       {{"p/W", {{"demo.*", false}}, {"demo.Base"}}, {"p/X", {{"demo.*", false}}, {}}},
       "Classes to retransform: 3 (test)\n  demo.Base <<< p.W\n  demo.Derived <<< p.W\n  demo.Other <<< p.X\n"},
      {"exclusions select nothing",
       {{"p/W", {{"demo.Derived", true}, {"demo.B*", false}}, {"demo.Base"}}},
       "Classes to retransform: 1 (test)\n  demo.Base <<< p.W\n"},
  };
  table_.classes = {"demo.Base", "demo.Derived", "demo.Other", "java.io.File"};
  table_.instanceOf = {{"demo.Base", {"demo.Base", "java.lang.Object"}},
                       {"demo.Derived", {"demo.Derived", "demo.Base", "java.lang.Object"}},
                       {"demo.Other", {"demo.Other", "demo.Iface", "java.lang.Object"}}};
  for (const Case& c : cases) {
    resetProbes();
    table_.retransformed.clear();
    for (const Probe& probe : c.probes) registerProbe(probe.className, probe.patterns, probe.instanceOf);
    std::string log = pass();
    EXPECT_EQ(log.substr(0, log.find("Class retransform completed")), c.log) << c.what;
    // Brought up to date: a second pass has nothing left to do.
    EXPECT_EQ(pass(), "Classes to retransform: 0 (test)\n") << c.what;
    EXPECT_EQ(table_.retransformed.size(), 1u) << c.what;
  }
}

// Java code may wait for threads that wait for the global lock (class
// loading, event playback): no question goes to the class tree under it.
TEST_F(RetransformationTest, OtherThreadsTakeTheGlobalLockWhileTheClassTreeAnswers) {
  table_.classes = {"demo.Base", "demo.Derived", "demo.Other"};
  table_.instanceOf = {{"demo.Derived", {"demo.Base"}}};
  registerProbe("p/W", {{"demo.*", false}}, {"demo.Base"});
  int questions = 0;
  int lockedElsewhere = 0;
  table_.onInstanceOf = [&] {
    questions++;
    if (anotherThreadTakesTheGlobalLock()) lockedElsewhere++;
  };
  std::string log = pass();
  EXPECT_EQ(questions, 3);
  EXPECT_EQ(lockedElsewhere, questions);
  EXPECT_NE(log.find("Classes to retransform: 1 (test)\n  demo.Derived <<< p.W\n"), std::string::npos) << log;
}

// The probe-class pass reads only descriptors that are still alive when it
// takes the lock, however long ago its caller collected them.
TEST_F(RetransformationTest, ProbeClassPassSkipsDescriptorsDeletedSinceTheyWereCollected) {
  table_.classes = {"p.A", "p.B", "demo.Base"};
  registerProbe("p/A", {{"demo.Base", false}}, {});
  registerProbe("p/B", {{"demo.Base", false}}, {});
  XVector<ProbeDescriptor*, 10> collected;
  for (int i = 0; i < Probes::ourProbeDescriptors.length; i++) collected.push(Probes::ourProbeDescriptors[i]);
  XVectorSafe<XStringImpl<char> > removed;
  // Still at "added": deleted at once.
  Probes::removeProbes("p.A", &removed);
  std::string log = loggedText([&] { EXPECT_EQ(str(Probes::retransformProbes(&jni_, &collected)), ""); });
  EXPECT_NE(log.find("retransformProbes: loaded classes: 3 probeClassNames: 1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Probe classes to retransform: 1\n  p.B\n"), std::string::npos) << log;
  ASSERT_EQ(table_.retransformed.size(), 1u);
  EXPECT_EQ(table_.retransformed[0], std::vector<std::string>({"p.B"}));
}

// Two threads register and unregister the same probe while a third runs
// passes and a fourth looks top probes up without the lock as isProbeOn
// does; every registration is logged after its lock is released.
TEST_F(RetransformationTest, RegistrationsRemovalsAndPassesOnSeveralThreads) {
  table_.classes = {"demo.Base", "demo.Derived", "demo.Other"};
  table_.instanceOf = {{"demo.Derived", {"demo.Base"}}};
  auto churn = [&](const char* name) {
    for (int round = 0; round < 1000; round++) {
      XStringImpl<char> none;
      ProbeCreationResult result;
      ProbeDescriptor* descriptor =
          new ProbeDescriptor("p/W", none, none, none, nullptr, nullptr, nullptr, false, false, false, none, none,
                              nullptr, Probes::findOrCreateTopProbe("p/W"), false);
      result.descriptors.push(descriptor);
      descriptor->addMethodPattern("demo.*", "*", "*", "*", none, none, false);
      descriptor->instanceOfClasses.push("demo.Base");
      Probes::addProbes(&result);
      // The other thread's registration of the same name may stand.
      if (result.isOK()) result.logRegisteredProbeClasses();
      XVectorSafe<XStringImpl<char> > removed;
      Probes::removeProbes(name, &removed);
    }
  };
  std::atomic<bool> done(false);
  std::thread first(churn, "p.W");
  std::thread second(churn, "p/W");
  std::thread passes([&] {
    JNIEnv jni;
    jni.functions = &jniFunctions_;
    while (!done.load()) Probes::retransformClassesForChangedProbes(&jni, "race", false);
  });
  std::thread lookups([&] {
    int round = 0;
    while (!done.load()) {
      // New records while the lookups walk the chain.
      Probes::findOrCreateTopProbe(xs("q.T" + std::to_string(round++ % 50)));
      const TopProbe* probe = Probes::findTopProbeWithoutLock("p.W");
      if (probe != nullptr) (void)activityModeOf(probe);
      (void)Probes::findTopProbeWithoutLock("q.T7");
    }
  });
  first.join();
  second.join();
  done = true;
  passes.join();
  lookups.join();
  Probes::retransformClassesForChangedProbes(&jni_, "final", false);
  EXPECT_EQ(Probes::ourProbeDescriptors.length, 0);
  const TopProbe* probe = Probes::findTopProbeWithoutLock("p.W");
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe->descriptors.length, 0);
  EXPECT_EQ(Probes::findTopProbeWithoutLock("q.T7"), Probes::findOrCreateTopProbe("q.T7"));
}


// A pass that fails before its classes were asked about changes nothing:
// the next pass still retransforms for the added and the removed probe.
TEST_F(RetransformationTest, APassThatFailsBeforeItsQuestionsLeavesTheChangeToTheNext) {
  table_.classes = {"demo.Base", "demo.Derived", "demo.Other"};
  table_.instanceOf = {{"demo.Derived", {"demo.Base"}}};
  registerProbe("p/Gone", {{"demo.Other", false}}, {});
  pass();
  XVectorSafe<XStringImpl<char> > removed;
  ASSERT_TRUE(Probes::removeProbes("p.Gone", &removed));
  registerProbe("p/W", {{"demo.*", false}}, {"demo.Base"});

  table_.treeMissing = true;
  loggedText([&] { EXPECT_THROW(Probes::retransformClassesForChangedProbes(&jni_, "test", false), KPXRuntimeException); });
  table_.treeMissing = false;
  std::string log = pass();
  EXPECT_NE(log.find("Classes to retransform: 2 (test)\n  demo.Derived <<< p.W\n  demo.Other <<< p.Gone\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(Probes::ourProbeDescriptors.length, 1);
  EXPECT_EQ(pass(), "Classes to retransform: 0 (test)\n");
}

// The first profiling start after an attach disposes of the tagging
// environment while a probe pass waits for the class tree's answers; the
// pass must not tag in it afterwards.
TEST_F(RetransformationTest, APassNeverTagsInTheEnvironmentTheAttachDisposedOf) {
  table_.classes = {"demo.Base", "demo.Derived", "demo.Other"};
  table_.instanceOf = {{"demo.Derived", {"demo.Base"}}};
  for (bool onAttach : {false, true}) {
    SCOPED_TRACE(onAttach ? "on attach" : "after attach");
    ourUsesAfterDispose = 0;
    resetProbes();
    registerProbe("p/W", {{"demo.*", false}}, {"demo.Base"});
    TagEnv* tags = attachTags();
    bool started = false;
    table_.onInstanceOf = [&] {
      if (started) return;
      started = true;
      std::thread([&] { retransformClassesLoadedBeforeAgentAttached(&jni_); }).join();
    };
    loggedText([&] { Probes::retransformClassesForChangedProbes(&jni_, "test", onAttach); });
    table_.onInstanceOf = nullptr;
    EXPECT_TRUE(tags->disposed);
    EXPECT_EQ(ourUsesAfterDispose.load(), 0);
  }
}

// The same on free-running threads, for the sanitizers: registrations and
// passes go on while attaches make and dispose of tagging environments.
TEST_F(RetransformationTest, ProbePassesRaceTheAttachRetransformation) {
  table_.classes = {"demo.Base", "demo.Derived", "demo.Other"};
  table_.instanceOf = {{"demo.Derived", {"demo.Base"}}};
  ourUsesAfterDispose = 0;
  std::atomic<bool> done(false);
  std::thread passes([&] {
    JNIEnv jni;
    jni.functions = &jniFunctions_;
    for (int round = 0; !done.load(); round++) {
      registerProbe("p/W", {{"demo.*", false}}, {"demo.Base"});
      Probes::retransformClassesForChangedProbes(&jni, "race", round % 2 == 0);
      XVectorSafe<XStringImpl<char> > removed;
      Probes::removeProbes("p.W", &removed);
      Probes::retransformClassesForChangedProbes(&jni, "race", false);
    }
  });
  for (int round = 0; round < 300; round++) {
    attachTags();
    retransformClassesLoadedBeforeAgentAttached(&jni_);
  }
  done = true;
  passes.join();
  EXPECT_EQ(ourUsesAfterDispose.load(), 0);
  for (TagEnv& tags : tagEnvs_) EXPECT_TRUE(tags.disposed);
}

// An interface with a default or a static method has code that the hook
// instruments when it loads: an attach retransforms it, and so does a probe
// that selects it. One with only abstract methods and its static
// initialiser, which has run, has none; one not linked yet may have some.
TEST_F(RetransformationTest, InterfacesWithCodeAreRetransformedAsClassesAre) {
  table_.classes = {"demo.Plain", "demo.Defaults", "demo.Statics", "demo.Abstract", "demo.Unlinked"};
  table_.interfaces = {{"demo.Defaults", {{"size", true}, {"apply", false}}},
                       {"demo.Statics", {{"<clinit>", false}, {"of", false}}},
                       {"demo.Abstract", {{"<clinit>", false}, {"run", true}}},
                       {"demo.Unlinked", {}}};
  table_.unlinked = {"demo.Unlinked"};
  const std::vector<std::string> withCode = {"demo.Defaults", "demo.Plain", "demo.Statics", "demo.Unlinked"};

  // An attach: its probe pass tags, its first profiling start retransforms.
  attachTags(false);
  loggedText([&] { Probes::retransformClassesForChangedProbes(&jni_, "apply probes after attach", true); });
  std::string log = loggedText([&] { retransformClassesLoadedBeforeAgentAttached(&jni_); });
  EXPECT_NE(log.find("Classes to retransform: 4 (loaded before agent attached)\n  demo.Defaults\n  demo.Plain\n"
                     "  demo.Statics\n  demo.Unlinked\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(allRetransformed(), withCode);

  table_.retransformed.clear();
  registerProbe("p/W", {{"demo.*", false}}, {});
  log = pass();
  EXPECT_NE(log.find("Classes to retransform: 4 (test)\n  demo.Defaults <<< p.W\n  demo.Plain <<< p.W\n"
                     "  demo.Statics <<< p.W\n  demo.Unlinked <<< p.W\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(allRetransformed(), withCode);
}

// The program's class loading takes the global lock in the load hook: the
// attach's pass over every loaded class leaves it free.
TEST_F(RetransformationTest, ClassLoadingTakesTheGlobalLockWhileTheAttachCollectsItsClasses) {
  table_.classes = {"demo.Base", "demo.Derived", "demo.Other"};
  attachTags();
  int looks = 0;
  bool lockedElsewhere = false;
  table_.onGetTag = [&] {
    if (looks++ == 0) lockedElsewhere = anotherThreadTakesTheGlobalLock();
  };
  loggedText([&] { retransformClassesLoadedBeforeAgentAttached(&jni_); });
  table_.onGetTag = nullptr;
  EXPECT_EQ(looks, 3);
  EXPECT_TRUE(lockedElsewhere);
  EXPECT_EQ(allRetransformed(), std::vector<std::string>({"demo.Base", "demo.Derived", "demo.Other"}));
}

// The JVM takes a batch all or nothing. A class it refuses for a fault of
// its own (an interface whose new bytes fail verification) leaves out
// itself, named in one line; an error of the JVM's leaves out its batch,
// in one line, without trying each class.
TEST_F(RetransformationTest, AClassTheJvmRefusesLeavesOutItselfAndNotItsBatch) {
  struct Case {
    const char* what;
    jvmtiError error;
    std::string line;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"its own fault", JVMTI_ERROR_FAILS_VERIFICATION,
       "error: class retransform failed: 62:JVMTI_ERROR_FAILS_VERIFICATION: demo.Broken\n", {"demo.Broken"}},
      {"the JVM's", JVMTI_ERROR_WRONG_PHASE, "error: class retransform failed: 112:OTHER\n",
       {"demo.C4", "demo.Broken", "demo.C6", "demo.C7"}},
  };
  table_.classes = {"demo.C0", "demo.C1", "demo.C2", "demo.C3", "demo.C4", "demo.Broken", "demo.C6", "demo.C7",
                    "demo.C8", "demo.C9"};
  table_.interfaces = {{"demo.Broken", {{"apply", false}}}};
  ourOptions.internalOptions.push("_on_attach_retransform_batch_size=4");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    table_.retransformed.clear();
    table_.failing = {{"demo.Broken", c.error}};
    attachTags();
    std::string log = loggedText([&] { retransformClassesLoadedBeforeAgentAttached(&jni_); });
    std::string failures;
    for (size_t at = log.find("class retransform failed"); at != std::string::npos;
         at = log.find("class retransform failed", at + 1)) {
      size_t start = log.rfind('\n', at) + 1;
      failures += log.substr(start, log.find('\n', at) + 1 - start);
    }
    EXPECT_EQ(failures, c.line) << log;
    std::vector<std::string> expected;
    for (const std::string& name : table_.classes) {
      if (std::find(c.left.begin(), c.left.end(), name) == c.left.end()) expected.push_back(name);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(allRetransformed(), expected);
    EXPECT_NE(log.find("Class retransform: 2 done, 0 remains\n"), std::string::npos) << log;
  }
  ourOptions.internalOptions.pop();
}

// At start every registered probe takes part, not only a changed one: the
// loaded classes its patterns match are retransformed, as at an attach. A
// class the JVM refuses for a fault of its own leaves out itself only, in
// one line that names it and its probe. Without a probe nothing is asked.
TEST_F(RetransformationTest, AtStartEveryProbeReachesTheLoadedClassesAndARefusedOneIsNamed) {
  table_.classes = {"java.util.HashMap", "java.util.ArrayList", "java.util.Broken", "demo.Other", "java.io.File"};
  std::string log = loggedText([&] { EXPECT_EQ(str(Probes::retransformClassesAtStart(&jni_)), ""); });
  EXPECT_EQ(log, "");
  EXPECT_TRUE(table_.retransformed.empty());

  registerProbe("p/W", {{"java.util.*", false}}, {});
  registerProbe("p/X", {{"demo.Other", false}}, {});
  // As registered at start: nothing is pending for a changed-probes pass.
  for (int i = 0; i < Probes::ourProbeDescriptors.length; i++) {
    Probes::ourProbeDescriptors[i]->status = PROBE_STATUS_APPLIED;
  }
  EXPECT_EQ(pass(), "Classes to retransform: 0 (test)\n");
  table_.failing = {{"java.util.Broken", JVMTI_ERROR_FAILS_VERIFICATION}};
  const std::string refused =
      "Probe p.W is not applied to java.util.Broken: the JVM refused to retransform that class "
      "(62:JVMTI_ERROR_FAILS_VERIFICATION)";
  log = loggedText([&] { EXPECT_EQ(str(Probes::retransformClassesAtStart(&jni_)), refused); });
  EXPECT_NE(log.find("Classes to retransform: 4 (probes at start)\n  demo.Other <<< p.X\n  java.util.ArrayList <<< "
                     "p.W\n  java.util.Broken <<< p.W\n  java.util.HashMap <<< p.W\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(refused), log.rfind(refused)) << log;
  EXPECT_NE(log.find(refused + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Class retransform failed"), std::string::npos) << log;
  EXPECT_EQ(allRetransformed(), std::vector<std::string>({"demo.Other", "java.util.ArrayList", "java.util.HashMap"}));
}

}  // namespace
