// One open file each, with its 1 MiB buffered reader or little-endian
// writer: the temporary files of the low-memory dominator computation and
// the input file it reads again. Both fail through Logger::error when the
// file cannot be opened.
#pragma once

#include "foundation/FileUtils.h"
#include "foundation/SnapshotWriter.h"
#include "foundation/XString.h"

class FileReaderHolder {
 public:
  int fd;
  FileReader* reader;

  explicit FileReaderHolder(const XStringImpl<char>& path);
  FileReaderHolder(const FileReaderHolder&) = delete;
  FileReaderHolder& operator=(const FileReaderHolder&) = delete;
  ~FileReaderHolder() { close(); }

  void close() noexcept;

  // Little-endian; 0 past the end.
  int readInt() {
    FileReader& r = *reader;
    if (r.position + 4 <= r.filled) {
      const unsigned char* b = r.buffer + r.position;
      r.position += 4;
      return static_cast<int>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<unsigned>(b[3]) << 24);
    }
    unsigned b0 = r.readByte();
    unsigned b1 = r.readByte();
    unsigned b2 = r.readByte();
    unsigned b3 = r.readByte();
    return static_cast<int>(b0 | b1 << 8 | b2 << 16 | b3 << 24);
  }
};

// Creates a new file only (never follows or reuses an existing name), owner
// read and write only. close() reports a failed write as "write error: ";
// the destructor only releases, so an unwinding failure is never replaced.
class FileWriterHolder {
 public:
  int fd;
  SnapshotWriter* writer;

  explicit FileWriterHolder(const XStringImpl<char>& path);
  FileWriterHolder(const FileWriterHolder&) = delete;
  FileWriterHolder& operator=(const FileWriterHolder&) = delete;
  ~FileWriterHolder() { release(); }

  void writeInt(int value) { writer->writeInt(value); }
  void close();

 private:
  void release() noexcept;
};
