#include "foundation/BackgroundWriter.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <signal.h>
#include <unistd.h>

#include <new>

#include "foundation/AbstractWriter.h"
#include "foundation/Guard.h"

BackgroundWriter* BackgroundWriter::start(int capacity, long reserveStep) {
  BackgroundWriter* writer = new (std::nothrow) BackgroundWriter();
  if (writer == nullptr) return nullptr;
  writer->capacity = capacity < 1 ? 1 : capacity > MAX_CAPACITY ? MAX_CAPACITY : capacity;
  writer->reserveStep = reserveStep < 0 ? 0 : reserveStep;
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  int started = pthread_create(&writer->thread, nullptr, run, writer);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (started != 0) {
    delete writer;
    return nullptr;
  }
  return writer;
}

BackgroundWriter::~BackgroundWriter() {
  // A released writer is deleted by its own thread, which has ended.
  if (released) return;
  pthread_mutex_lock(&mutex);
  stop = true;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&mutex);
  pthread_join(thread, nullptr);
}

void BackgroundWriter::release() {
  pthread_mutex_lock(&mutex);
  stop = true;
  released = true;
  pthread_cond_broadcast(&changed);
  pthread_detach(thread);
  pthread_mutex_unlock(&mutex);
}

void* BackgroundWriter::run(void* self) {
  BackgroundWriter* writer = static_cast<BackgroundWriter*>(self);
  guardCallback("BackgroundWriter", __LINE__, [writer] {
    writer->loop();
    // The loop ends only once stopped, and a released writer is no one
    // else's by then.
    pthread_mutex_lock(&writer->mutex);
    bool released = writer->released;
    pthread_mutex_unlock(&writer->mutex);
    if (released) delete writer;
  });
  return nullptr;
}

void BackgroundWriter::loop() {
  pthread_mutex_lock(&mutex);
  for (;;) {
    while ((queued == 0 || takingBack) && !stop) pthread_cond_wait(&changed, &mutex);
    if (queued == 0) break;
    Item item = queue[head];
    bool failedBefore = error != 0;
    writing = true;
    pthread_mutex_unlock(&mutex);
    int result = 0;
    if (item.length < 0) {
      close(item.fd);
    } else if (!failedBefore) {
      reserveFor(item);
      result = writeFully(item.fd, item.data, item.length);
    }
    pthread_mutex_lock(&mutex);
    if (error == 0) error = result;
    writing = false;
    head = (head + 1) % MAX_CAPACITY;
    queued--;
    finishedItems.fetch_add(1, std::memory_order_release);
    pthread_cond_broadcast(&changed);
  }
  pthread_mutex_unlock(&mutex);
}

void BackgroundWriter::reserveFor(const Item& item) {
  if (reserveStep <= 0 || item.fileOffset < 0) return;
  long end = item.fileOffset + item.length;
  if (end <= reservedEnd) return;
  long from = item.fileOffset > reservedEnd ? item.fileOffset : reservedEnd;
  // Only a hint: where it fails the write reports what really matters.
  if (fallocate(item.fd, FALLOC_FL_KEEP_SIZE, from, end + reserveStep - from) == 0) {
    reservedEnd = end + reserveStep;
  } else {
    reserveStep = 0;
  }
}

void BackgroundWriter::enqueue(Item item) {
  pthread_mutex_lock(&mutex);
  while (queued >= capacity) pthread_cond_wait(&changed, &mutex);
  queue[(head + queued) % MAX_CAPACITY] = item;
  queued++;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&mutex);
}

void BackgroundWriter::handOn(const unsigned char* data, long length, int fd, long fileOffset) {
  enqueue(Item{data, length, fd, fileOffset});
}

void BackgroundWriter::handOnClose(int fd) { enqueue(Item{nullptr, -1, fd, -1}); }

bool BackgroundWriter::holds(const unsigned char* data) {
  pthread_mutex_lock(&mutex);
  bool found = false;
  for (int i = 0; i < queued && !found; i++) {
    const Item& item = queue[(head + i) % MAX_CAPACITY];
    found = item.length >= 0 && item.data == data;
  }
  pthread_mutex_unlock(&mutex);
  return found;
}

bool BackgroundWriter::overlapsLocked(const unsigned char* from, long length) const {
  for (int i = 0; i < queued; i++) {
    const Item& item = queue[(head + i) % MAX_CAPACITY];
    if (item.length > 0 && item.data < from + length && from < item.data + item.length) return true;
  }
  return false;
}

bool BackgroundWriter::pendingBelowLocked(long end) const {
  for (int i = 0; i < queued; i++) {
    const Item& item = queue[(head + i) % MAX_CAPACITY];
    if (item.length > 0 && item.fileOffset >= 0 && item.fileOffset < end) return true;
  }
  return false;
}

void BackgroundWriter::waitFor(const unsigned char* from, long length) {
  waitUntil([this, from, length] { return !overlapsLocked(from, length); });
}

void BackgroundWriter::waitWritten(long end) {
  waitUntil([this, end] { return !pendingBelowLocked(end); });
}

void BackgroundWriter::waitIdle(XStringImpl<char>* errorText) {
  pthread_mutex_lock(&mutex);
  while (queued != 0) pthread_cond_wait(&changed, &mutex);
  int result = error;
  error = 0;
  pthread_mutex_unlock(&mutex);
  if (result != 0) recordWriteError(errorText, result);
}

bool BackgroundWriter::failed() {
  pthread_mutex_lock(&mutex);
  bool result = error != 0;
  pthread_mutex_unlock(&mutex);
  return result;
}

int BackgroundWriter::takeBack(Bytes* items, XStringImpl<char>* errorText) {
  pthread_mutex_lock(&mutex);
  takingBack = true;
  while (writing) pthread_cond_wait(&changed, &mutex);
  takingBack = false;
  int count = 0;
  int closes[MAX_CAPACITY];
  int closeCount = 0;
  for (int i = 0; i < queued; i++) {
    const Item& item = queue[(head + i) % MAX_CAPACITY];
    if (item.length >= 0) {
      items[count++] = Bytes{item.data, item.length};
    } else {
      closes[closeCount++] = item.fd;
    }
  }
  head = (head + queued) % MAX_CAPACITY;
  queued = 0;
  int result = error;
  error = 0;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&mutex);
  // A descriptor handed on for closing is closed all the same.
  for (int i = 0; i < closeCount; i++) close(closes[i]);
  if (result != 0) recordWriteError(errorText, result);
  return count;
}
