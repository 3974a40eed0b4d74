// Runtime archive writing; see RuntimeArchive.h.
#include "startup/RuntimeArchive.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "foundation/InterProcessMutex.h"
#include "foundation/Logger.h"
#include "foundation/OsSpecific.h"
#include "foundation/XVector.h"
#include "startup/Options.h"
#include "startup/RuntimeArchiveData.h"

namespace {

const char* const ARCHIVE_NAME = "kpx201911131815.jar";
const int ARCHIVE_MUTEX_KEY = 0x42341492;
const char* const OPTION_ADVICE =
    "; to set alternate location for the file, use startup option 'tmpdir=<directory>'. To learn how to specify a "
    "startup option, read ";

void printCannotStart(const char* what, const XStringImpl<char>& path) {
  Logger::message(XStringImpl<char>("Cannot start: ") + what + path + OPTION_ADVICE + ourStartupOptionsDocumentation,
                  stderr);
}

// A directory nobody but this user can change: owned by the effective user,
// writable by no group or other, and not a link.
bool isPrivateDirectory(const struct stat& info) {
  return S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Reads the whole file without following a link; false unless it is a
// regular file of this user.
bool readOwnFile(const XStringImpl<char>& path, XVector<unsigned char, 10>* out) {
  int fd = open(path.text, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info;
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid();
  unsigned char buffer[65536];
  while (ok) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    for (ssize_t i = 0; i < n; i++) out->push(buffer[i]);
  }
  close(fd);
  return ok;
}

bool sameBytes(const XVector<unsigned char, 10>& file, const unsigned char* bytes, long size) {
  return file.length == size && std::memcmp(file.items, bytes, static_cast<size_t>(size)) == 0;
}

bool writeAll(int fd, const unsigned char* bytes, long size) {
  long written = 0;
  while (written < size) {
    ssize_t n = write(fd, bytes + written, static_cast<size_t>(size - written));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += n;
  }
  return true;
}

// Written beside the final name and renamed over it, so that no reader
// ever sees a part of the archive and nothing planted at the name is
// followed.
bool writeArchive(const XStringImpl<char>& path, const unsigned char* bytes, long size) {
  XStringImpl<char> temporary = path + ".tmp";
  temporary.appendLong(x_getpid());
  unlink(temporary.text);
  int fd = open(temporary.text, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = writeAll(fd, bytes, size);
  if (close(fd) != 0) ok = false;
  if (ok && rename(temporary.text, path.text) != 0) ok = false;
  if (!ok) unlink(temporary.text);
  return ok;
}

void assembleArchive(XVector<unsigned char, 10>* out) {
  for (int i = 0; i < ourCallbackJarPartCount; i++) {
    for (int j = 0; j < ourCallbackJarPartSizes[i]; j++) out->push(ourCallbackJarParts[i][j]);
  }
}

}  // namespace

XStringImpl<char> privateArchiveDirectory(const XStringImpl<char>& tmpDir) {
  XStringImpl<char> base = tmpDir.length != 0 ? tmpDir : XStringImpl<char>("/tmp");
  struct stat info;
  if (stat(base.text, &info) != 0 || !S_ISDIR(info.st_mode)) return XStringImpl<char>();
  if (isPrivateDirectory(info)) return base;
  XStringImpl<char> own = getTempFilePath(base, "kpx-");
  own.appendLong(static_cast<long>(geteuid()));
  if (mkdir(own.text, 0700) != 0 && errno != EEXIST) return XStringImpl<char>();
  // One made earlier, or by hand under a umask of 022, may be readable by
  // others: only who can change it matters.
  if (lstat(own.text, &info) != 0 || !isPrivateDirectory(info)) return XStringImpl<char>();
  return own;
}

XStringImpl<char> provideArchiveFile(const XStringImpl<char>& tmpDir, const unsigned char* bytes, long size,
                                     bool skipVerification) {
  XStringImpl<char> directory = privateArchiveDirectory(tmpDir);
  if (directory.length == 0) {
    printCannotStart("failed to create jar file: ", getTempFilePath(tmpDir, ARCHIVE_NAME));
    return XStringImpl<char>();
  }
  XStringImpl<char> path = getTempFilePath(directory, ARCHIVE_NAME);
  struct stat info;
  if (lstat(path.text, &info) == 0) {
    XVector<unsigned char, 10> existing;
    bool own = readOwnFile(path, &existing);
    if (own && sameBytes(existing, bytes, size)) {
      Logger::message(XStringImpl<char>("Reusing existing jar file: ") + path);
      return path;
    }
    if (own && skipVerification) {
      Logger::message(XStringImpl<char>("_skip_callback_jar_verification specified, using provided jar file: ") + path);
      return path;
    }
    Logger::message(XStringImpl<char>("Jar file exists but has wrong size or content: ") + path);
  }
  if (!writeArchive(path, bytes, size)) {
    printCannotStart("failed to create jar file: ", path);
    return XStringImpl<char>();
  }
  Logger::message(XStringImpl<char>("Jar file created: ") + path);
  XVector<unsigned char, 10> written;
  if (!readOwnFile(path, &written) || !sameBytes(written, bytes, size)) {
    printCannotStart("failed to open file for reading: ", path);
    return XStringImpl<char>();
  }
  return path;
}

XStringImpl<char> writeCallbackJar() {
  XStringImpl<char> agentClassPath = ourOptions.getInternalOption("_agent_cp");
  if (agentClassPath.length != 0) return agentClassPath;
  XVector<unsigned char, 10> archive(ourCallbackJarPartCount * ourCallbackJarPartSizes[0]);
  assembleArchive(&archive);
  InterProcessMutex mutex(ARCHIVE_MUTEX_KEY);
  InterProcessMutexHolder holder(&mutex);
  return provideArchiveFile(ourOptions.tmpDir, archive.items, archive.length,
                            ourOptions.isInternalOption("_skip_callback_jar_verification"));
}
