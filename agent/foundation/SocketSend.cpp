#include "foundation/SocketSend.h"

#include <poll.h>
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

}  // namespace

bool x_send(int socket, const char* data, int length, int attemptWaitMs) {
  if (length <= 0) return true;
  int sent = 0;
  int attempts = 0;
  while (sent < length) {
    ssize_t n = send(socket, data + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<int>(n);
      attempts = 0;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;  // the profiling signal, not a failure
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
