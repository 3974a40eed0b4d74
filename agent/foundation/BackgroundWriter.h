#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>

#include "foundation/XString.h"

// A thread of a writer's own that writes handed-on bytes to their
// descriptors in the order they came, so the writer fills its next buffer
// meanwhile. Only the mutex, the condition and a count of written items
// pass between the threads.
class BackgroundWriter {
 public:
  static constexpr int MAX_CAPACITY = 16;

  // Null when the thread could not be started. The thread takes no signal
  // meant for the program's threads. Up to `capacity` items (at most
  // MAX_CAPACITY) wait or are being written at a time. With a positive
  // `reserveStep`, items with a known offset first reserve the file's blocks
  // up to that many bytes past their end (the file's size is left alone):
  // the file system takes writes into reserved blocks at less cost per page.
  static BackgroundWriter* start(int capacity, long reserveStep = 0);

  // Waits for the items handed on, then ends the thread.
  ~BackgroundWriter();

  // Lets the thread finish what was handed on by itself and go, without
  // waiting for it: the writer is freed by its thread then. Only closings
  // may be queued, nothing that still needs the caller's memory.
  void release();

  // Queues `length` bytes for `fd`, waiting while `capacity` items are
  // queued. The bytes stay the caller's and must not change until written.
  // A caller that knows where in the file they land passes that offset for
  // waitWritten.
  void handOn(const unsigned char* data, long length, int fd, long fileOffset = -1);

  // Queues the closing of `fd` after everything handed on before it:
  // whatever closing costs (a removed file's pages are freed then) is paid
  // off the caller's thread.
  void handOnClose(int fd);

  // Whether bytes starting at `data` wait or are being written.
  bool holds(const unsigned char* data);

  // Returns once no bytes that wait or are being written lie in the
  // `length` bytes from `from`.
  void waitFor(const unsigned char* from, long length);

  // Returns once no bytes handed on for file offsets below `end` wait or
  // are being written.
  void waitWritten(long end);

  // Returns once everything handed on is written; the first failure since
  // the last call joins `errorText` as the writer's own failures do.
  void waitIdle(XStringImpl<char>* errorText);

  // Whether a write has failed since the last waitIdle or takeBack, without
  // waiting. Bytes queued behind a failed write are dropped, not written:
  // they would land after a hole.
  bool failed();

  struct Bytes {
    const unsigned char* data;
    long length;
  };
  // Waits for the write under way, if any, and takes every item that has
  // not begun back from the queue: their bytes, in order, into `items`
  // (room for MAX_CAPACITY); answers how many. Descriptors queued for
  // closing are closed. Failures join `errorText` as with waitIdle.
  int takeBack(Bytes* items, XStringImpl<char>* errorText);

 private:
  struct Item {
    const unsigned char* data;
    long length;  // -1: close fd
    int fd;
    long fileOffset;  // -1 when not known
  };

  BackgroundWriter() = default;
  static void* run(void* self);
  void loop();
  void enqueue(Item item);
  // Reserves blocks ahead of the item when asked to.
  void reserveFor(const Item& item);
  bool overlapsLocked(const unsigned char* from, long length) const;
  bool pendingBelowLocked(long end) const;

  // Returns once `done` (called under the mutex) holds. Such a wait lasts
  // about one item's write: the waiter watches the count of written items
  // that long before it sleeps, so the writing thread mostly has no one to
  // wake.
  template <class Done>
  void waitUntil(Done done) {
    const long WATCH_NS = 200000;
    long deadline = -1;
    for (;;) {
      pthread_mutex_lock(&mutex);
      bool ok = done();
      pthread_mutex_unlock(&mutex);
      if (ok) return;
      long seen = finishedItems.load(std::memory_order_acquire);
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      long nowNs = now.tv_sec * 1000000000L + now.tv_nsec;
      if (deadline == -1) deadline = nowNs + WATCH_NS;
      if (nowNs >= deadline) break;
      for (int i = 0; i < 256 && finishedItems.load(std::memory_order_acquire) == seen; i++) __builtin_ia32_pause();
    }
    pthread_mutex_lock(&mutex);
    while (!done()) pthread_cond_wait(&changed, &mutex);
    pthread_mutex_unlock(&mutex);
  }

  pthread_t thread;
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
  // A ring: the `queued` items from `head` on, in order; the one at `head`
  // is written first and leaves the ring once written.
  Item queue[MAX_CAPACITY] = {};
  int capacity = 1;
  int head = 0;
  int queued = 0;
  bool writing = false;     // the item at `head` is being written
  bool takingBack = false;  // nothing new may begin
  std::atomic<long> finishedItems{0};
  int error = 0;
  bool stop = false;
  bool released = false;
  // The thread's own once started; the step goes to 0 when reserving fails.
  long reserveStep = 0;
  long reservedEnd = 0;
};
