// The machine-wide mutex, each test on shared-memory keys of its own that
// are removed afterwards: taking and releasing, exclusion of threads and
// processes, and the take-over from a holder whose process died.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "foundation/InterProcessMutex.h"

namespace {

using namespace std::chrono_literals;

// A fresh segment of the mutex's size under an unused key, removed at the
// end of the test.
class SharedWord {
 public:
  SharedWord() {
    for (int n = 0; n < 256 && myId < 0; n++) {
      myKey = static_cast<int>((static_cast<unsigned int>(getpid()) << 8 | n) & 0x7fffffff);
      myId = shmget(myKey, 4, IPC_CREAT | IPC_EXCL | 0600);
    }
    EXPECT_GE(myId, 0);
    myWord = static_cast<std::atomic<int>*>(shmat(myId, nullptr, 0));
  }
  ~SharedWord() {
    shmdt(myWord);
    shmctl(myId, IPC_RMID, nullptr);
  }
  int key() const { return myKey; }
  std::atomic<int>& word() { return *myWord; }

 private:
  int myKey = 0;
  int myId = -1;
  std::atomic<int>* myWord = nullptr;
};

// The pid of a process that has ended and been reaped.
int deadPid() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return child;
}

// A waiter polls every 100 ms, so it takes a free or abandoned mutex within
// a poll or two; a second leaves room for a loaded machine.
constexpr auto kTakeOver = 1s;

// Runs lock() on the key's mutex in a thread of its own, which owns its
// mutex object and is detached: a lock() that never returns fails the test
// at the caller's deadline instead of hanging it.
std::future<void> startLock(int key) {
  auto mutex = std::make_shared<InterProcessMutex>(key);
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> locked = done->get_future();
  std::thread([mutex, done] {
    mutex->lock();
    done->set_value();
  }).detach();
  return locked;
}

bool lockWithin(int key, std::chrono::milliseconds deadline) {
  return startLock(key).wait_for(deadline) == std::future_status::ready;
}

TEST(InterProcessMutex, LockStoresThePidAndUnlockClearsIt) {
  SharedWord shared;
  InterProcessMutex mutex(shared.key());
  ASSERT_TRUE(mutex.isValid());
  EXPECT_EQ(shared.word().load(), 0);
  mutex.lock();
  EXPECT_EQ(shared.word().load(), getpid());
  mutex.unlock();
  EXPECT_EQ(shared.word().load(), 0);
  {
    InterProcessMutexHolder holder(&mutex);
    EXPECT_EQ(shared.word().load(), getpid());
  }
  EXPECT_EQ(shared.word().load(), 0);
  // A second mutex on the same key is the same word.
  InterProcessMutex other(shared.key());
  other.lock();
  EXPECT_EQ(shared.word().load(), getpid());
  mutex.unlock();
  EXPECT_EQ(shared.word().load(), 0);
}

TEST(InterProcessMutex, HolderOfDeadProcessIsTakenOver) {
  SharedWord shared;
  // A forked child takes the word and dies without unlocking.
  pid_t child = fork();
  if (child == 0) {
    int id = shmget(shared.key(), 4, 0);
    auto* word = static_cast<std::atomic<int>*>(shmat(id, nullptr, 0));
    int free = 0;
    _exit(word->compare_exchange_strong(free, static_cast<int>(getpid())) ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(shared.word().load(), child);

  InterProcessMutex mutex(shared.key());
  ASSERT_TRUE(lockWithin(shared.key(), kTakeOver));
  EXPECT_EQ(shared.word().load(), getpid());
  mutex.unlock();

  // Any value naming no process counts as dead.
  for (int stale : {deadPid(), -7, 2147483647}) {
    shared.word().store(stale);
    ASSERT_TRUE(lockWithin(shared.key(), kTakeOver)) << stale;
    EXPECT_EQ(shared.word().load(), getpid());
    mutex.unlock();
  }
}

TEST(InterProcessMutex, LivingHolderKeepsOthersWaitingUntilItUnlocks) {
  SharedWord shared;
  int released[2];
  int go[2];
  ASSERT_EQ(pipe(released), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  if (child == 0) {
    InterProcessMutex mutex(shared.key());
    int free = 0;
    auto* word = static_cast<std::atomic<int>*>(shmat(shmget(shared.key(), 4, 0), nullptr, 0));
    if (!word->compare_exchange_strong(free, static_cast<int>(getpid()))) _exit(1);
    char c = 0;
    if (write(released[1], "h", 1) != 1) _exit(2);
    // Hold until the parent's waiter has had time to poll.
    if (read(go[0], &c, 1) != 1) _exit(3);
    if (write(released[1], "r", 1) != 1) _exit(4);
    mutex.unlock();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(released[0], &c, 1), 1);
  ASSERT_EQ(c, 'h');
  std::future<void> waiter = startLock(shared.key());
  // Several polls pass while the holder lives.
  EXPECT_EQ(waiter.wait_for(350ms), std::future_status::timeout);
  EXPECT_EQ(shared.word().load(), child);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  ASSERT_EQ(read(released[0], &c, 1), 1);
  EXPECT_EQ(c, 'r');
  ASSERT_EQ(waiter.wait_for(kTakeOver), std::future_status::ready);
  EXPECT_EQ(shared.word().load(), getpid());
  InterProcessMutex(shared.key()).unlock();
  int status = -1;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {released[0], released[1], go[0], go[1]}) close(fd);
}

TEST(InterProcessMutex, ThreadsOfOneProcessExcludeEachOther) {
  SharedWord shared;
  InterProcessMutex mutex(shared.key());
  int inside = 0;
  int most = 0;
  long total = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; i++) {
        InterProcessMutexHolder holder(&mutex);
        // Plain ints: a second thread inside would be a data race that
        // ThreadSanitizer reports, and `most` would show it.
        inside++;
        if (inside > most) most = inside;
        total++;
        inside--;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(most, 1);
  EXPECT_EQ(total, 9);
  EXPECT_EQ(shared.word().load(), 0);
}

TEST(InterProcessMutex, WithoutSharedMemoryNothingIsLocked) {
  // A segment of 2 bytes under the key: asking for 4 fails.
  int key = -1;
  int id = -1;
  for (int n = 0; n < 256 && id < 0; n++) {
    key = static_cast<int>((static_cast<unsigned int>(getpid()) << 8 | n) & 0x7fffffff) ^ 0x40000000;
    id = shmget(key, 2, IPC_CREAT | IPC_EXCL | 0600);
  }
  ASSERT_GE(id, 0);
  InterProcessMutex mutex(key);
  EXPECT_FALSE(mutex.isValid());
  mutex.lock();
  mutex.lock();
  mutex.unlock();
  { InterProcessMutexHolder holder(&mutex); }
  shmctl(id, IPC_RMID, nullptr);
  EXPECT_AGENT_FAILURE(InterProcessMutexHolder(nullptr), "error at InterProcessMutex:39: assertion failed: value is NULL");
}

}  // namespace
