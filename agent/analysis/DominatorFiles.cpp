#include "analysis/DominatorFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include "foundation/Logger.h"

namespace {

constexpr int BUFFER_SIZE = 1048576;

}  // namespace

FileReaderHolder::FileReaderHolder(const XStringImpl<char>& path) : fd(-1), reader(nullptr) {
  fd = openFileForRead(path);
  if (fd == -1) Logger::error(XStringImpl<char>("Failed to open file for reading: ") + path, "FileReaderHolder", 14);
  try {
    reader = new FileReader();
    reader->buffer = nullptr;
    reader->bufferSize = BUFFER_SIZE;
    reader->buffer = new unsigned char[BUFFER_SIZE];
    reader->filled = 0;
    reader->position = 0;
    reader->descriptor = fd;
  } catch (...) {
    close();
    throw;
  }
}

void FileReaderHolder::close() noexcept {
  if (reader != nullptr) {
    delete[] reader->buffer;
    delete reader;
    reader = nullptr;
  }
  if (fd >= 0) ::close(fd);
  fd = -1;
}

FileWriterHolder::FileWriterHolder(const XStringImpl<char>& path) : fd(-1), writer(nullptr) {
  fd = open(path.text, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd == -1) Logger::error(XStringImpl<char>("Failed to open file for writing: ") + path, "FileWriterHolder", 14);
  try {
    Logger::message(XStringImpl<char>("File opened for writing: ") + path);
    writer = new SnapshotWriter(fd, AbstractWriter::LITTLE_ENDIAN_ORDER);
  } catch (...) {
    release();
    throw;
  }
}

void FileWriterHolder::close() {
  if (writer == nullptr) return;
  writer->flush();
  XStringImpl<char> error = writer->errorText;
  release();
  if (error.length > 0) Logger::error(XStringImpl<char>("write error: ") + error, "FileWriterHolder", 30);
}

void FileWriterHolder::release() noexcept {
  // Reached without close() only on a failure path, whose file is dropped:
  // what is still buffered is not written.
  if (writer != nullptr) writer->used = 0;
  delete writer;
  writer = nullptr;
  if (fd >= 0) ::close(fd);
  fd = -1;
}
