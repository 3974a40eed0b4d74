// Operating-system helpers of the agent; see OsSpecific.h.
#include "foundation/OsSpecific.h"

#include <dlfcn.h>
#include <pthread.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "foundation/FileUtils.h"
#include "foundation/Logger.h"

namespace {

std::atomic<int> ourPid{0};

XStringImpl<char> procPath(int pid, const char* leaf) {
  XStringImpl<char> path("/proc/");
  path.appendLong(pid);
  return path + leaf;
}

bool isStatSeparator(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u >= 1 && u <= 32;
}

}  // namespace

int x_getpid() {
  int pid = ourPid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = getpid();
    ourPid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

XStringImpl<char> getHostNameImpl() {
  char buffer[1024 + 1];
  buffer[1024] = 0;
  if (gethostname(buffer, 1024) != 0) return XStringImpl<char>();
  buffer[1024] = 0;
  return XStringImpl<char>(buffer);
}

const XStringImpl<char>& getHostName() {
  static XStringImpl<char>* ourHostName = new XStringImpl<char>(getHostNameImpl());
  return *ourHostName;
}

XStringImpl<char> getAgentLibraryPath() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&getAgentLibraryPath), &info) == 0 || info.dli_fname == nullptr) {
    return XStringImpl<char>();
  }
  return XStringImpl<char>(info.dli_fname);
}

XStringImpl<char> getExecutablePath(int pid) { return readLink(procPath(pid, "/exe")); }

XStringImpl<char> readLink(const XStringImpl<char>& path) {
  char buffer[2048];
  memset(buffer, 0, sizeof(buffer));
  ssize_t count = readlink(path.text, buffer, sizeof(buffer) - 1);
  if (count < 1) return XStringImpl<char>();
  return XStringImpl<char>(buffer, static_cast<int>(count));
}

long getStatFieldAfterName(const XStringImpl<char>& statText, int skips) {
  int p = -1;
  for (int i = 0; i < statText.length; i++) {
    if (statText.text[i] == ')') p = i;
  }
  if (p < 0) return -1;
  for (int n = 0; n < skips && p < statText.length; n++) {
    while (p < statText.length && statText.text[p] != 0 && !isStatSeparator(statText.text[p])) p++;
    while (p < statText.length && isStatSeparator(statText.text[p])) p++;
  }
  return parseLongSafe(statText.substring(p, statText.length));
}

long getProcessMemoryUsage() { return getStatFieldAfterName(readTextFileContentOrEmpty("/proc/self/stat"), 21); }

long getProcessPhysicalMemoryUsage() {
  long pages = getStatFieldAfterName(readTextFileContentOrEmpty("/proc/self/stat"), 22);
  if (pages == -1) return -1;
  return pages * sysconf(_SC_PAGESIZE);
}

long getSystemPhysicalMemorySize() { return sysconf(_SC_PHYS_PAGES) * sysconf(_SC_PAGESIZE); }

XStringImpl<char> getProcessOwnerUnix(int pid) {
  struct stat info;
  if (stat(procPath(pid, "/status").text, &info) != 0) return XStringImpl<char>();
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[16384];
  if (getpwuid_r(info.st_uid, &entry, buffer, sizeof(buffer), &found) != 0 || found == nullptr) {
    return XStringImpl<char>();
  }
  return XStringImpl<char>(found->pw_name);
}

void splitCommandLine(const XStringImpl<char>& cmdline, XVectorSafe<XStringImpl<char> >* out) {
  if (cmdline.length == 0) return;
  int end = cmdline.length - 1;  // the NUL after the last argument
  int start = 0;
  for (int i = 0; i < end; i++) {
    if (cmdline.text[i] == 0) {
      if (i > start) out->push(XStringImpl<char>(cmdline.text + start, i - start));
      start = i + 1;
    }
  }
  if (end > start) out->push(XStringImpl<char>(cmdline.text + start, end - start));
}

void getCommandLineParameters(XVectorSafe<XStringImpl<char> >* out, int pid) {
  if (out->length != 0) Logger::error("assertion failed", "OsSpecific", 1041);
  splitCommandLine(readTextFileContentOrEmpty(procPath(pid, "/cmdline")), out);
}

void getCommandLineParameters(XVectorSafe<XStringImpl<char> >* out) { getCommandLineParameters(out, x_getpid()); }

bool is64BitMachine() { return true; }

unsigned long getCurrentThreadStackLow() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
  void* low = nullptr;
  size_t size = 0;
  int failed = pthread_attr_getstack(&attributes, &low, &size);
  pthread_attr_destroy(&attributes);
  return failed != 0 ? 0 : reinterpret_cast<unsigned long>(low);
}

XStringImpl<char> getPresentablePlatformName() { return "linux-x86-64"; }

XStringImpl<char> x_getenv(const XStringImpl<char>& name) {
  const char* value = getenv(name.text);
  return value == nullptr ? XStringImpl<char>() : XStringImpl<char>(value);
}

int x_setenv(const XStringImpl<char>& name, const XStringImpl<char>& value) {
  XStringImpl<char> line = XStringImpl<char>("x_setenv: ") + name;
  line.appendChar('=');
  line.append(value);
  Logger::message(line);
  return setenv(name.text, value.text, 1);
}

XStringImpl<char> x_getcwd() {
  char buffer[4096];
  if (getcwd(buffer, sizeof(buffer)) == nullptr) return XStringImpl<char>();
  return XStringImpl<char>(buffer);
}

XStringImpl<char> getUserHome() {
  XStringImpl<char> home = x_getenv("TESSARO_HOME");
  if (home.length != 0) return home;
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[16384];
  if (getpwuid_r(getuid(), &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr) {
    home = found->pw_dir;
  }
  return home.length == 0 ? XStringImpl<char>(".") : home;
}

XStringImpl<char> getFilePathInAppSettings(const XStringImpl<char>& fileName) {
  return getUserHome() + "/.kpx/" + fileName;
}

XStringImpl<char> getTempFilePath(const XStringImpl<char>& directory, const XStringImpl<char>& fileName) {
  XStringImpl<char> path = directory.length == 0 ? XStringImpl<char>("/tmp") : directory;
  if (!XStringImpl<char>::endsWith(path.text, "/")) path.appendChar('/');
  return path + fileName;
}

XStringImpl<char> x_strerror(int errnum) {
  char buffer[1024];
  buffer[0] = 0;
  const char* message = strerror_r(errnum, buffer, sizeof(buffer));
  return message == nullptr ? XStringImpl<char>() : XStringImpl<char>(message);
}

int x_sleep_ms(int ms) {
  return usleep(static_cast<useconds_t>(static_cast<int>(static_cast<unsigned int>(ms) * 1000U)));
}

long parseLongSafe(const XStringImpl<char>& text) {
  const char* p = text.text;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    p++;
  }
  if (*p == 0) return 0;
  unsigned long value = 0;
  for (; *p >= '0' && *p <= '9'; p++) value = value * 10 + static_cast<unsigned long>(*p - '0');
  return static_cast<long>(negative ? 0UL - value : value);
}

XStringImpl<char> doubleToString(double value, int digits) {
  XStringImpl<char> format("%.");
  format.appendLong(digits);
  format.appendChar('f');
  char buffer[128];
  snprintf(buffer, sizeof(buffer), format.text, value);
  return XStringImpl<char>(buffer);
}

XStringImpl<char> formatDateAsYYYYMMDD(const struct tm& local) {
  XStringImpl<char> result = XStringImpl<char>::formatLong(local.tm_year + 1900, 4, '0');
  result.append(XStringImpl<char>::formatLong(local.tm_mon + 1, 2, '0'));
  result.append(XStringImpl<char>::formatLong(local.tm_mday, 2, '0'));
  return result;
}

XStringImpl<char> formatDateTimeVerbose(const struct tm& local, long microseconds) {
  XStringImpl<char> result = XStringImpl<char>::formatLong(local.tm_year + 1900, 4, '0');
  result.appendChar('-');
  result.append(XStringImpl<char>::formatLong(local.tm_mon + 1, 2, '0'));
  result.appendChar('-');
  result.append(XStringImpl<char>::formatLong(local.tm_mday, 2, '0'));
  result.appendChar(' ');
  result.append(XStringImpl<char>::formatLong(local.tm_hour, 2, '0'));
  result.appendChar(':');
  result.append(XStringImpl<char>::formatLong(local.tm_min, 2, '0'));
  result.appendChar(':');
  result.append(XStringImpl<char>::formatLong(local.tm_sec, 2, '0'));
  result.appendChar('.');
  result.append(XStringImpl<char>::formatLong(microseconds / 1000, 3, '0'));
  return result;
}

XStringImpl<char> getCurrentDateAsYYYYMMDD() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  return formatDateAsYYYYMMDD(local);
}

XStringImpl<char> getCurrentDateTimeVerbose() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  time_t seconds = tv.tv_sec;
  struct tm local;
  localtime_r(&seconds, &local);
  return formatDateTimeVerbose(local, tv.tv_usec);
}
