// The little-endian writer of the table transfer to the front end. It is
// filled under the global lock without touching the socket: what passes its
// request buffer spills into a private temporary file, and everything goes
// to the socket at the end, after the caller has released the lock.
//
// When a large request buffer fills, the stream's first bytes stay where
// they are and the writer goes on in a ring of pieces at the buffer's end;
// a thread of the writer's own writes each filled piece into the file while
// the next fills. At the end the kept bytes are sent, then the file, then
// the pieces the thread had not begun. The file takes whole aligned runs of
// pages only: the bytes past a piece's last aligned offset move in front of
// the next piece.
// The memory stays that of the buffer, which is kept for the next transfer;
// so is the spill file, nameless, while transfers keep spilling.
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

  // Moves what is not in the file yet (the kept bytes aside) into the spill
  // file, creating it first; every byte handed on is in the file when it
  // returns.
  void flush() override;
  // The same for a full buffer in the middle of writing; a large buffer
  // goes on in its next piece while its thread writes the last one.
  void flushFull() override;
  bool ensureTempFileCreated();

  // Offsets count every byte written, kept, spilled or still buffered; a
  // patch lands where its bytes are. -1 once sending has begun.
  long streamPosition() override;
  void patchInt(long position, int value) override;

  // Sends everything written so far, in order (the file's pages straight
  // from the page cache), then removes the spill file.
  // True when every byte arrived; false after a recorded write error (nothing
  // is sent then) or a failed send (sending stops), both logged. Writing
  // ends here: later calls only repeat the answer.
  bool sendToSocket();

 private:
  bool spillReused;  // the spill file is one an earlier transfer kept
  long kept;         // the stream's first bytes, kept at the buffer's start
  long handedOn;     // the bytes after them, in the file or on their way there
  long carried;      // then these, just before buffer[0]
  bool finished;
  bool sendResult;
  unsigned char* wholeBuffer;  // the request buffer; `buffer` is in one of its pieces while spilling
  long wholeSize;
  unsigned char* ring;  // the pieces, at the buffer's end
  long pieceSpan;       // a piece and the room in front of it for carried bytes
  long spillAlign;      // items start and end at file offsets it divides; the room's size
  int piece;            // the piece `buffer` is in
  BackgroundWriter* background;  // started at the first full buffer; null before
  bool backgroundFailed;         // could not start: spill in place from then on
  bool closing;                  // the thread has the spill file to close
  // Handed on but never written: at the end the pieces the thread has not
  // begun stay in memory and are sent from there, after the file.
  BackgroundWriter::Bytes heldBack[BackgroundWriter::MAX_CAPACITY];
  int heldBackCount;
  long heldBackBytes;
  // Pages of the kept bytes given up for the file's windows once those bytes
  // were sent; not yet back in the buffer.
  unsigned char* dropped;
  long droppedLength;

  FileBackedSocketWriter(int socket, int bufferSize);
  // The stream offset of buffer[0].
  long bufferOffset() const { return kept + handedOn + carried; }
  // The bytes in the file.
  long fileBytes() const { return handedOn - heldBackBytes; }
  // The send buffer a local socket gets while a large transfer goes out.
  int localSendBuffer() const;
  // The bytes that follow the handed-on ones, from the carried ones on.
  const unsigned char* unspilled() const { return buffer - carried; }
  unsigned char* pieceStart(int index) const { return ring + index * pieceSpan; }
  // Writes everything not handed on yet in place; the bytes count as
  // spilled even when that fails.
  void spill();
  // The first full buffer: the stream's start stays, the rest is handed on,
  // and writing goes on in the first piece.
  bool spillIntoRing();
  // Hands on the bytes from `from` up to the file's last offset that
  // spillAlign divides, in items that end where pieces do; answers how many.
  long handOnWholePages(const unsigned char* from, long length);
  // Goes on in piece `next` once its bytes are written, with the `length`
  // bytes at `from` (less than spillAlign) carried in front of it.
  void moveToPiece(int next, const unsigned char* from, long length);
  // Waits until every byte handed on is in the file; a failure joins
  // errorText.
  void drain();
  // Ends the spilling at the end of writing: what the thread has not begun
  // to write is held back.
  void holdBack();
  void stopBackground();
  bool sendEverything();
  // The kept bytes, the spill file, then the held-back and the buffer's
  // bytes; the spill file is removed once its bytes are on their way.
  bool sendSpilled();
  // Sends the held-back and the buffer's bytes; the dropped pages come back
  // meanwhile, so the next transfer does not fault them in under the lock.
  bool sendHeldBackAndBuffer();
  // One step of that: false when all are back.
  static bool restorePages(void* self);
  // The file's first `length` bytes: 1 sent, 0 failed (logged), -1 nothing
  // could be mapped.
  int sendSpillFileMapped(long length);
  // The same through sendfile: -1 when the file cannot go to this socket
  // that way.
  int sendSpillFileBySendfile(long length);
  // Everything after the kept bytes, through the buffer; the held-back and
  // the buffer's bytes join the file first.
  bool sendSpillFileByReading();
  // Logs how far sending got; false.
  bool logSendFailure(long sent);
  // Closes the spill file, or keeps it for the next transfer when asked and
  // small enough; its name goes either way.
  void removeSpillFile(bool keepForNext = false);
};
