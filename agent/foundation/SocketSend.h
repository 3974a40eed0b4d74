// Sending a block of bytes to a socket descriptor owned by the caller: the
// table transfer and the snapshot progress messages go through it. It never
// raises SIGPIPE, survives the agent's own profiling signal, and waits for a
// full socket instead of spinning.
#pragma once

// How long one unproductive attempt waits for the socket to take bytes.
const int SEND_ATTEMPT_WAIT_MS = 5000;

// True when all `length` bytes were sent (also for length <= 0, which sends
// nothing). False after a failure, which it has logged: an error of the
// socket, or 5 attempts in a row that moved no byte, each after waiting up
// to `attemptWaitMs` for room.
bool x_send(int socket, const char* data, int length, int attemptWaitMs = SEND_ATTEMPT_WAIT_MS);

// x_send, and while the socket has no room `work(context)` does other work
// instead of waiting: it answers whether there was any. Once there is none
// the sends wait for room as x_send's do.
bool x_sendMeanwhile(int socket, const char* data, int length, bool (*work)(void*), void* context,
                     int attemptWaitMs = SEND_ATTEMPT_WAIT_MS);

// Sends `length` bytes of the file `fd` from `offset` with sendfile: the
// file's pages go to the socket without a copy through user memory. Retries,
// waits and failure logs as x_send, and no SIGPIPE either. 1: all sent;
// 0: failed and logged, *sent bytes went out; -1: this file cannot be sent to
// this socket that way, nothing was sent and nothing logged.
int x_sendFile(int socket, int fd, long offset, long length, long* sent,
               int attemptWaitMs = SEND_ATTEMPT_WAIT_MS);

// Waits up to `waitMs` until the peer of a local stream socket (AF_UNIX) has
// read all but at most the last `bytes` bytes sent to it; false when more
// are still unread then, or for any other descriptor, where that cannot be
// told.
bool x_waitUntilLocalPeerHolds(int socket, long bytes, int waitMs);

// For the life of the object, a local stream socket (AF_UNIX) whose send
// buffer is smaller than `bytes` gets that much, as far as the system
// allows; the old size comes back at the end. Such a socket's buffer is
// fixed at the system's default, which makes a large send wait for its
// reader many times over. Other sockets, and every socket when `bytes` is
// not positive, are left alone.
class LocalSendBuffer {
 public:
  LocalSendBuffer(int socket, int bytes);
  ~LocalSendBuffer();
  LocalSendBuffer(const LocalSendBuffer&) = delete;
  LocalSendBuffer& operator=(const LocalSendBuffer&) = delete;

  // A local stream socket's send buffer now, as the kernel reports it; 0
  // for any other descriptor or when nothing was asked.
  int size() const { return mySize; }

 private:
  int mySocket;
  int myOldSize;  // as the kernel reports it; -1 when nothing was changed
  int mySize;
};
