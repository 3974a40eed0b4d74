// What the exit's watch of the VM's posting thread reads from /proc: the
// state letter of a stat text whatever the thread's name holds, and a thread
// found by its name.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "startup/ObjectFreeExit.h"

namespace {

TEST(ObjectFreeExit, StateLetterOfAStatText) {
  struct Case {
    const char* text;
    char state;
  } cases[] = {
      {"4711 (Service Thread) S 1 4700 4700 0 -1", 'S'},
      {"4711 (java) R 1 4700", 'R'},
      {"4711 (a) R (b)) S 1 4700", 'S'},  // a name with ") R (" in it
      {"4711 (x) ", 0},                     // cut before the state
      {"4711 (x)", 0},
      {"no parenthesis at all", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(threadStateInStat(c.text, static_cast<int>(std::strlen(c.text))), c.state) << c.text;
  }
}

TEST(ObjectFreeExit, FindsAThreadByItsNameOnly) {
  std::atomic<int> kernelId{0};
  std::atomic<bool> done{false};
  std::thread named([&] {
    pthread_setname_np(pthread_self(), "Service Threadx");
    kernelId = static_cast<int>(gettid());
    while (!done) std::this_thread::yield();
  });
  while (kernelId == 0) std::this_thread::yield();
  // A longer name that starts with the one looked for is another thread.
  EXPECT_EQ(findThreadByName("Service Thread"), 0);
  EXPECT_EQ(findThreadByName("Service Threadx"), kernelId.load());
  done = true;
  named.join();
  EXPECT_EQ(findThreadByName("Service Threadx"), 0);
}

}  // namespace
