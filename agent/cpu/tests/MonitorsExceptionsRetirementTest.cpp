// Playing exception and monitor records, merging the rows of finished
// threads, clearing, the event-table wrapper's log line, and the retirement
// of ended threads with thread GC.
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "agent/cpu/tests/CpuTestSupport.h"
#include "cpu/EventRecords.h"
#include "cpu/CodePoints.h"
#include "cpu/Exceptions.h"
#include "cpu/Monitors.h"
#include "cpu/NodeTree.h"
#include "cpu/ThreadRetirement.h"
#include "db/DB.h"
#include "startup/AgentGlobals.h"
#include "startup/Options.h"

namespace kpxtest {
namespace {

class RecordingTest : public CpuTest {
 protected:
  std::vector<ThreadInfo*> myThreads;
  int mySavedLimit = 50;

  void SetUp() override {
    CpuTest::SetUp();
    Exceptions::reset();
    Monitors::reset();
    resetThreadRetirement();
    mySavedLimit = ourOptions.deadThreadLimit;
  }

  void TearDown() override {
    for (ThreadInfo* t : myThreads) delete t;
    ourOptions.deadThreadLimit = mySavedLimit;
    Exceptions::reset();
    Monitors::reset();
    resetThreadRetirement();
    CpuTest::TearDown();
  }

  ThreadInfo* thread(const char* name = "t") {
    ThreadInfo* t = new ThreadInfo(XStringImpl<char>(name), XStringImpl<char>(""), 9, 9, nullptr, false);
    myThreads.push_back(t);
    return t;
  }

  // A node whose path is the given methods, outermost first.
  int node(ThreadInfo* t, std::vector<int> path) {
    int n = 0;
    for (int m : path) n = t->getNodeTree()->getChildNode(n, m, 0);
    return n;
  }

  void play(ThreadInfo* t) {
    LockHolder lock(&ourLock, "RecordingTest:play");
    t->playEvents(lock);
  }

  void exception(ThreadInfo* t, int throwNode, int catchNode, int classId, int id) {
    int r[5] = {EVENT_EXCEPTION, throwNode, catchNode, classId, id};
    t->appendEvent(r, 5, nullptr);
  }

  void begin(ThreadInfo* t, int classId, int n, long time, int owner) {
    int r[6] = {EVENT_MONITOR_ENTER_BEGIN, classId, n, 0, 0, owner};
    putLong(r + 3, time);
    t->appendEvent(r, 6, nullptr);
  }

  void end(ThreadInfo* t, int classId, int n, long time) {
    int r[5] = {EVENT_MONITOR_ENTER_END, classId, n, 0, 0};
    putLong(r + 3, time);
    t->appendEvent(r, 5, nullptr);
  }

  std::vector<ExceptionRecord> exceptionRows() {
    std::vector<ExceptionRecord> rows;
    for (int i = 1; i < 64; i++) {
      ExceptionRecord* r = db()->exceptionTable->getRecord(i, false);
      if (r != nullptr && r->stamp > 0) rows.push_back(*r);
    }
    return rows;
  }

  std::vector<MonitorRecord> monitorRows() {
    std::vector<MonitorRecord> rows;
    for (int i = 1; i < db()->monitorTable->store.capacity; i++) {
      MonitorRecord* r = db()->monitorTable->getRecord(i, false);
      if (r != nullptr && r->stamp > 0) rows.push_back(*r);
    }
    return rows;
  }

  int frameOf(ThreadInfo* t, int n) { return t->getFrameFromNode(n); }
};

// ---- exceptions

TEST_F(RecordingTest, ARethrownExceptionEndsAtItsFirstThrowAndLastCatch) {
  ThreadInfo* t = thread();
  int m1 = method("A", "thrower"), m2 = method("A", "middle"), m3 = method("A", "catcher");
  int cls = StringPool::getStrIDImpl("java.lang.IllegalStateException", true);
  int thrown = node(t, {m3, m2, m1}), middle = node(t, {m3, m2}), outer = node(t, {m3});
  exception(t, thrown, middle, cls, 5);
  exception(t, middle, outer, cls, 5);
  // Another object at the same sites counts on its own.
  exception(t, thrown, middle, cls, 6);
  play(t);
  std::vector<ExceptionRecord> rows = exceptionRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].throwFrame, frameOf(t, thrown));
  EXPECT_EQ(rows[0].catchFrame, frameOf(t, middle));
  EXPECT_EQ(rows[0].count, 1) << "moved on once, then counted again for id 6";
  EXPECT_EQ(rows[1].throwFrame, frameOf(t, thrown));
  EXPECT_EQ(rows[1].catchFrame, frameOf(t, outer));
  EXPECT_EQ(rows[1].count, 1);
  EXPECT_EQ(rows[1].trn, t->trn);
}

// The exception callbacks as the JVM calls them, one script per shape: an
// object thrown again after others in between, and throws that native code
// or the JVM catches before the Java catcher that the event names. Each
// object counts once, at its first throw site and its last catch site
// ("-": no Java code caught it).
TEST_F(RecordingTest, EveryExceptionObjectCountsOnceHoweverItTravels) {
  struct Event {
    bool thrown;  // else caught
    int object;
    const char* exceptionClass;
    std::vector<const char*> stack;  // top first; a name ending in "*" is native
    const char* catcher;             // of a throw; null: none
  };
  struct Case {
    const char* what;
    const char* threadName;
    std::vector<Event> events;
    bool threadEnds;
    std::vector<std::string> rows;  // "class thrower>catcher xN"; a row the count moved on from goes
    // Throws in a traced method: its frame is the thread's tracing frame.
    bool traced = false;
  };
  const std::vector<const char*> RUN = {"process", "run"};
  // A finally that tries `tries` things, each failing and caught, before
  // the exception goes on.
  auto finallyThatTries = [](int tries) {
    std::vector<Event> events = {{true, 1, "Transfer", {"transfer", "process", "run"}, "process"},
                                 {false, 1, "Transfer", {"process", "run"}, nullptr}};
    for (int i = 0; i < tries; i++) {
      events.push_back({true, 10 + i, "Warning", {"close", "process", "run"}, "process"});
      events.push_back({false, 10 + i, "Warning", {"process", "run"}, nullptr});
    }
    events.push_back({true, 1, "Transfer", {"process", "run"}, "run"});
    events.push_back({false, 1, "Transfer", {"run"}, nullptr});
    return Case{"a finally that tries things before the exception goes on",
                "worker",
                events,
                false,
                {"Transfer transfer>run x1", "Warning close>process x" + std::to_string(tries)}};
  };
  const Case cases[] = {
      {"a rollback that throws and catches in the catch block before the rethrow",
       "worker",
       {{true, 1, "Transfer", {"transfer", "process", "run"}, "process"},
        {false, 1, "Transfer", RUN, nullptr},
        {true, 2, "Warning", {"rollback", "process", "run"}, "rollback"},
        {false, 2, "Warning", {"rollback", "process", "run"}, nullptr},
        {true, 1, "Transfer", RUN, "run"},
        {false, 1, "Transfer", {"run"}, nullptr}},
       false,
       {"Transfer transfer>run x1", "Warning rollback>rollback x1"}},
      finallyThatTries(7),
      finallyThatTries(8),
      finallyThatTries(100),
      finallyThatTries(3000),
      {"a reflective call through the native accessor wraps the exception",
       "worker",
       {{true, 1, "Illegal", {"target", "invoke0*", "invoke", "run"}, "run"},
        {true, 2, "Wrapper", {"invoke0*", "invoke", "run"}, "run"},
        {false, 2, "Wrapper", {"run"}, nullptr}},
       false,
       {"Illegal target>- x1", "Wrapper invoke0>run x1"}},
      {"a JNI callback's exception that its native caller keeps",
       "worker",
       {{true, 1, "Callback", {"callee", "callBack*", "run"}, "run"}},
       false,
       {"Callback callee>- x1"}},
      {"a JNI callback's exception that its native caller keeps, thrown in a traced method",
       "worker",
       {{true, 1, "Callback", {"callee", "callBack*", "run"}, "run"}},
       false,
       {"Callback callee>- x1"},
       true},
      {"a JNI callback's exception that its native caller passes on",
       "worker",
       {{true, 1, "Callback", {"callee", "callBack*", "run"}, "run"}, {false, 1, "Callback", {"run"}, nullptr}},
       false,
       {"Callback callee>run x1"}},
      {"a JNI callback's exception that its native caller throws again",
       "worker",
       {{true, 1, "Callback", {"callee", "callBack*", "run"}, "run"},
        {true, 1, "Callback", {"callBack*", "run"}, "run"},
        {false, 1, "Callback", {"run"}, nullptr}},
       false,
       {"Callback callee>run x1"}},
      {"a static initializer's failure, wrapped by the JVM",
       "worker",
       {{true, 1, "Illegal", {"compute", "<clinit>", "run"}, "run"},
        {true, 2, "Wrapper", {"run"}, "run"},
        {false, 2, "Wrapper", {"run"}, nullptr}},
       false,
       {"Illegal compute>- x1", "Wrapper run>run x1"}},
      {"the JVM keeps it and the thread ends",
       "worker",
       {{true, 1, "NotFound", {"loadClass", "run"}, "run"}},
       true,
       {"NotFound loadClass>- x1"}},
      {"thrown and caught in the top method of a stack that a reflective call started",
       "worker",
       {{true, 1, "Transfer", {"transfer", "invoke0*", "run"}, "transfer"},
        {false, 1, "Transfer", {"transfer", "invoke0*", "run"}, nullptr}},
       false,
       {"Transfer transfer>transfer x1"}},
      {"the agent's own thread",
       "KPXAgent-Triggers",
       {{true, 1, "NotFound", {"loadClass", "run"}, "run"}, {false, 1, "NotFound", {"run"}, nullptr}},
       false,
       {}},
  };
  FakeClass* app = fake.addClass("Lapp/Shop;", "Shop.java");
  std::map<std::string, FakeMethod*> methods;
  std::map<std::string, FakeClass*> classes;
  auto methodNamed = [&](std::string name) {
    bool isNative = name.back() == '*';
    if (isNative) name.pop_back();
    FakeMethod*& m = methods[name];
    if (m == nullptr) {
      m = fake.addMethod(app, name, "()V");
      m->isNative = isNative;
    }
    return m;
  };
  auto methodName = [&](int frame) {
    if (frame == 0) return std::string("-");
    int m = CodePointStorage::getMethod(ourFrameTable->getRecord(frame, false)->codePoint);
    return textOf(ourMethodTable->getRecord(m, false)->methodName);
  };
  ourJVMTI_Exceptions_class2classNameStrID = fake.jvmti();
  // No tracing: no exits by exception to tell apart.
  long savedCapabilities = ourCapabilities;
  ourCapabilities &= ~CAPABILITY_TRACING;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.what << ", " << c.events.size() << " events");
    Exceptions::reset();
    db()->exceptionTable->clearTable();
    fake.tags.clear();
    ThreadInfo* t = thread(c.threadName);
    if (c.traced) {
      XNodeTree* tree = t->getNodeTree();
      std::vector<int> path;
      for (const char* name : {"run", "callBack*", "callee"}) {
        path.push_back(tree->getMethodById(fake.jni(), FakeJvmtiEnv::idOf(methodNamed(name))));
      }
      t->traced = true;
      t->tracingFrame = frameOf(t, node(t, path));
    }
    for (const Event& e : c.events) {
      fake.currentStack.clear();
      for (const char* name : e.stack) fake.currentStack.push_back({methodNamed(name), 0});
      FakeClass*& klass = classes[e.exceptionClass];
      if (klass == nullptr) klass = fake.addClass(std::string("Lapp/") + e.exceptionClass + ";", "");
      fake.objectClass = klass;
      jobject object = reinterpret_cast<jobject>(static_cast<intptr_t>(0x1000 + e.object));
      CodeLocation top{FakeJvmtiEnv::idOf(fake.currentStack[0].method), 0};
      if (e.thrown) {
        CodeLocation catcher{e.catcher == nullptr ? nullptr : FakeJvmtiEnv::idOf(methodNamed(e.catcher)), 0};
        Exceptions::handleException(NoLock(), fake.jni(), t, object, top, catcher);
      } else {
        Exceptions::handleExceptionCatch(NoLock(), fake.jni(), t, object, top);
      }
    }
    if (c.threadEnds) Exceptions::settleAtThreadEnd(t);
    play(t);
    std::vector<std::string> rows;
    for (const ExceptionRecord& r : exceptionRows()) {
      rows.push_back(textOf(r.className).substr(4) + " " + methodName(r.throwFrame) + ">" + methodName(r.catchFrame) +
                     " x" + std::to_string(r.count));
    }
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, c.rows);
  }
  ourCapabilities = savedCapabilities;
  ourJVMTI_Exceptions_class2classNameStrID = nullptr;
  fake.objectClass = nullptr;
}

// The objects a thread holds for its playback: one thrown again after
// thousands of others that the JVM collected meanwhile still moves its
// count, while the thread lets go of the collected ones (their weak
// references and their rows); one object thrown on two threads in turn,
// with more others between than any short memory keeps, counts once in
// each; at the thread's end every reference goes.
TEST_F(RecordingTest, ThrownObjectsAreHeldWhileAliveAndCountOncePerThread) {
  FakeClass* app = fake.addClass("Lapp/Desk;", "Desk.java");
  FakeMethod* fail = fake.addMethod(app, "fail", "()V");
  FakeMethod* serve = fake.addMethod(app, "serve", "()V");
  FakeMethod* run = fake.addMethod(app, "run", "()V");
  FakeClass* conflict = fake.addClass("Lapp/Conflict;", "");
  FakeClass* warning = fake.addClass("Lapp/Warning;", "");
  ourJVMTI_Exceptions_class2classNameStrID = fake.jvmti();
  long savedCapabilities = ourCapabilities;
  ourCapabilities &= ~CAPABILITY_TRACING;
  auto object = [](int n) { return reinterpret_cast<jobject>(static_cast<intptr_t>(0x1000 + n)); };
  // Thrown in fail(), caught in serve() or, with `outer`, in run().
  auto throwAndCatch = [&](ThreadInfo* t, FakeClass* klass, int n, bool outer) {
    fake.objectClass = klass;
    fake.currentStack = {{fail, 0}, {serve, 0}, {run, 0}};
    CodeLocation catcher{FakeJvmtiEnv::idOf(outer ? run : serve), 0};
    Exceptions::handleException(NoLock(), fake.jni(), t, object(n), {FakeJvmtiEnv::idOf(fail), 0}, catcher);
    fake.currentStack.erase(fake.currentStack.begin(), fake.currentStack.begin() + (outer ? 2 : 1));
    CodeLocation caught{FakeJvmtiEnv::idOf(fake.currentStack[0].method), 0};
    Exceptions::handleExceptionCatch(NoLock(), fake.jni(), t, object(n), caught);
  };

  ThreadInfo* t = thread("worker");
  throwAndCatch(t, conflict, 1, false);
  const int OTHERS = 5000;
  for (int i = 0; i < OTHERS; i++) {
    throwAndCatch(t, warning, 10 + i, false);
    fake.collected.insert(object(10 + i));
  }
  // One more throw lets go of the last ones collected.
  throwAndCatch(t, warning, 9, false);
  throwAndCatch(t, conflict, 1, true);
  play(t);
  int64_t conflicts = 0, warnings = 0, conflictRows = 0;
  for (const ExceptionRecord& r : exceptionRows()) {
    if (textOf(r.className) == "app.Conflict") {
      conflicts += r.count;
      if (r.count != 0) conflictRows++;
    } else {
      warnings += r.count;
    }
  }
  EXPECT_EQ(conflicts, 1);
  EXPECT_EQ(conflictRows, 1);
  EXPECT_EQ(warnings, OTHERS + 1);
  EXPECT_LT(fake.weakReferences.size(), 300u) << "the collected objects are let go of";
  EXPECT_EQ(fake.weakReferences.count(object(1)), 1u);
  EXPECT_LT(t->exceptionMemo.remembered(), 300) << "and their rows forgotten";

  // One object on two threads, in turn, with 20 others between.
  Exceptions::reset();
  db()->exceptionTable->clearTable();
  fake.tags.clear();
  ThreadInfo* a = thread("a");
  ThreadInfo* b = thread("b");
  for (int round = 0; round < 3; round++) {
    for (ThreadInfo* x : {a, b}) {
      throwAndCatch(x, conflict, 1, round == 2);
      for (int i = 0; i < 20; i++) throwAndCatch(x, warning, 100 + round * 1000 + i + (x == a ? 0 : 500), false);
    }
  }
  play(a);
  play(b);
  std::map<int, int64_t> conflictsByThread;
  for (const ExceptionRecord& r : exceptionRows()) {
    if (textOf(r.className) == "app.Conflict") conflictsByThread[r.trn] += r.count;
  }
  EXPECT_EQ(conflictsByThread, (std::map<int, int64_t>{{a->trn, 1}, {b->trn, 1}}));

  // A collection between two throws: what died with it goes at the next
  // throw, however few were held, and a survivor stays.
  fake.weakReferences.clear();
  ThreadInfo* quiet = thread("quiet");
  throwAndCatch(quiet, conflict, 7000, false);
  for (int i = 0; i < 20; i++) {
    throwAndCatch(quiet, warning, 7001 + i, false);
    fake.collected.insert(object(7001 + i));
  }
  throwAndCatch(quiet, warning, 7100, false);
  EXPECT_EQ(fake.weakReferences.size(), 2u) << "the survivor and the newest";
  EXPECT_EQ(fake.weakReferences.count(object(7000)), 1u);

  // Ended: every reference goes.
  fake.weakReferences.clear();
  ThreadInfo* ending = thread("ending");
  throwAndCatch(ending, conflict, 7, false);
  EXPECT_EQ(fake.weakReferences.size(), 1u);
  ending->exceptionMemo.releaseHeld(fake.jni());
  EXPECT_TRUE(fake.weakReferences.empty());

  ourCapabilities = savedCapabilities;
  ourJVMTI_Exceptions_class2classNameStrID = nullptr;
  fake.objectClass = nullptr;
  fake.collected.clear();
}

TEST_F(RecordingTest, UncaughtNamelessAndTracedThrows) {
  struct Case {
    const char* what;
    bool tracingFrameKnown;
    int throwNode;  // 0: a real node
    int classId;
    const char* warning;
  };
  const Case cases[] = {
      {"uncaught, no class", false, 0, 0, nullptr},
      {"traced, frame at play time", true, -1, 0, nullptr},
      {"traced, no open call", false, -1, 7, "warning: p_e: 1: -1 0 7 3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Exceptions::reset();
    db()->exceptionTable->clearTable();
    ThreadInfo* t = thread();
    int n = node(t, {method("B", "m")});
    t->tracingFrame = c.tracingFrameKnown ? 42 : -1;
    exception(t, c.throwNode == 0 ? n : c.throwNode, 0, c.classId, 3);
    std::string log = logAppendedBy([&] { play(t); });
    std::vector<ExceptionRecord> rows = exceptionRows();
    if (c.warning != nullptr) {
      EXPECT_NE(log.find(c.warning), std::string::npos) << log;
      EXPECT_TRUE(rows.empty());
      continue;
    }
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].throwFrame, c.tracingFrameKnown ? 42 : frameOf(t, n));
    EXPECT_EQ(rows[0].catchFrame, 0);
    EXPECT_EQ(textOf(rows[0].className), "<unknown>");
  }
}

TEST_F(RecordingTest, MergingAndClearingExceptions) {
  ThreadInfo* a = thread("a");
  ThreadInfo* b = thread("b");
  ThreadInfo* keep = thread("keep");
  int m = method("C", "m"), k = method("C", "k");
  for (ThreadInfo* t : {a, b, a, keep}) {
    exception(t, node(t, {k, m}), node(t, {k}), 9, 0);
    play(t);
  }
  XSet<int> set(100);
  set.add(a->trn);
  set.add(b->trn);
  {
    LockHolder lock(&ourLock, "RecordingTest:merge");
    Exceptions::mergeExceptionUsage(lock, &set);
  }
  std::vector<ExceptionRecord> rows = exceptionRows();
  ASSERT_EQ(rows.size(), 2u);
  long merged = 0, kept = 0;
  for (const ExceptionRecord& r : rows) {
    if (r.trn == ourOldestFinishedThreads->trn) merged += r.count;
    if (r.trn == keep->trn) kept += r.count;
  }
  EXPECT_EQ(merged, 3);
  EXPECT_EQ(kept, 1);
  // The merged threads' rows are deleted for the readers.
  EXPECT_LT(db()->exceptionTable->getRecord(1, false)->stamp, 0);

  {
    LockHolder lock(&ourLock, "RecordingTest:null");
    EXPECT_THROW(Exceptions::mergeExceptionUsage(lock, nullptr), KPXRuntimeException);
  }
  db()->currentStamp = 77;
  exception(keep, node(keep, {m}), 0, 9, 0);
  {
    LockHolder lock(&ourLock, "RecordingTest:clear");
    Exceptions::clearExceptions(lock);
  }
  EXPECT_TRUE(exceptionRows().empty()) << "the pending record was played before the clear";
  EXPECT_EQ(Exceptions::ourExceptionKey2DBIndex->count, 0);
  EXPECT_EQ(db()->tableGenerationTable->getRecordModificationStamp(TABLE_EXCEPTION), 77);
}

// ---- monitors

TEST_F(RecordingTest, MonitorWaitsPairBeginWithEnd) {
  ourStatus |= 0x80;
  int m = method("D", "run"), w1 = method("D", "waitHere"), w2 = method("D", "enteredHere");
  struct Case {
    const char* what;
    bool noStack;
    long beginTime, endTime;
    long expectTime;
  };
  const Case cases[] = {
      {"stacks", false, 1000, 5000, 4000},
      {"no stacks", true, 1000, 3500, 2500},
      {"clock backwards", false, 9000, 5000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Monitors::reset();
    db()->monitorTable->clearTable();
    Monitors::ourNoStack = c.noStack;
    ThreadInfo* t = thread();
    int beginNode = c.noStack ? 1 : node(t, {m, w1});
    int endNode = node(t, {m, w2});
    begin(t, 11, beginNode, c.beginTime, 4);
    end(t, 11, endNode, c.endTime);
    // An end without a begin is ignored.
    end(t, 11, endNode, c.endTime + 100);
    play(t);
    std::vector<MonitorRecord> rows = monitorRows();
    // The begin made its own row (waits 0) unless stacks are off.
    const MonitorRecord* counted = nullptr;
    for (const MonitorRecord& r : rows) {
      if (r.waitCount > 0) counted = &r;
    }
    ASSERT_NE(counted, nullptr);
    EXPECT_EQ(rows.size(), c.noStack ? 1u : 2u);
    EXPECT_EQ(counted->frame, c.noStack ? 1 : frameOf(t, endNode)) << "the end's stack";
    EXPECT_EQ(counted->ownerTrn, 4) << "the begin's owner";
    EXPECT_EQ(counted->className, 11);
    EXPECT_EQ(counted->waitCount, 1);
    EXPECT_EQ(counted->waitTimeNs, c.expectTime);
  }
  Monitors::ourNoStack = false;
  ourStatus &= ~0x80L;
  ThreadInfo* off = thread();
  int n = node(off, {m});
  begin(off, 11, n, 1, 4);
  end(off, 11, n, 2);
  db()->monitorTable->clearTable();
  play(off);
  EXPECT_TRUE(monitorRows().empty()) << "monitor profiling switched off before playback";
}

// Threads blocked at the exit are in their callbacks as the VM ends: a
// lookup that finds it gone drops the event instead of failing the callback.
TEST_F(RecordingTest, MonitorCallbacksThatTheVmEndsUnderDropTheirEvent) {
  ourStatus |= 0x80;
  FakeClass* account = fake.addClass("Lcom/x/Account;", "Account.java");
  FakeMethod* run = fake.addMethod(account, "run", "()V", {{0, 10}});
  fake.currentStack = {{run, 0}};
  fake.objectClass = account;
  ourJVMTI_MonitorProfiling = fake.jvmti();
  jobject monitor = reinterpret_cast<jobject>(0x77);
  // A contended enter and its entered, the VM ending after the given number
  // of live-phase calls (owner, the monitor's and the class's tags, the
  // stack); the waits counted.
  auto enterAndLeave = [&](int calls) {
    Monitors::reset();
    db()->monitorTable->clearTable();
    fake.tags.clear();
    ThreadInfo* t = thread();
    fake.currentLocalStorage = t;
    fake.phase = JVMTI_PHASE_LIVE;
    fake.liveCallsBeforeEnd = calls;
    EXPECT_NO_THROW(Monitors::monitorEnterImpl(fake.jni(), monitor, true));
    EXPECT_NO_THROW(Monitors::monitorEnteredImpl(fake.jni(), monitor, true));
    play(t);
    int waits = 0;
    for (const MonitorRecord& r : monitorRows()) waits += r.waitCount;
    return waits;
  };
  const int outlived = 1000;
  ASSERT_EQ(enterAndLeave(outlived), 1);
  const int allCalls = outlived - fake.liveCallsBeforeEnd;
  ASSERT_GE(allCalls, 6);
  for (int calls = 0; calls < allCalls; calls++) {
    SCOPED_TRACE(calls);
    EXPECT_EQ(enterAndLeave(calls), 0);
    EXPECT_EQ(fake.phase, JVMTI_PHASE_DEAD);
  }
  fake.liveCallsBeforeEnd = -1;
  fake.phase = JVMTI_PHASE_LIVE;
  fake.currentLocalStorage = nullptr;
  ourJVMTI_MonitorProfiling = nullptr;
  ourStatus &= ~0x80L;
}

TEST_F(RecordingTest, MergingAndClearingMonitors) {
  ourStatus |= 0x80;
  ThreadInfo* a = thread("a");
  ThreadInfo* b = thread("b");
  int m = method("E", "m");
  for (ThreadInfo* t : {a, b}) {
    int n = node(t, {m});
    begin(t, 12, n, 100, 3);
    end(t, 12, n, 600);
    play(t);
  }
  XSet<int> set(100);
  set.add(a->trn);
  set.add(b->trn);
  {
    LockHolder lock(&ourLock, "RecordingTest:mmerge");
    Monitors::mergeMonitorUsage(lock, &set);
  }
  std::vector<MonitorRecord> rows = monitorRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].trn, ourOldestFinishedThreads->trn);
  EXPECT_EQ(rows[0].ownerTrn, 3);
  EXPECT_EQ(rows[0].waitCount, 2);
  EXPECT_EQ(rows[0].waitTimeNs, 1000);
  db()->currentStamp = 55;
  {
    LockHolder lock(&ourLock, "RecordingTest:mclear");
    Monitors::clearMonitorData(lock);
  }
  EXPECT_TRUE(monitorRows().empty());
  EXPECT_EQ(Monitors::ourMonitorKey2DBIndex->count, 0);
  EXPECT_EQ(db()->tableGenerationTable->getRecordModificationStamp(TABLE_MONITOR), 55);
  ourStatus &= ~0x80L;
}

// A wait is a row whose owner is its own thread: merged, it is a wait of
// "<Oldest finished threads>". A block keeps the owner that held the lock,
// whether that thread lives on or is merged too. 500 threads in one merge;
// then thread GC keeps only the merged thread that is still named as an
// owner.
TEST_F(RecordingTest, MergedWaitsStayWaitsAndBlocksKeepTheirOwners) {
  ourStatus |= 0x80;
  ThreadInfo* live = thread("live");
  std::vector<ThreadInfo*> ended;
  for (int i = 0; i < 500; i++) ended.push_back(thread("ended"));
  ThreadInfo* first = ended[0];
  const int WAITED = 12, BLOCKED_BY_LIVE = 13, BLOCKED_BY_FIRST = 14;
  int m = method("P", "acquire");
  XSet<int> set(100);
  for (ThreadInfo* t : ended) {
    int n = node(t, {m});
    begin(t, WAITED, n, 100, t->trn);
    end(t, WAITED, n, 300);
    begin(t, BLOCKED_BY_LIVE, n, 100, live->trn);
    end(t, BLOCKED_BY_LIVE, n, 110);
    // The first thread's own entry is a wait.
    begin(t, BLOCKED_BY_FIRST, n, 100, first->trn);
    end(t, BLOCKED_BY_FIRST, n, 101);
    play(t);
    set.add(t->trn);
  }
  {
    LockHolder lock(&ourLock, "RecordingTest:wmerge");
    Monitors::mergeMonitorUsage(lock, &set);
  }
  int oldest = ourOldestFinishedThreads->trn;
  struct Expected {
    int classId;
    int owner;
    long waits;
    long ns;
  };
  const Expected expected[] = {
      {WAITED, oldest, 500, 500 * 200},
      {BLOCKED_BY_LIVE, live->trn, 500, 500 * 10},
      {BLOCKED_BY_FIRST, oldest, 1, 1},
      {BLOCKED_BY_FIRST, first->trn, 499, 499},
  };
  std::vector<MonitorRecord> rows = monitorRows();
  EXPECT_EQ(rows.size(), 4u);
  for (const Expected& e : expected) {
    SCOPED_TRACE(testing::Message() << "class " << e.classId << " owner " << e.owner);
    int found = 0;
    for (const MonitorRecord& r : rows) {
      if (r.className != e.classId || r.ownerTrn != e.owner) continue;
      found++;
      EXPECT_EQ(r.trn, oldest);
      EXPECT_EQ(r.frame, frameOf(first, node(first, {m})));
      EXPECT_EQ(r.waitCount, e.waits);
      EXPECT_EQ(r.waitTimeNs, e.ns);
    }
    EXPECT_EQ(found, 1);
  }
  for (ThreadInfo* t : ended) db()->threadTable->getRecord(t->threadRecordIndex, false)->tfiIndex = 0;
  {
    LockHolder lock(&ourLock, "RecordingTest:wgc");
    collectGarbageTRNs(lock);
  }
  int kept = 0;
  for (ThreadInfo* t : ended) {
    if (db()->threadTable->getRecord(t->threadRecordIndex, false)->stamp > 0) kept++;
  }
  EXPECT_EQ(kept, 1);
  EXPECT_GT(db()->threadTable->getRecord(first->threadRecordIndex, false)->stamp, 0);
  ourStatus &= ~0x80L;
}

TEST_F(RecordingTest, TableWrapperLogsItsFirstLineOnce) {
  struct Case {
    const char* description;
    std::string line;
  };
  const Case cases[] = {
      {"Thread block\n4\nuptime_ns\n1\nuptime_ns.end\n1\nthread\n0\nframe\n0\n",
       "table created in native code: \"Thread block\" -> 32\n"},
      {"Broken", "table created in native code: \"Broken\" -> -4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    TableWrapper wrapper(c.description);
    int id = 0;
    std::string log = logAppendedBy([&] { id = wrapper.getTableIndex(); });
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    std::string again = logAppendedBy([&] { EXPECT_EQ(wrapper.getTableIndex(), id); });
    EXPECT_EQ(again.find("table created"), std::string::npos);
  }
}

// ---- thread end and retirement

TEST_F(RecordingTest, TheSixtyFirstEndMergesElevenThreads) {
  ourOptions.deadThreadLimit = 50;
  std::vector<int> trns;
  std::vector<int> rows;
  for (int i = 0; i < 61; i++) {
    ThreadInfo* t = new ThreadInfo(XStringImpl<char>("w"), XStringImpl<char>(""), 9, 9, nullptr, false);
    LockHolder lock(&ourLock, "RecordingTest:end");
    t->onThreadStart(lock);
    trns.push_back(t->trn);
    rows.push_back(t->threadRecordIndex);
    t->onThreadEnd(lock);
    delete t;
    if (i == 59) {
      EXPECT_EQ(ourFinishedThreadTRNs.length, 60) << "no merge at 60";
    }
  }
  ASSERT_EQ(ourFinishedThreadTRNs.length, 50);
  EXPECT_EQ(ourFinishedThreadTRNs[0], trns[11]);
  EXPECT_EQ(ourFinishedThreadTRNs[49], trns[60]);
  for (int i = 0; i < 61; i++) {
    ThreadRecord* row = db()->threadTable->getRecord(rows[i], false);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->tfiIndex == 0, i < 11) << i;
    EXPECT_GT(row->endUptimeNs, 0);
  }
}

TEST_F(RecordingTest, MergeStartWaitsWhileNothingIsRecorded) {
  ourOptions.deadThreadLimit = 1;
  long saved = ourStatus;
  auto endOne = [&] {
    ThreadInfo* t = new ThreadInfo(XStringImpl<char>("w"), XStringImpl<char>(""), 9, 9, nullptr, false);
    LockHolder lock(&ourLock, "RecordingTest:end2");
    t->onThreadStart(lock);
    t->onThreadEnd(lock);
    delete t;
  };
  for (int i = 0; i < 3; i++) endOne();
  int firstTrn = ourFinishedThreadTRNs[0];
  ourStatus = 0;
  // The first end with status 0 puts the merge start at 3: the 12th entry
  // merges only the entries from there on, up to the newest one.
  for (int i = 0; i < 9; i++) endOne();
  EXPECT_EQ(ourFinishedThreadTRNs.length, 4) << "3 kept below the merge start, 1 newest";
  EXPECT_EQ(ourFinishedThreadTRNs[0], firstTrn);
  ourStatus = saved;
  // An end while recording moves the merge start back to 0.
  for (int i = 0; i < 8; i++) endOne();
  EXPECT_EQ(ourFinishedThreadTRNs.length, 1);
  EXPECT_NE(ourFinishedThreadTRNs[0], firstTrn);
}

TEST_F(RecordingTest, ThreadGcDeletesUnreferencedMergedRows) {
  ourStatus |= 0x80;
  ThreadInfo* owner = thread("owner");
  ThreadInfo* plain = thread("plain");
  ThreadInfo* live = thread("live");
  int m = method("F", "m");
  int n = node(live, {m});
  begin(live, 12, n, 1, owner->trn);
  end(live, 12, n, 2);
  play(live);
  for (ThreadInfo* t : {owner, plain}) db()->threadTable->getRecord(t->threadRecordIndex, false)->tfiIndex = 0;
  // Four pseudo threads and three threads: live rows 7, the owner kept.
  std::string log = logAppendedBy([&] {
    LockHolder lock(&ourLock, "RecordingTest:gc");
    collectGarbageTRNs(lock);
    collectGarbageTRNs(lock);
  });
  EXPECT_NE(log.find("TRN: gc #0 7-1=6 ms="), std::string::npos) << log;
  EXPECT_NE(log.find("TRN: gc #1 6-0 ms="), std::string::npos) << log;
  EXPECT_EQ(db()->threadTable->getRecord(plain->threadRecordIndex, false)->stamp < 0, true);
  EXPECT_GT(db()->threadTable->getRecord(owner->threadRecordIndex, false)->stamp, 0);
  ourStatus &= ~0x80L;
}

// Owners that ended and were merged, and whose rows no monitor row names
// yet: one named by a block still in a live thread's buffer, one by a block
// played but not ended. Thread GC keeps both rows and deletes the row that
// nothing names; the blocks, played, name rows that exist. A block that a
// thread appends after its owner's row went (the owner met just before it
// ended) names "<Oldest finished threads>", where the owner's data went.
TEST_F(RecordingTest, ThreadGcKeepsTheOwnersOfBlocksToCome) {
  ourStatus |= 0x80;
  int m = method("Q", "serve");
  auto endedAndMerged = [&](const char* name) {
    LockHolder lock(&ourLock, "RecordingTest:ended");
    ThreadInfo* t = new ThreadInfo(XStringImpl<char>(name), XStringImpl<char>(""), 9, 9, nullptr, false);
    t->onThreadStart(lock);
    t->onThreadEnd(lock);
    int trn = t->trn;
    int row = t->threadRecordIndex;
    delete t;
    db()->threadTable->getRecord(row, false)->tfiIndex = 0;
    return std::make_pair(trn, row);
  };
  auto rowExists = [&](int row) { return db()->threadTable->getRecord(row, false)->stamp > 0; };
  auto [unplayedOwner, unplayedRow] = endedAndMerged("owner-of-unplayed");
  auto [pendingOwner, pendingRow] = endedAndMerged("owner-of-pending");
  auto [nobody, nobodyRow] = endedAndMerged("named-by-nobody");
  ThreadInfo* waiting = thread("waiting");
  ThreadInfo* blocked = thread("blocked");
  {
    LockHolder lock(&ourLock, "RecordingTest:start");
    waiting->onThreadStart(lock);
    blocked->onThreadStart(lock);
  }
  int n = node(waiting, {m});
  begin(waiting, 21, n, 100, unplayedOwner);
  begin(blocked, 22, node(blocked, {m}), 100, pendingOwner);
  play(blocked);
  // The begin made a row naming the owner: the test is of a pending begin
  // alone.
  db()->monitorTable->clearTable();
  Monitors::ourMonitorKey2DBIndex->clearMap();
  {
    LockHolder lock(&ourLock, "RecordingTest:gc1");
    collectGarbageTRNs(lock);
  }
  EXPECT_TRUE(rowExists(unplayedRow)) << "named by a block in a buffer";
  EXPECT_TRUE(rowExists(pendingRow)) << "named by a pending block";
  EXPECT_FALSE(rowExists(nobodyRow));

  // Met before it ended, appended after its row went.
  begin(blocked, 23, node(blocked, {m}), 300, nobody);
  end(waiting, 21, n, 200);
  end(blocked, 23, node(blocked, {m}), 400);
  play(waiting);
  play(blocked);
  std::map<int, int> ownerOfClass;
  for (const MonitorRecord& r : monitorRows()) {
    if (r.waitCount > 0) ownerOfClass[r.className] = r.ownerTrn;
  }
  EXPECT_EQ(ownerOfClass, (std::map<int, int>{{21, unplayedOwner}, {23, ourOldestFinishedThreads->trn}}));
  {
    LockHolder lock(&ourLock, "RecordingTest:stop");
    ourAllThreadInfos.remove(waiting);
    ourAllThreadInfos.remove(blocked);
  }
  ourStatus &= ~0x80L;
}

}  // namespace
}  // namespace kpxtest
