// Where a thread's OS thread came from, against a JavaVM made of a table:
// a thread that attaches itself is marked while the JVM attaches it (its
// start event comes then), the thread that creates the JVM for good, every
// other thread counts as made by the JVM; a table the process may not
// write stays as it was, and then no thread counts as made by the JVM.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <thread>

#include "startup/ThreadOrigin.h"

namespace kpxtest {
namespace {

// What the start event posted inside an attach would find.
bool seenInsideAttach = true;
int getEnvCalls = 0;

jint JNICALL fakeAttach(JavaVM*, void** env, void*) {
  seenInsideAttach = isThreadMadeByTheJvm();
  *env = nullptr;
  return JNI_OK;
}

jint JNICALL fakeGetEnv(JavaVM*, void** env, jint) {
  getEnvCalls++;
  *env = nullptr;
  return JNI_EDETACHED;
}

JNIInvokeInterface_ makeTable() {
  JNIInvokeInterface_ table;
  std::memset(&table, 0, sizeof(table));
  table.AttachCurrentThread = fakeAttach;
  table.AttachCurrentThreadAsDaemon = fakeAttach;
  table.GetEnv = fakeGetEnv;
  return table;
}

JNIInvokeInterface_ ourTable = makeTable();

class ThreadOriginTest : public testing::Test {
 protected:
  // The start events of other tests see no table watched.
  void TearDown() override { forgetThreadOrigins(); }
};

// Runs the body in a thread of its own, whose marks are its own.
template <class Body>
void inNewThread(Body body) {
  std::thread thread(body);
  thread.join();
}

TEST_F(ThreadOriginTest, ATableThatCannotBeWrittenIsLeftAsItWas) {
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  JavaVM* vm = static_cast<JavaVM*>(page);
  vm->functions = &ourTable;
  ASSERT_EQ(mprotect(page, 4096, PROT_READ), 0);
  EXPECT_FALSE(watchThreadOrigins(vm, false));
  EXPECT_EQ(vm->functions, &ourTable);
  // Nothing watched: every thread counts from its start event.
  inNewThread([] { EXPECT_FALSE(isThreadMadeByTheJvm()); });
  EXPECT_FALSE(watchThreadOrigins(nullptr, false));
  munmap(page, 4096);
}

TEST_F(ThreadOriginTest, AThreadIsBegunOutsideTheJvmWhileItAttachesItself) {
  static JavaVM vm = {&ourTable};
  ASSERT_TRUE(watchThreadOrigins(&vm, false));
  EXPECT_NE(vm.functions, &ourTable);
  // Once is enough: the wrappers do not wrap themselves.
  const JNIInvokeInterface_* wrapped = vm.functions;
  ASSERT_TRUE(watchThreadOrigins(&vm, false));
  EXPECT_EQ(vm.functions, wrapped);

  for (bool daemon : {false, true}) {
    SCOPED_TRACE(daemon ? "AttachCurrentThreadAsDaemon" : "AttachCurrentThread");
    inNewThread([&] {
      EXPECT_TRUE(isThreadMadeByTheJvm());
      seenInsideAttach = true;
      void* env = reinterpret_cast<void*>(1);
      jint result = daemon ? vm.AttachCurrentThreadAsDaemon(&env, nullptr) : vm.AttachCurrentThread(&env, nullptr);
      EXPECT_EQ(result, JNI_OK);
      EXPECT_EQ(env, nullptr);
      EXPECT_FALSE(seenInsideAttach);
      // After the attach, a thread this one's code starts (or a later
      // event here) is not marked.
      EXPECT_TRUE(isThreadMadeByTheJvm());
    });
  }
  // The other functions are the JVM's own.
  int calls = getEnvCalls;
  void* env = nullptr;
  EXPECT_EQ(vm.GetEnv(&env, JNI_VERSION_1_6), JNI_EDETACHED);
  EXPECT_EQ(getEnvCalls, calls + 1);
}

TEST_F(ThreadOriginTest, TheThreadThatCreatesTheJvmIsBegunOutsideItForGood) {
  static JavaVM vm = {&ourTable};
  inNewThread([] {
    ASSERT_TRUE(watchThreadOrigins(&vm, true));
    EXPECT_FALSE(isThreadMadeByTheJvm());
    // Detached after main and attached again as "DestroyJavaVM".
    void* env = nullptr;
    vm.AttachCurrentThread(&env, nullptr);
    EXPECT_FALSE(seenInsideAttach);
    EXPECT_FALSE(isThreadMadeByTheJvm());
  });
  inNewThread([] { EXPECT_TRUE(isThreadMadeByTheJvm()); });
}

}  // namespace
}  // namespace kpxtest
