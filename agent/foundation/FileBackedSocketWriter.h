// The little-endian writer of the table transfer to the front end. It is
// filled under the global lock without touching the socket: what passes its
// request buffer spills into a private temporary file, and everything goes
// to the socket at the end, after the caller has released the lock.
//
// Once it spills, a thread of the writer's own writes one half of the
// request buffer into the file while the other half fills, so the memory
// stays that of the buffer. The buffer's pages are kept for the next
// transfer, which then takes no page faults on them.
#pragma once

#include "foundation/AbstractWriter.h"
#include "foundation/BackgroundWriter.h"
#include "foundation/XString.h"

class FileBackedSocketWriter : public AbstractWriter {
 public:
  static constexpr int DEFAULT_BUFFER_SIZE = 4194304;

  int socket;   // owned by the caller
  int spillFd;  // -1 until the first flush
  XStringImpl<char> spillPath;
  XStringImpl<char> errorText;

  // Buffer size from the internal option "_request_buf_size" (4 MiB when
  // absent or not positive).
  explicit FileBackedSocketWriter(int socket);
  // Sends what was not sent yet; see sendToSocket.
  ~FileBackedSocketWriter() override;

  // Moves the buffer into the spill file, creating it first; every byte
  // handed on is in the file when it returns.
  void flush() override;
  // The same for a full buffer, which the writer's thread takes over.
  void flushFull() override;
  bool ensureTempFileCreated();

  // Offsets count every byte written, spilled or still buffered; a patch
  // lands in the buffer or in the spill file. -1 once sending has begun.
  long streamPosition() override;
  void patchInt(long position, int value) override;

  // Sends everything written so far, in order (the file's pages without a
  // copy where the system can), then removes the spill file.
  // True when every byte arrived; false after a recorded write error (nothing
  // is sent then) or a failed send (sending stops), both logged. Writing
  // ends here: later calls only repeat the answer.
  bool sendToSocket();

 private:
  long spilledBytes;  // handed on to the spill file, written or not yet
  bool finished;
  bool sendResult;
  unsigned char* wholeBuffer;  // the request buffer; `buffer` is one half of it while spilling
  long wholeSize;
  BackgroundWriter* background;  // started at the first full buffer; null before
  bool backgroundFailed;         // could not start: spill in place from then on

  FileBackedSocketWriter(int socket, int bufferSize);
  bool sendEverything();
  void spill();
  // Hands the used bytes to the thread and goes on in the other half;
  // false when that cannot be done and the bytes are still there.
  bool spillInBackground();
  // Waits until every byte handed on is in the file; a failure joins
  // errorText.
  void drain();
  void stopBackground();
  // The spill file, then the buffer's bytes.
  bool sendSpilled();
  // The file's first `length` bytes: 1 sent, 0 failed (logged), -1 nothing
  // could be mapped.
  int sendSpillFileMapped(long length);
  // Everything, through the buffer.
  bool sendSpillFileByReading();
  // Logs how far sending got; false.
  bool logSendFailure(long sent);
  void removeSpillFile();
};
