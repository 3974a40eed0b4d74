// File helpers of the agent; see FileUtils.h.
#include "foundation/FileUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "foundation/Logger.h"

namespace {

void appendBytes(XVector<unsigned char, 10>* out, const unsigned char* bytes, long count) {
  for (long i = 0; i < count; i++) out->push(bytes[i]);
}

void failNull(int line) { Logger::error("assertion failed: value is NULL", "FileUtils", line); }

}  // namespace

int openFileForRead(const XStringImpl<char>& path) { return open(path.text, O_RDONLY); }

int openFileForWrite(const XStringImpl<char>& path) { return open(path.text, O_WRONLY | O_CREAT | O_TRUNC, 0644); }

int openFileForWriteExclusive(const XStringImpl<char>& path) {
  return open(path.text, O_WRONLY | O_CREAT | O_EXCL, 0644);
}

int openFileForReadAndWrite(const XStringImpl<char>& path) { return open(path.text, O_RDWR | O_CREAT | O_TRUNC, 0644); }

int openFileForAppend(const XStringImpl<char>& path) { return open(path.text, O_WRONLY); }

FILE* x_fopen(const XStringImpl<char>& path, const XStringImpl<char>& mode) { return fopen(path.text, mode.text); }

XStringImpl<char> readFile(FILE* stream) {
  if (stream == nullptr) failNull(69);
  XStringImpl<char> result;
  char chunk[1024];
  size_t count;
  while ((count = fread(chunk, 1, sizeof(chunk), stream)) > 0) {
    for (size_t i = 0; i < count; i++) result.appendChar(chunk[i]);
  }
  return result;
}

void readFile(FILE* stream, XVector<unsigned char, 10>* out) {
  if (stream == nullptr) failNull(69);
  if (out == nullptr) failNull(70);
  unsigned char chunk[1024];
  size_t count;
  while ((count = fread(chunk, 1, sizeof(chunk), stream)) > 0) appendBytes(out, chunk, static_cast<long>(count));
}

void readFile(int descriptor, XVector<unsigned char, 10>* out) {
  if (out == nullptr) failNull(87);
  unsigned char chunk[10240];
  ssize_t count;
  while ((count = read(descriptor, chunk, sizeof(chunk))) > 0) appendBytes(out, chunk, count);
}

void readFile(const XStringImpl<char>& path, XVector<unsigned char, 10>* out) {
  FILE* stream = x_fopen(path, "rb");
  if (stream == nullptr) return;
  try {
    readFile(stream, out);
  } catch (...) {
    fclose(stream);
    throw;
  }
  fclose(stream);
}

XStringImpl<char> readTextFileContentOrEmpty(const XStringImpl<char>& path) {
  FILE* stream = x_fopen(path, "r");
  if (stream == nullptr) return XStringImpl<char>();
  XStringImpl<char> result;
  try {
    result = readFile(stream);
  } catch (...) {
    fclose(stream);
    throw;
  }
  fclose(stream);
  return result;
}

bool FileSearch::isDirectory(const XStringImpl<char>& path) {
  XStringImpl<char> withSlash(path);
  if (!XStringImpl<char>::endsWith(withSlash.text, "/")) withSlash.appendChar('/');
  DIR* dir = opendir(withSlash.text);
  if (dir == nullptr) return false;
  closedir(dir);
  return true;
}

void FileSearch::listFiles(const XStringImpl<char>& directory, XVectorSafe<XStringImpl<char> >* names) {
  if (names == nullptr) failNull(337);
  DIR* dir = opendir(directory.text);
  if (dir == nullptr) return;
  try {
    while (struct dirent* entry = readdir(dir)) names->push(XStringImpl<char>(entry->d_name));
  } catch (...) {
    closedir(dir);
    throw;
  }
  closedir(dir);
}

void FileSearch::findClasses(const XStringImpl<char>& root, const XStringImpl<char>& className,
                             XVectorSafe<XStringImpl<char> >* paths) {
  if (paths == nullptr) failNull(231);
  XStringImpl<char> directory(root);
  if (!XStringImpl<char>::endsWith(directory.text, "/")) directory.appendChar('/');
  XStringImpl<char> name(className);
  int lastSlash = -1;
  for (int i = 0; i < name.length; i++) {
    if (name.text[i] == '.') name.text[i] = '/';
    if (name.text[i] == '/') lastSlash = i;
  }
  XStringImpl<char> simpleName;
  if (lastSlash >= 0) {
    directory.append(name.substring(0, lastSlash + 1));
    simpleName = name.substring(lastSlash + 1, name.length);
  } else {
    simpleName = name;
  }
  DIR* dir = opendir(directory.text);
  if (dir == nullptr) return;
  XStringImpl<char> exact = simpleName + ".class";
  XStringImpl<char> nestedPrefix = simpleName + "$";
  try {
    while (struct dirent* entry = readdir(dir)) {
      XStringImpl<char> e(entry->d_name);
      bool accepted = e == exact || (e.length >= nestedPrefix.length && e.startsWith(nestedPrefix.text) &&
                                     XStringImpl<char>::endsWith(e.text, ".class"));
      if (accepted) paths->push(directory + e);
    }
  } catch (...) {
    closedir(dir);
    throw;
  }
  closedir(dir);
}

void x_mkdirs(const XStringImpl<char>& path) {
  if (path.length == 0) Logger::error("assertion failed", "FileUtils", 190);
  if (FileSearch::isDirectory(path)) return;
  XVectorSafe<XStringImpl<char> > components;
  path.split("/", components);
  if (components.length == 0) return;
  XStringImpl<char> current = XStringImpl<char>("/") + components[0];
  for (int i = 1; i < components.length; i++) {
    current.appendChar('/');
    current.append(components[i]);
    mkdir(current.text, 0755);
  }
}

long getFileSize(const XStringImpl<char>& path) {
  struct stat info;
  if (stat(path.text, &info) != 0 || S_ISDIR(info.st_mode)) return -1;
  return static_cast<long>(info.st_size);
}

bool x_deleteFile(const XStringImpl<char>& path) { return unlink(path.text) == 0; }

bool setFileSize(int descriptor, long length) { return ftruncate(descriptor, length) == 0; }

XStringImpl<char> getAbsoluteFilePath(const XStringImpl<char>& path) {
  char resolved[4096];
  if (realpath(path.text, resolved) == nullptr) return path;
  return XStringImpl<char>(resolved);
}

XStringImpl<char> getFileName(const XStringImpl<char>& path) {
  int start = 0;
  for (int i = 0; i < path.length; i++) {
    if (path.text[i] == '/') start = i + 1;
  }
  for (int i = start; i < path.length; i++) {
    if (path.text[i] == '\\') start = i + 1;
  }
  return path.substring(start, path.length);
}

int FileReader::readByte() {
  if (filled < 0) return 0;
  if (position < filled) return buffer[position++];
  ssize_t count = read(descriptor, buffer, bufferSize);
  if (count <= 0) {
    filled = -1;
    return 0;
  }
  filled = static_cast<int>(count);
  position = 1;
  return buffer[0];
}

void FileReader::seek(long offset) {
  if (filled < 0) return;
  filled = 0;
  position = 0;
  lseek(descriptor, offset, SEEK_SET);
}

void FileDescriptor::close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}
