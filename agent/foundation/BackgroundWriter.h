#pragma once

#include <pthread.h>

#include "foundation/XString.h"

// A thread of a writer's own that writes handed-on bytes to their
// descriptors in the order they came, so the writer fills its next buffer
// meanwhile. Only the mutex and the condition pass between the threads.
class BackgroundWriter {
 public:
  static constexpr int CAPACITY = 2;

  // Null when the thread could not be started. The thread takes no signal
  // meant for the program's threads.
  static BackgroundWriter* start();

  // Waits for the bytes handed on, then ends the thread.
  ~BackgroundWriter();

  // Queues `length` bytes for `fd`, waiting while CAPACITY are queued. The
  // bytes stay the caller's and must not change until written.
  void handOn(const unsigned char* data, long length, int fd);

  // Whether bytes starting at `data` wait or are being written.
  bool holds(const unsigned char* data);

  // Returns once everything handed on is written; the first failure since
  // the last call joins `errorText` as the writer's own failures do.
  void waitIdle(XStringImpl<char>* errorText);

 private:
  struct Item {
    const unsigned char* data;
    long length;
    int fd;
  };

  BackgroundWriter() = default;
  static void* run(void* self);
  void loop();

  pthread_t thread;
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
  Item queue[CAPACITY] = {};  // the first `queued` in order; [0] is written first
  int queued = 0;
  int error = 0;
  bool stop = false;
};
