#include "foundation/SnapshotWriter.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <new>

#include "foundation/Guard.h"
#include "foundation/Logger.h"

// Up to two full buffers wait or are being written while the writer fills
// a third, so the thread goes from one write to the next without sleeping
// when the file system is the slower side. Only the mutex and the
// condition pass between the two threads.
struct SnapshotWriter::Background {
  static constexpr int IN_FLIGHT = 2;

  struct Item {
    unsigned char* data;
    long length;
    int fd;  // the writer's descriptor when it handed the bytes on
  };

  pthread_t thread;
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
  Item queue[IN_FLIGHT] = {};  // the first `queued` in order; [0] is written first
  int queued = 0;
  unsigned char* spares[IN_FLIGHT] = {};  // written buffers ready for reuse
  int spareCount = 0;
  int made = 0;  // buffers made here, besides the writer's first
  int error = 0;  // the first failure since the last drain
  bool stop = false;

  ~Background() {
    for (int i = 0; i < spareCount; i++) delete[] spares[i];
  }

  static void* run(void* self) {
    Background* b = static_cast<Background*>(self);
    guardCallback(__FILE__, __LINE__, [b] { b->loop(); });
    return nullptr;
  }

  void loop() {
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
      spares[spareCount++] = item.data;
      pthread_cond_broadcast(&changed);
    }
    pthread_mutex_unlock(&mutex);
  }

  // Queues a full buffer and answers the one to fill next: a written one,
  // or a new one while fewer than IN_FLIGHT were made. Null, with nothing
  // queued, when no new buffer could be had (this may run in a heap-walk
  // callback, where nothing may throw).
  unsigned char* handOn(unsigned char* data, long length, int fd, long bufferSize) {
    pthread_mutex_lock(&mutex);
    bool makeOne = spareCount == 0 && made < IN_FLIGHT;
    pthread_mutex_unlock(&mutex);
    unsigned char* next = nullptr;
    if (makeOne) {
      next = new (std::nothrow) unsigned char[bufferSize];
      if (next == nullptr) return nullptr;
      made++;
    }
    pthread_mutex_lock(&mutex);
    while (next == nullptr && spareCount == 0) pthread_cond_wait(&changed, &mutex);
    if (next == nullptr) next = spares[--spareCount];
    queue[queued++] = Item{data, length, fd};
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&mutex);
    return next;
  }

  // 0 when everything handed on is written; else the first failure.
  int waitIdle() {
    pthread_mutex_lock(&mutex);
    while (queued != 0) pthread_cond_wait(&changed, &mutex);
    int result = error;
    error = 0;
    pthread_mutex_unlock(&mutex);
    return result;
  }
};

SnapshotWriter::SnapshotWriter(int descriptor, int order)
    : AbstractWriter(BUFFER_SIZE, order, true),
      openRecordTag(-1),
      openRecordLengthOffset(-1),
      filePosition(0),
      objectCountOffset(-1),
      fd(descriptor),
      background(nullptr),
      backgroundFailed(false) {}

SnapshotWriter::~SnapshotWriter() {
  flush();
  if (background == nullptr) return;
  pthread_mutex_lock(&background->mutex);
  background->stop = true;
  pthread_cond_broadcast(&background->changed);
  pthread_mutex_unlock(&background->mutex);
  pthread_join(background->thread, nullptr);
  delete background;
}

void SnapshotWriter::drain() {
  if (background == nullptr) return;
  int error = background->waitIdle();
  if (error != 0) recordWriteError(&errorText, error);
}

void SnapshotWriter::flushFull() {
  if (used <= 0) return;
  if (background == nullptr && !backgroundFailed) {
    // Only output beyond one buffer gets here: small files never start a
    // thread. The thread takes no signal meant for the program's threads.
    Background* b = new (std::nothrow) Background();
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    int started = b == nullptr ? -1 : pthread_create(&b->thread, nullptr, Background::run, b);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (started == 0) {
      background = b;
    } else {
      delete b;
      backgroundFailed = true;
    }
  }
  if (background == nullptr) {
    flush();
    return;
  }
  unsigned char* next = background->handOn(buffer, used, fd, bufferSize);
  if (next == nullptr) {
    flush();
    return;
  }
  buffer = next;
  // Counted as written now, as a flush counts them.
  if (filePosition != -1) filePosition += used;
  used = 0;
}

void SnapshotWriter::flush() {
  drain();
  if (used <= 0) return;
  int error = writeFully(fd, buffer, used);
  if (error != 0) recordWriteError(&errorText, error);
  // The bytes count as written either way: the position stays where the
  // next flush's bytes are meant to land.
  if (filePosition != -1) filePosition += used;
  used = 0;
}

long SnapshotWriter::positionFromDescriptor() {
  drain();
  off_t offset = lseek(fd, 0, SEEK_CUR);
  if (offset < 0) {
    recordWriteError(&errorText, errno);
    return used;
  }
  filePosition = offset;
  return filePosition + used;
}

void SnapshotWriter::seekTo(long offset) {
  flush();
  if (lseek(fd, offset, SEEK_SET) < 0) recordWriteError(&errorText, errno);
  filePosition = -1;
}

void SnapshotWriter::seekToEnd() {
  flush();
  if (lseek(fd, 0, SEEK_END) < 0) recordWriteError(&errorText, errno);
  filePosition = -1;
}

void SnapshotWriter::beginTagSlow(int tag) {
  if (openRecordTag != -1) Logger::error("assertion failed", "SnapshotWriter", __LINE__);
  openRecordTag = tag;
  writeByte(tag);
  writeInt(0);
  openRecordLengthOffset = currentPosition();
  writeInt(0);
}

void SnapshotWriter::endTagSlow() {
  if (openRecordTag == -1 || openRecordLengthOffset == -1) {
    Logger::error("assertion failed", "SnapshotWriter", __LINE__);
  }
  long end = currentPosition();
  long length = end - openRecordLengthOffset - 4;
  int field = length > 0xFFFFFFFEL ? -1 : static_cast<int>(length);
  if (filePosition != -1 && openRecordLengthOffset >= filePosition) {
    // The length field is still in the buffer: patched there, the file
    // gets the same bytes without two seeks per small record.
    unsigned char* at = buffer + (openRecordLengthOffset - filePosition);
    unsigned int value = static_cast<unsigned int>(field);
    for (int i = 0; i < 4; i++) {
      at[byteOrder == LITTLE_ENDIAN_ORDER ? i : 3 - i] = static_cast<unsigned char>(value >> (8 * i));
    }
  } else {
    seekTo(openRecordLengthOffset);
    writeInt(field);
    seekToEnd();
  }
  openRecordTag = -1;
  openRecordLengthOffset = -1;
}
