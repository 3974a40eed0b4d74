#include "foundation/BackgroundWriter.h"

#include <signal.h>

#include <new>

#include "foundation/AbstractWriter.h"
#include "foundation/Guard.h"

BackgroundWriter* BackgroundWriter::start() {
  BackgroundWriter* writer = new (std::nothrow) BackgroundWriter();
  if (writer == nullptr) return nullptr;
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
  pthread_mutex_lock(&mutex);
  stop = true;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&mutex);
  pthread_join(thread, nullptr);
}

void* BackgroundWriter::run(void* self) {
  BackgroundWriter* writer = static_cast<BackgroundWriter*>(self);
  guardCallback(__FILE__, __LINE__, [writer] { writer->loop(); });
  return nullptr;
}

void BackgroundWriter::loop() {
  pthread_mutex_lock(&mutex);
  for (;;) {
    while (queued == 0 && !stop) pthread_cond_wait(&changed, &mutex);
    if (queued == 0) break;
    Item item = queue[0];
    pthread_mutex_unlock(&mutex);
    int result = writeFully(item.fd, item.data, item.length);
    pthread_mutex_lock(&mutex);
    if (error == 0) error = result;
    for (int i = 1; i < queued; i++) queue[i - 1] = queue[i];
    queued--;
    pthread_cond_broadcast(&changed);
  }
  pthread_mutex_unlock(&mutex);
}

void BackgroundWriter::handOn(const unsigned char* data, long length, int fd) {
  pthread_mutex_lock(&mutex);
  while (queued == CAPACITY) pthread_cond_wait(&changed, &mutex);
  queue[queued++] = Item{data, length, fd};
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&mutex);
}

bool BackgroundWriter::holds(const unsigned char* data) {
  pthread_mutex_lock(&mutex);
  bool found = false;
  for (int i = 0; i < queued && !found; i++) found = queue[i].data == data;
  pthread_mutex_unlock(&mutex);
  return found;
}

void BackgroundWriter::waitIdle(XStringImpl<char>* errorText) {
  pthread_mutex_lock(&mutex);
  while (queued != 0) pthread_cond_wait(&changed, &mutex);
  int result = error;
  error = 0;
  pthread_mutex_unlock(&mutex);
  if (result != 0) recordWriteError(errorText, result);
}
