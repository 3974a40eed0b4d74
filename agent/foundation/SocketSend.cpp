#include "foundation/SocketSend.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>

#include "foundation/ErrorMessages.h"
#include "foundation/Logger.h"

namespace {

const int MAX_UNPRODUCTIVE_ATTEMPTS = 5;

long monotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// Waits until the socket can take bytes, reports an error or the time is up.
// Signals only shorten one poll; the deadline stays.
void waitUntilWritable(int socket, int waitMs) {
  long deadline = monotonicMs() + waitMs;
  for (;;) {
    long remaining = deadline - monotonicMs();
    if (remaining <= 0) return;
    pollfd entry;
    entry.fd = socket;
    entry.events = POLLOUT;
    entry.revents = 0;
    int ready = poll(&entry, 1, static_cast<int>(remaining));
    if (ready < 0 && errno == EINTR) continue;
    return;
  }
}

// A step's answer that ends the send at once, nothing more logged.
const ssize_t STOP_QUIETLY = -2;

bool noIdleWork() { return false; }

// The retry loop of the senders: `step` moves up to `remaining` bytes that
// follow the first `done` ones and answers as send does, or STOP_QUIETLY.
// While the socket has no room `idle` may do other work first: when it did
// some, the step is tried again at once.
template <class Step, class Idle = bool (*)()>
bool sendAll(int socket, long length, int attemptWaitMs, long* done, Step step, Idle idle = noIdleWork) {
  int attempts = 0;
  while (*done < length) {
    ssize_t n = step(*done, length - *done);
    if (n > 0) {
      *done += n;
      attempts = 0;
      continue;
    }
    if (n == STOP_QUIETLY) return false;
    if (n < 0 && errno == EINTR) continue;  // the profiling signal, not a failure
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && idle()) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      Logger::message(XStringImpl<char>("error: send failed: ") + getLastSocketErrorText(errno));
      return false;
    }
    attempts++;
    if (attempts >= MAX_UNPRODUCTIVE_ATTEMPTS) {
      XStringImpl<char> text("error: send failed; send attempts: ");
      text.appendLong(attempts);
      Logger::message(text);
      return false;
    }
    waitUntilWritable(socket, attemptWaitMs);
  }
  return true;
}

bool isLocalStreamSocket(int socket) {
  int domain = 0;
  int type = 0;
  socklen_t length = sizeof(domain);
  if (getsockopt(socket, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_UNIX) return false;
  length = sizeof(type);
  return getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

}  // namespace

bool x_waitUntilLocalPeerHolds(int socket, long bytes, int waitMs) {
  if (!isLocalStreamSocket(socket)) return false;
  long deadline = monotonicMs() + waitMs;
  for (;;) {
    // What the peer has not read yet, with the kernel's overhead: never less
    // than the bytes.
    int queued = 0;
    if (ioctl(socket, SIOCOUTQ, &queued) != 0) return false;
    if (queued <= bytes) return true;
    if (monotonicMs() >= deadline) return false;
    timespec pause = {0, 50000};
    nanosleep(&pause, nullptr);
  }
}

LocalSendBuffer::LocalSendBuffer(int socket, int bytes) : mySocket(socket), myOldSize(-1), mySize(0) {
  if (bytes <= 0 || !isLocalStreamSocket(socket)) return;
  int size = 0;
  socklen_t length = sizeof(size);
  if (getsockopt(socket, SOL_SOCKET, SO_SNDBUF, &size, &length) != 0) return;
  mySize = size;
  if (size >= bytes) return;
  // The kernel keeps twice what it is given and reports that.
  int asked = bytes / 2;
  if (setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &asked, sizeof(asked)) != 0) return;
  myOldSize = size;
  length = sizeof(size);
  if (getsockopt(socket, SOL_SOCKET, SO_SNDBUF, &size, &length) == 0) mySize = size;
}

LocalSendBuffer::~LocalSendBuffer() {
  if (myOldSize < 0) return;
  int old = myOldSize / 2;
  setsockopt(mySocket, SOL_SOCKET, SO_SNDBUF, &old, sizeof(old));
}

bool x_send(int socket, const char* data, int length, int attemptWaitMs) {
  if (length <= 0) return true;
  long done = 0;
  return sendAll(socket, length, attemptWaitMs, &done, [&](long from, long remaining) -> ssize_t {
    return send(socket, data + from, static_cast<size_t>(remaining), MSG_NOSIGNAL);
  });
}

bool x_sendMeanwhile(int socket, const char* data, int length, bool (*work)(void*), void* context,
                     int attemptWaitMs) {
  if (length <= 0) return true;
  long done = 0;
  // Without waiting in the kernel while there is work to do; once there is
  // none, the sends wait there as x_send's do.
  bool working = true;
  return sendAll(
      socket, length, attemptWaitMs, &done,
      [&](long from, long remaining) -> ssize_t {
        return send(socket, data + from, static_cast<size_t>(remaining), MSG_NOSIGNAL | (working ? MSG_DONTWAIT : 0));
      },
      [&] {
        if (!working) return false;
        // Tried again at once either way: after the last work the send
        // waits.
        working = work(context);
        return true;
      });
}

int x_sendFile(int socket, int fd, long offset, long length, long* sent, int attemptWaitMs) {
  *sent = 0;
  if (length <= 0) return 1;
  // sendfile has no MSG_NOSIGNAL: a SIGPIPE it raises stays pending on this
  // thread and is taken back before the old mask returns.
  sigset_t pipeOnly;
  sigset_t old;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
  sigset_t pending;
  sigpending(&pending);
  const bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;
  bool unsupported = false;
  bool brokenPipe = false;
  bool ok = sendAll(socket, length, attemptWaitMs, sent, [&](long from, long remaining) -> ssize_t {
    off_t at = offset + from;
    // Chunks of 1 GiB keep the count within what one call takes.
    ssize_t n = sendfile(socket, fd, &at, static_cast<size_t>(remaining < (1L << 30) ? remaining : (1L << 30)));
    if (n < 0 && from == 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == ESPIPE)) {
      // Nothing went out yet: the caller sends the file another way.
      unsupported = true;
      return STOP_QUIETLY;
    }
    if (n < 0 && errno == EPIPE) brokenPipe = true;
    if (n == 0) {
      Logger::message("error: send failed: the file ended early");
      return STOP_QUIETLY;
    }
    return n;
  });
  if (brokenPipe && !pendingBefore) {
    timespec zero = {0, 0};
    int saved = errno;
    while (sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
    }
    errno = saved;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (unsupported) return -1;
  return ok ? 1 : 0;
}
