// Files for the agent and the front end's natives: open, read whole, list,
// create directories, size and delete. Failures of the operating system are
// results (-1, null, false, empty text), never logged; only a null output
// argument or an empty path is an assertion.
#pragma once

#include <cstdio>

#include "foundation/XString.h"
#include "foundation/XVector.h"

int openFileForRead(const XStringImpl<char>& path);
int openFileForWrite(const XStringImpl<char>& path);
int openFileForWriteExclusive(const XStringImpl<char>& path);
int openFileForReadAndWrite(const XStringImpl<char>& path);
// An existing file only, positioned at offset 0: the caller seeks.
int openFileForAppend(const XStringImpl<char>& path);
FILE* x_fopen(const XStringImpl<char>& path, const XStringImpl<char>& mode);

// A descriptor closed on every way out (or by close()); -1 owns nothing.
class FileDescriptor {
 public:
  int fd;

  explicit FileDescriptor(int opened) : fd(opened) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { close(); }

  void close();
};

// The rest of the stream; the stream stays open.
XStringImpl<char> readFile(FILE* stream);
void readFile(FILE* stream, XVector<unsigned char, 10>* out);
void readFile(int descriptor, XVector<unsigned char, 10>* out);
// A missing file leaves the vector as it was.
void readFile(const XStringImpl<char>& path, XVector<unsigned char, 10>* out);
XStringImpl<char> readTextFileContentOrEmpty(const XStringImpl<char>& path);

class FileSearch {
 public:
  static bool isDirectory(const XStringImpl<char>& path);
  // Every entry name in readdir order, "." and ".." included.
  static void listFiles(const XStringImpl<char>& directory, XVectorSafe<XStringImpl<char> >* names);
  // Full paths of a class's file and its nested classes' files under root.
  static void findClasses(const XStringImpl<char>& root, const XStringImpl<char>& className,
                          XVectorSafe<XStringImpl<char> >* paths);
};

// Creates the missing directories of an absolute path (mode 0755).
void x_mkdirs(const XStringImpl<char>& path);

long getFileSize(const XStringImpl<char>& path);
bool x_deleteFile(const XStringImpl<char>& path);
bool setFileSize(int descriptor, long length);
XStringImpl<char> getAbsoluteFilePath(const XStringImpl<char>& path);
XStringImpl<char> getFileName(const XStringImpl<char>& path);

// Sequential byte reader over a descriptor; its creator owns the buffer and
// the descriptor.
class FileReader {
 public:
  int bufferSize;
  unsigned char* buffer;
  int filled;  // -1 once the end or a read error was met
  int position;
  int descriptor;

  // 0..255, or 0 after the end of the file or a read error.
  int readByte();
  void seek(long offset);
};
