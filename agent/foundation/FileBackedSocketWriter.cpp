#include "foundation/FileBackedSocketWriter.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/FileUtils.h"
#include "foundation/Logger.h"
#include "foundation/OsSpecific.h"
#include "foundation/SocketSend.h"
#include "startup/Options.h"

// Older C library headers lack it; older kernels answer EINVAL.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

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

// Smaller request buffers spill whole, in place: a hand-off costs a thread
// wake-up or two.
const long RING_MIN_BUFFER = 262144;
// The ring at a full buffer's end: pieces small enough that the next one's
// bytes are still in the cache when the thread writes them, and few enough
// that most of the buffer keeps the stream's start.
const int RING_PIECES = 4;
const long RING_PIECE = 262144;
// Writes of whole pages at page offsets take the file system's quick path,
// and the page cache takes writes at offsets aligned to larger powers of two
// in larger pieces of memory, which cost less to fill and to free. The room
// in front of a piece holds the bytes past the last aligned offset.
const long SPILL_PAGE = 4096;
const long SPILL_ALIGN_MAX = 65536;
// A local socket's send buffer holds at least this much while a large
// transfer goes out, as much as the request buffer where the system
// allows. From this size on the spill file's pages pass best by sendfile.
const int LOCAL_SEND_BUFFER_MIN = 1 << 20;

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

// The spill file of the last spilled transfer, its name already gone, kept
// for the next one while transfers go on spilling: the fill runs under the
// global lock, and writing over pages the page cache holds costs about half
// of filling new ones. A transfer that does not spill lets it go, so the
// file lingers only while large transfers keep coming, and larger files are
// never kept.
const long SPARE_SPILL_MAX = 64L << 20;
// How long the end of a transfer waits for the peer to read the file's
// pages before letting the file go instead.
const int SPARE_SPILL_WAIT_MS = 10;
int ourSpareSpillFd = -1;
char* ourSpareSpillPath = nullptr;  // where it was made

// The spare made at `path`, or -1; a spare made elsewhere is closed.
int takeSpareSpillFile(const char* path) {
  pthread_mutex_lock(&ourSpareBufferMutex);
  int fd = ourSpareSpillFd;
  char* madeAt = ourSpareSpillPath;
  ourSpareSpillFd = -1;
  ourSpareSpillPath = nullptr;
  pthread_mutex_unlock(&ourSpareBufferMutex);
  if (fd != -1 && (path == nullptr || std::strcmp(madeAt, path) != 0)) {
    close(fd);
    fd = -1;
  }
  std::free(madeAt);
  return fd;
}

void keepSpareSpillFile(int fd, const char* path) {
  char* madeAt = strdup(path);
  if (madeAt == nullptr) {
    close(fd);
    return;
  }
  pthread_mutex_lock(&ourSpareBufferMutex);
  int droppedFd = ourSpareSpillFd;
  char* droppedPath = ourSpareSpillPath;
  ourSpareSpillFd = fd;
  ourSpareSpillPath = madeAt;
  pthread_mutex_unlock(&ourSpareBufferMutex);
  if (droppedFd != -1) close(droppedFd);
  std::free(droppedPath);
}

// The spill file mapped a window at a time for sending, at most two windows
// at once: while the socket has no room for more of one window, the last
// one is unmapped and the next one mapped.
class SpillWindows {
 public:
  SpillWindows(int fd, long length, long window) : myFd(fd), myLength(length), myWindow(window) {}
  ~SpillWindows() {
    unmapStale();
    for (int i = 0; i < 2; i++) {
      if (myMapped[i] != nullptr) munmap(myMapped[i], static_cast<size_t>(sizeAt(myFrom[i])));
    }
  }
  SpillWindows(const SpillWindows&) = delete;
  SpillWindows& operator=(const SpillWindows&) = delete;

  long sizeAt(long offset) const { return myLength - offset < myWindow ? myLength - offset : myWindow; }

  // The window at `offset`, the next one in order; null when it cannot be
  // mapped.
  const char* take(long offset) {
    for (int i = 0; i < 2; i++) {
      if (myMapped[i] != nullptr && myFrom[i] == offset) return myMapped[i];
    }
    unmapStale();
    myFailed = false;
    return step() ? take(offset) : nullptr;
  }
  // The window at `offset` is sent.
  void done(long offset) {
    for (int i = 0; i < 2; i++) {
      if (myMapped[i] == nullptr || myFrom[i] != offset) continue;
      unmapStale();
      myStale = myMapped[i];
      myStaleSize = sizeAt(offset);
      myMapped[i] = nullptr;
    }
  }
  // One piece of work while the socket is full: false when there is none.
  static bool work(void* self) { return static_cast<SpillWindows*>(self)->step(); }

 private:
  bool step() {
    if (myStale != nullptr) {
      unmapStale();
      return true;
    }
    if (myFailed || myNext >= myLength) return false;
    int slot = myMapped[0] == nullptr ? 0 : myMapped[1] == nullptr ? 1 : -1;
    if (slot == -1) return false;
    void* mapped = mmap(nullptr, static_cast<size_t>(sizeAt(myNext)), PROT_READ, MAP_SHARED | MAP_POPULATE, myFd, myNext);
    if (mapped == MAP_FAILED) {
      myFailed = true;
      return false;
    }
    myMapped[slot] = static_cast<char*>(mapped);
    myFrom[slot] = myNext;
    myNext += sizeAt(myNext);
    return true;
  }
  void unmapStale() {
    if (myStale == nullptr) return;
    munmap(myStale, static_cast<size_t>(myStaleSize));
    myStale = nullptr;
  }

  int myFd;
  long myLength;
  long myWindow;
  char* myMapped[2] = {nullptr, nullptr};
  long myFrom[2] = {0, 0};
  long myNext = 0;
  bool myFailed = false;
  char* myStale = nullptr;
  long myStaleSize = 0;
};

}  // namespace

FileBackedSocketWriter::FileBackedSocketWriter(int socketFd)
    : FileBackedSocketWriter(socketFd, usableBufferSize(requestBufferSize())) {}

FileBackedSocketWriter::FileBackedSocketWriter(int socketFd, int size)
    : AbstractWriter(size, LITTLE_ENDIAN_ORDER, true, takeRequestBuffer(size)),
      socket(socketFd),
      spillFd(-1),
      spillReused(false),
      kept(0),
      handedOn(0),
      carried(0),
      finished(false),
      sendResult(false),
      wholeBuffer(buffer),
      wholeSize(bufferSize),
      ring(nullptr),
      pieceSpan(0),
      spillAlign(SPILL_PAGE),
      piece(0),
      background(nullptr),
      backgroundFailed(false),
      closing(false),
      heldBackCount(0),
      heldBackBytes(0),
      dropped(nullptr),
      droppedLength(0) {
  if (wholeSize >= RING_MIN_BUFFER) {
    long span = wholeSize / (2 * RING_PIECES) < RING_PIECE ? wholeSize / (2 * RING_PIECES) : RING_PIECE;
    pieceSpan = span / SPILL_PAGE * SPILL_PAGE;
    ring = wholeBuffer + wholeSize - RING_PIECES * pieceSpan;
    // The room takes at most a quarter of a piece.
    while (spillAlign * 2 <= SPILL_ALIGN_MAX && spillAlign * 2 * 4 <= pieceSpan) spillAlign *= 2;
  }
}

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
  spillFd = takeSpareSpillFile(spillPath.text);
  if (spillFd != -1) {
    // Written from its start again; bytes past this transfer's go before
    // sending.
    if (lseek(spillFd, 0, SEEK_SET) == 0) {
      spillReused = true;
      return true;
    }
    close(spillFd);
  }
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

void FileBackedSocketWriter::spill() {
  long length = carried + used;
  if (length <= 0) return;
  if (ensureTempFileCreated()) {
    int error = writeFully(spillFd, unspilled(), length);
    if (error != 0) recordWriteError(&errorText, error);
  } else {
    errorText = "Failed to create temp file";
  }
  // Counted either way: the offsets of the bytes after them stay.
  handedOn += length;
  carried = 0;
  used = 0;
}

void FileBackedSocketWriter::flushFull() {
  if (finished) used = 0;
  if (used <= 0) return;
  if (buffer == wholeBuffer) {
    if (!spillIntoRing()) flush();
    return;
  }
  const unsigned char* from = unspilled();
  long length = carried + used;
  long whole = handOnWholePages(from, length);
  used = 0;
  moveToPiece((piece + 1) % RING_PIECES, from + whole, length - whole);
}

bool FileBackedSocketWriter::spillIntoRing() {
  if (ring == nullptr || backgroundFailed || !ensureTempFileCreated()) return false;
  if (background == nullptr) {
    // A new file's blocks are reserved a ring's worth at a time (a kept file
    // has its blocks); whatever was reserved past its end goes with it.
    background = BackgroundWriter::start(RING_PIECES + 1, spillReused ? 0 : RING_PIECES * pieceSpan);
    backgroundFailed = background == nullptr;
    if (backgroundFailed) return false;
  }
  const long total = used;
  // Only the stream's start may stay ahead of the file.
  const long room = ring - wholeBuffer;
  kept = handedOn == 0 ? (total < room ? total : room) : 0;
  const unsigned char* from = wholeBuffer + kept;
  long whole = handOnWholePages(from, total - kept);
  used = 0;
  moveToPiece(0, from + whole, total - kept - whole);
  return true;
}

long FileBackedSocketWriter::handOnWholePages(const unsigned char* from, long length) {
  long whole = (handedOn + length) / spillAlign * spillAlign - handedOn;
  if (whole <= 0) return 0;
  const unsigned char* at = from;
  const unsigned char* end = from + whole;
  while (at < end) {
    // Items end where pieces do, so a piece is free once its items are.
    const unsigned char* itemEnd = at < ring ? ring : ring + ((at - ring) / pieceSpan + 1) * pieceSpan;
    if (itemEnd > end) itemEnd = end;
    background->handOn(at, itemEnd - at, spillFd, handedOn);
    handedOn += itemEnd - at;
    at = itemEnd;
  }
  return whole;
}

void FileBackedSocketWriter::moveToPiece(int next, const unsigned char* from, long length) {
  unsigned char* start = pieceStart(next);
  background->waitFor(start, pieceSpan);
  unsigned char* nextBuffer = start + spillAlign;
  // The carried bytes are in no item; they may lie in this very piece.
  std::memmove(nextBuffer - length, from, static_cast<size_t>(length));
  carried = length;
  piece = next;
  buffer = nextBuffer;
  bufferSize = pieceSpan - spillAlign;
}

void FileBackedSocketWriter::drain() {
  if (background != nullptr) background->waitIdle(&errorText);
}

void FileBackedSocketWriter::holdBack() {
  if (background == nullptr) return;
  heldBackCount = background->takeBack(heldBack, &errorText);
  heldBackBytes = 0;
  for (int i = 0; i < heldBackCount; i++) heldBackBytes += heldBack[i].length;
}

void FileBackedSocketWriter::stopBackground() {
  if (background == nullptr) return;
  if (closing) {
    // Only the spill file's closing is left: the thread finishes it alone.
    background->release();
  } else {
    drain();
    delete background;
  }
  background = nullptr;
}

int FileBackedSocketWriter::localSendBuffer() const {
  return wholeSize > LOCAL_SEND_BUFFER_MIN ? static_cast<int>(wholeSize) : LOCAL_SEND_BUFFER_MIN;
}

long FileBackedSocketWriter::streamPosition() { return finished ? -1 : bufferOffset() + used; }

void FileBackedSocketWriter::patchInt(long position, int value) {
  // After a failure nothing is sent, and the offsets may no longer hold.
  if (finished || errorText.length != 0) return;
  if (position < 0 || position + 4 > bufferOffset() + used) {
    Logger::error("assertion failed", "FileBackedSocketWriter", __LINE__);
  }
  unsigned int field = orderedInt(value);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&field);
  // Kept, handed on or still in memory after those: a value may lie across
  // two of them.
  const long fileEnd = kept + handedOn;
  long fileFrom = -1;
  long fileTo = -1;
  for (int i = 0; i < 4; i++) {
    long at = position + i;
    if (at < kept) {
      wholeBuffer[at] = bytes[i];
    } else if (at >= fileEnd) {
      buffer[at - fileEnd - carried] = bytes[i];
    } else {
      if (fileFrom == -1) fileFrom = i;
      fileTo = i + 1;
    }
  }
  if (fileFrom == -1) return;
  if (spillFd == -1) Logger::error("assertion failed", "FileBackedSocketWriter", __LINE__);
  // The bytes may still be on their way into the file.
  if (background != nullptr) background->waitWritten(position + fileTo - kept);
  long done = fileFrom;
  while (done < fileTo) {
    ssize_t n = pwrite(spillFd, bytes + done, static_cast<size_t>(fileTo - done), position + done - kept);
    if (n > 0) {
      done += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    recordWriteError(&errorText, n < 0 ? errno : EIO);
    return;
  }
}

bool FileBackedSocketWriter::sendToSocket() {
  if (finished) return sendResult;
  finished = true;
  holdBack();
  sendResult = sendEverything();
  // The thread may be closing the removed spill file: it ends alone then.
  stopBackground();
  closing = false;
  used = 0;
  carried = 0;
  buffer = wholeBuffer;
  bufferSize = wholeSize;
  piece = 0;
  heldBackCount = 0;
  heldBackBytes = 0;
  dropped = nullptr;
  droppedLength = 0;
  return sendResult;
}

bool FileBackedSocketWriter::sendEverything() {
  if (spillFd == -1 && errorText.length == 0) {
    // Transfers that fit the buffer need no file: one kept goes.
    takeSpareSpillFile(nullptr);
    int total = static_cast<int>(used);
    used = 0;
    LocalSendBuffer room(socket, total > LOCAL_SEND_BUFFER_MIN ? localSendBuffer() : 0);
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
  long total = bufferOffset() + used;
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
  const long inFile = fileBytes();
  if (spillReused && ftruncate(spillFd, inFile) != 0) {
    logError(XStringImpl<char>("cannot write temp file: ") + x_strerror(errno));
    return false;
  }
  struct stat info;
  if (fstat(spillFd, &info) != 0) {
    logError(XStringImpl<char>("cannot read temp file: ") + x_strerror(errno));
    return false;
  }
  if (info.st_size != inFile) {
    // Someone changed the file: the peer would get a partial transfer.
    XStringImpl<char> text("temp file holds ");
    text.appendLong(info.st_size);
    text.append(" of ");
    text.appendLong(inFile);
    text.append(" bytes");
    logError(text);
    return false;
  }
  // A local socket gets room for many pages while the transfer goes out.
  LocalSendBuffer room(socket, localSendBuffer());
  if (!x_send(socket, reinterpret_cast<const char*>(wholeBuffer), static_cast<int>(kept))) {
    logError(XStringImpl<char>("send failed, transfer incomplete"));
    return false;
  }
  // The file's pages go to the socket straight from the page cache. With
  // that room sendfile hands them over without a copy; otherwise, mapped a
  // window at a time, they make the large socket buffers a plain send does,
  // which the reader empties faster than the page-sized pieces of sendfile.
  // Each way is the other's fallback, then reading the file back.
  bool bySendfile = room.size() >= LOCAL_SEND_BUFFER_MIN;
  auto sendFile = [&] { return bySendfile ? sendSpillFileBySendfile(inFile) : sendSpillFileMapped(inFile); };
  int result = sendFile();
  if (result < 0) {
    bySendfile = !bySendfile;
    result = sendFile();
  }
  if (result == 0) return false;
  if (result < 0) return sendSpillFileByReading();
  if (!bySendfile) {
    // The socket holds copies: the file is done with. It is kept for the
    // next transfer, or its pages are freed on the writer's thread, which
    // goes once that is done.
    removeSpillFile(true);
    return sendHeldBackAndBuffer();
  }
  // The socket holds the file's pages themselves until its peer reads
  // them: the next transfer may write over them only after that.
  const long after = heldBackBytes + carried + used;
  bool sent = sendHeldBackAndBuffer();
  removeSpillFile(sent && x_waitUntilLocalPeerHolds(socket, after, SPARE_SPILL_WAIT_MS));
  return sent;
}

bool FileBackedSocketWriter::sendHeldBackAndBuffer() {
  bool sent = true;
  for (int i = 0; i < heldBackCount && sent; i++) {
    sent = x_sendMeanwhile(socket, reinterpret_cast<const char*>(heldBack[i].data),
                           static_cast<int>(heldBack[i].length), restorePages, this);
  }
  if (sent) {
    sent = x_sendMeanwhile(socket, reinterpret_cast<const char*>(unspilled()), static_cast<int>(carried + used),
                           restorePages, this);
  }
  if (!sent) logError(XStringImpl<char>("send failed, transfer incomplete"));
  // The rest, while the peer reads the last bytes.
  while (restorePages(this)) {
  }
  return sent;
}

bool FileBackedSocketWriter::restorePages(void* self) {
  FileBackedSocketWriter* writer = static_cast<FileBackedSocketWriter*>(self);
  if (writer->droppedLength <= 0) return false;
  const long STEP = 131072;
  long part = writer->droppedLength < STEP ? writer->droppedLength : STEP;
  // Without the kernel's help the next transfer faults them in as before.
  if (madvise(writer->dropped, static_cast<size_t>(part), MADV_POPULATE_WRITE) != 0) part = writer->droppedLength;
  writer->dropped += part;
  writer->droppedLength -= part;
  return true;
}

int FileBackedSocketWriter::sendSpillFileBySendfile(long length) {
  long sent = 0;
  int result = x_sendFile(socket, spillFd, 0, length, &sent);
  if (result == 0) logSendFailure(sent);
  return result;
}

int FileBackedSocketWriter::sendSpillFileMapped(long length) {
  // Mapped, the file's pages go to the socket without a copy through the
  // buffer. Two windows hold at most half the buffer, or 1 MiB.
  long page = sysconf(_SC_PAGESIZE);
  long window = wholeSize / 4 < (1L << 19) ? wholeSize / 4 : (1L << 19);
  window = window < page ? page : window / page * page;
  // The kept bytes are sent by now: as many of their pages as the windows
  // hold make room for them, so the memory stays that of the buffer. They
  // come back once the windows are gone (restorePages).
  unsigned char* keptPages = reinterpret_cast<unsigned char*>(
      (reinterpret_cast<unsigned long>(wholeBuffer) + page - 1) / page * page);
  if (keptPages + 2 * window <= wholeBuffer + kept &&
      madvise(keptPages, static_cast<size_t>(2 * window), MADV_DONTNEED) == 0) {
    dropped = keptPages;
    droppedLength = 2 * window;
  }
  SpillWindows windows(spillFd, length, window);
  long total = 0;
  while (total < length) {
    long part = windows.sizeAt(total);
    const char* mapped = windows.take(total);
    if (mapped == nullptr) return total == 0 ? -1 : logSendFailure(total);
    if (!x_sendMeanwhile(socket, mapped, static_cast<int>(part), SpillWindows::work, &windows)) {
      return logSendFailure(total);
    }
    windows.done(total);
    total += part;
  }
  return 1;
}

bool FileBackedSocketWriter::sendSpillFileByReading() {
  // The reads need the buffer, whose kept bytes are sent by now: the rest
  // of the memory's bytes join the file first.
  int error = 0;
  for (int i = 0; i < heldBackCount && error == 0; i++) error = writeFully(spillFd, heldBack[i].data, heldBack[i].length);
  if (error == 0) error = writeFully(spillFd, unspilled(), carried + used);
  if (error != 0) {
    logError(XStringImpl<char>("cannot write temp file: ") + x_strerror(error));
    return false;
  }
  heldBackCount = 0;
  heldBackBytes = 0;
  handedOn += carried + used;
  carried = 0;
  used = 0;
  if (lseek(spillFd, 0, SEEK_SET) != 0) {
    logError(XStringImpl<char>("cannot read temp file: ") + x_strerror(errno));
    return false;
  }
  long total = 0;
  for (;;) {
    ssize_t n = read(spillFd, wholeBuffer, static_cast<size_t>(wholeSize));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      logError(XStringImpl<char>("cannot read temp file: ") + x_strerror(errno));
      return false;
    }
    if (n == 0) break;
    if (!x_send(socket, reinterpret_cast<const char*>(wholeBuffer), static_cast<int>(n))) return logSendFailure(total);
    total += n;
  }
  if (total != handedOn) {
    XStringImpl<char> text("temp file holds ");
    text.appendLong(total);
    text.append(" of ");
    text.appendLong(handedOn);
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
  text.appendLong(fileBytes());
  text.append(" bytes");
  logError(text);
  return false;
}

void FileBackedSocketWriter::removeSpillFile(bool keepForNext) {
  if (spillFd == -1) return;
  // A kept file lost its name when it was kept: the name may be another
  // transfer's by now.
  if (!spillReused) x_deleteFile(spillPath);
  spillReused = false;
  if (keepForNext && fileBytes() <= SPARE_SPILL_MAX) {
    keepSpareSpillFile(spillFd, spillPath.text);
  } else if (background != nullptr) {
    // With the name gone first, the last close frees the pages: the
    // writer's thread does that.
    background->handOnClose(spillFd);
    closing = true;
  } else {
    close(spillFd);
  }
  spillFd = -1;
}
