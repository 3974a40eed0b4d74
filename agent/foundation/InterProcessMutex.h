// A machine-wide mutex on one 32-bit word of System V shared memory, keyed
// by an integer: 0 when free, else the holder's process id. Waiters poll
// every 100 ms and take the mutex over from a holder whose process is gone.
// Threads of one process exclude each other too; it is not recursive.
// The segment is never removed, so later processes find the same word.
#pragma once

class InterProcessMutex {
 public:
  // An invalid mutex (no shared memory) locks and unlocks nothing.
  explicit InterProcessMutex(int key);

  InterProcessMutex(const InterProcessMutex&) = delete;
  InterProcessMutex& operator=(const InterProcessMutex&) = delete;

  bool isValid() const;
  void lock();
  // Frees the word, whoever holds it.
  void unlock();

 private:
  int* myWord;
};

class InterProcessMutexHolder {
 public:
  explicit InterProcessMutexHolder(InterProcessMutex* mutex);
  ~InterProcessMutexHolder();

  InterProcessMutexHolder(const InterProcessMutexHolder&) = delete;
  InterProcessMutexHolder& operator=(const InterProcessMutexHolder&) = delete;

 private:
  InterProcessMutex* myMutex;
};
