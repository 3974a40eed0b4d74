#include "foundation/FileBackedSocketWriter.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/FileUtils.h"
#include "foundation/Logger.h"
#include "foundation/OsSpecific.h"
#include "foundation/SocketSend.h"
#include "startup/Options.h"

namespace {

int requestBufferSize() {
  int size = ourOptions.getInternalInt("_request_buf_size", 0);
  return size <= 0 ? FileBackedSocketWriter::DEFAULT_BUFFER_SIZE : size;
}

// Private to this user and never through a link someone else planted.
int createSpillFile(const XStringImpl<char>& path) {
  const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd;
  do {
    fd = open(path.text, flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0 || errno != EEXIST) return fd;
  // A file of ours left by an earlier process with the same id (a crash, or
  // a container that reuses ids): take its name over.
  struct stat info;
  if (lstat(path.text, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) return -1;
  if (unlink(path.text) != 0) return -1;
  do {
    fd = open(path.text, flags, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void logError(const XStringImpl<char>& text) {
  Logger::message(XStringImpl<char>("FileBackedSocketWriter: error: ") + text);
}

// Smaller request buffers spill without the writer's thread: a hand-off
// costs a thread wake-up or two.
const long BACKGROUND_SPILL_MIN_BUFFER = 262144;

// One request buffer kept from the last transfer. Transfers are filled one
// at a time, but one may still be sending when the next begins: that one
// makes a buffer of its own.
pthread_mutex_t ourSpareBufferMutex = PTHREAD_MUTEX_INITIALIZER;
unsigned char* ourSpareBuffer = nullptr;
long ourSpareBufferSize = 0;

unsigned char* takeRequestBuffer(long size) {
  unsigned char* spare = nullptr;
  pthread_mutex_lock(&ourSpareBufferMutex);
  if (ourSpareBuffer != nullptr && ourSpareBufferSize == size) {
    spare = ourSpareBuffer;
    ourSpareBuffer = nullptr;
  }
  pthread_mutex_unlock(&ourSpareBufferMutex);
  return spare != nullptr ? spare : new unsigned char[size];
}

void keepRequestBuffer(unsigned char* data, long size) {
  pthread_mutex_lock(&ourSpareBufferMutex);
  unsigned char* dropped = ourSpareBuffer;
  ourSpareBuffer = data;
  ourSpareBufferSize = size;
  pthread_mutex_unlock(&ourSpareBufferMutex);
  delete[] dropped;
}

}  // namespace

FileBackedSocketWriter::FileBackedSocketWriter(int socketFd)
    : FileBackedSocketWriter(socketFd, usableBufferSize(requestBufferSize())) {}

FileBackedSocketWriter::FileBackedSocketWriter(int socketFd, int size)
    : AbstractWriter(size, LITTLE_ENDIAN_ORDER, true, takeRequestBuffer(size)),
      socket(socketFd),
      spillFd(-1),
      spilledBytes(0),
      finished(false),
      sendResult(false),
      wholeBuffer(buffer),
      wholeSize(bufferSize),
      background(nullptr),
      backgroundFailed(false) {}

FileBackedSocketWriter::~FileBackedSocketWriter() {
  sendToSocket();
  keepRequestBuffer(wholeBuffer, wholeSize);
  buffer = nullptr;
}

bool FileBackedSocketWriter::ensureTempFileCreated() {
  if (spillFd != -1) return true;
  XStringImpl<char> name("kpxtmp");
  name.appendLong(x_getpid());
  name.append("_request_buf");
  spillPath = ourOptions.getAgentTempFilePath(name);
  spillFd = createSpillFile(spillPath);
  return spillFd != -1;
}

void FileBackedSocketWriter::flush() {
  // After the send nothing may create a spill file that no one removes.
  if (finished) used = 0;
  // The file takes the bytes in the order they were written.
  drain();
  spill();
}

void FileBackedSocketWriter::flushFull() {
  if (finished) used = 0;
  if (used <= 0) return;
  if (!spillInBackground()) flush();
}

bool FileBackedSocketWriter::spillInBackground() {
  const long half = wholeSize / 2;
  if (wholeSize < BACKGROUND_SPILL_MIN_BUFFER || backgroundFailed || !ensureTempFileCreated()) return false;
  if (background == nullptr) {
    background = BackgroundWriter::start();
    backgroundFailed = background == nullptr;
    if (backgroundFailed) return false;
  }
  // The other half is free once its bytes are in the file.
  drain();
  if (bufferSize == wholeSize) {
    // The first spill: the whole buffer is in use, so its first half goes
    // now and the writer goes on there.
    long first = used < half ? used : half;
    int error = writeFully(spillFd, buffer, first);
    if (error != 0) recordWriteError(&errorText, error);
    spilledBytes += first;
    if (used > first) background->handOn(buffer + first, used - first, spillFd);
    spilledBytes += used - first;
  } else {
    background->handOn(buffer, used, spillFd);
    spilledBytes += used;
    buffer = buffer == wholeBuffer ? wholeBuffer + half : wholeBuffer;
  }
  bufferSize = half;
  used = 0;
  return true;
}

void FileBackedSocketWriter::drain() {
  if (background != nullptr) background->waitIdle(&errorText);
}

void FileBackedSocketWriter::stopBackground() {
  if (background == nullptr) return;
  drain();
  delete background;
  background = nullptr;
}

long FileBackedSocketWriter::streamPosition() { return finished ? -1 : spilledBytes + used; }

void FileBackedSocketWriter::patchInt(long position, int value) {
  // After a failure nothing is sent, and the offsets may no longer hold.
  if (finished || errorText.length != 0) return;
  unsigned int field = orderedInt(value);
  if (position >= spilledBytes && position + 4 <= spilledBytes + used) {
    std::memcpy(buffer + (position - spilledBytes), &field, 4);
    return;
  }
  if (spillFd == -1 || position < 0 || position + 4 > spilledBytes) {
    Logger::error("assertion failed", "FileBackedSocketWriter", __LINE__);
  }
  // The bytes may still be on their way into the file.
  drain();
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&field);
  long done = 0;
  while (done < 4) {
    ssize_t n = pwrite(spillFd, bytes + done, static_cast<size_t>(4 - done), position + done);
    if (n > 0) {
      done += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    recordWriteError(&errorText, n < 0 ? errno : EIO);
    return;
  }
}

void FileBackedSocketWriter::spill() {
  if (used <= 0) return;
  if (ensureTempFileCreated()) {
    int error = writeFully(spillFd, buffer, used);
    if (error != 0) recordWriteError(&errorText, error);
    spilledBytes += used;
  } else {
    errorText = "Failed to create temp file";
  }
  used = 0;
}

bool FileBackedSocketWriter::sendToSocket() {
  if (finished) return sendResult;
  finished = true;
  stopBackground();
  sendResult = sendEverything();
  used = 0;
  buffer = wholeBuffer;
  bufferSize = wholeSize;
  return sendResult;
}

bool FileBackedSocketWriter::sendEverything() {
  if (spillFd == -1 && errorText.length == 0) {
    int total = static_cast<int>(used);
    used = 0;
    bool sent = x_send(socket, reinterpret_cast<const char*>(buffer), total);
    if (!sent) {
      XStringImpl<char> text("send failed, transfer of ");
      text.appendLong(total);
      text.append(" bytes incomplete");
      logError(text);
    }
    return sent;
  }

  if (errorText.length != 0) {
    used = 0;
    logError(errorText);
    removeSpillFile();
    return false;
  }
  long total = spilledBytes + used;
  bool sent = sendSpilled();
  used = 0;
  removeSpillFile();
  if (sent) {
    XStringImpl<char> text("FileBackedSocketWriter: ");
    text.appendLong(total);
    Logger::message(text);
  }
  return sent;
}

bool FileBackedSocketWriter::sendSpilled() {
  struct stat info;
  if (fstat(spillFd, &info) != 0) {
    logError(XStringImpl<char>("cannot read temp file: ") + x_strerror(errno));
    return false;
  }
  if (info.st_size != spilledBytes) {
    // Someone changed the file: the peer would get a partial transfer.
    XStringImpl<char> text("temp file holds ");
    text.appendLong(info.st_size);
    text.append(" of ");
    text.appendLong(spilledBytes);
    text.append(" bytes");
    logError(text);
    return false;
  }
  // The file's pages go to the socket without a copy where the system can;
  // the buffer's bytes follow straight from memory.
  long sent = 0;
  int result = x_sendFile(socket, spillFd, 0, spilledBytes, &sent);
  if (result == 0) return logSendFailure(sent);
  if (result < 0) {
    int mapped = sendSpillFileMapped(spilledBytes);
    if (mapped == 0) return false;
    if (mapped < 0) return sendSpillFileByReading();
  }
  if (!x_send(socket, reinterpret_cast<const char*>(buffer), used)) {
    logError(XStringImpl<char>("send failed, transfer incomplete"));
    return false;
  }
  return true;
}

int FileBackedSocketWriter::sendSpillFileMapped(long length) {
  // Mapped a window at a time, the file's pages go to the socket without a
  // copy through the buffer; a window holds at most 1 MiB of them.
  long page = sysconf(_SC_PAGESIZE);
  long window = wholeSize < (1L << 20) ? wholeSize : (1L << 20);
  window = (window + page - 1) / page * page;
  long total = 0;
  while (total < length) {
    long part = length - total < window ? length - total : window;
    void* mapped = mmap(nullptr, static_cast<size_t>(part), PROT_READ, MAP_SHARED | MAP_POPULATE, spillFd, total);
    if (mapped == MAP_FAILED) return total == 0 ? -1 : logSendFailure(total);
    bool sent = x_send(socket, static_cast<const char*>(mapped), static_cast<int>(part));
    munmap(mapped, static_cast<size_t>(part));
    if (!sent) return logSendFailure(total);
    total += part;
  }
  return 1;
}

bool FileBackedSocketWriter::sendSpillFileByReading() {
  // The reads need the buffer: its bytes join the file first.
  int error = writeFully(spillFd, buffer, used);
  if (error != 0) {
    logError(XStringImpl<char>("cannot write temp file: ") + x_strerror(error));
    return false;
  }
  spilledBytes += used;
  used = 0;
  buffer = wholeBuffer;
  bufferSize = wholeSize;
  if (lseek(spillFd, 0, SEEK_SET) != 0) {
    logError(XStringImpl<char>("cannot read temp file: ") + x_strerror(errno));
    return false;
  }
  long total = 0;
  for (;;) {
    ssize_t n = read(spillFd, buffer, static_cast<size_t>(bufferSize));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      logError(XStringImpl<char>("cannot read temp file: ") + x_strerror(errno));
      return false;
    }
    if (n == 0) break;
    if (!x_send(socket, reinterpret_cast<const char*>(buffer), static_cast<int>(n))) return logSendFailure(total);
    total += n;
  }
  if (total != spilledBytes) {
    XStringImpl<char> text("temp file holds ");
    text.appendLong(total);
    text.append(" of ");
    text.appendLong(spilledBytes);
    text.append(" bytes");
    logError(text);
    return false;
  }
  return true;
}

bool FileBackedSocketWriter::logSendFailure(long sent) {
  XStringImpl<char> text("send failed after ");
  text.appendLong(sent);
  text.append(" of ");
  text.appendLong(spilledBytes);
  text.append(" bytes");
  logError(text);
  return false;
}

void FileBackedSocketWriter::removeSpillFile() {
  if (spillFd == -1) return;
  close(spillFd);
  spillFd = -1;
  x_deleteFile(spillPath);
}
