// The agent log; see Logger.h. Starting, rolling and writing happen under
// one recursive lock, so no thread writes to a stream that another thread
// closed, and the header lines (logged from inside the start) can re-enter.
#include "foundation/Logger.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "foundation/Clocks.h"
#include "foundation/FileUtils.h"
#include "foundation/OsSpecific.h"
#include "foundation/UptimeProvider.h"
#include "startup/SessionName.h"

XStringImpl<char> Logger::ourLogFilePath;
XStringImpl<char> Logger::ourCustomLogDirectory;
XStringImpl<char> Logger::ourSessionNameFromOptions;
int Logger::ourLogFileSizeLimit = DEFAULT_LOG_FILE_SIZE_LIMIT;
bool Logger::ourUnitedLog = false;
bool Logger::ourWithSystemTime = false;
bool Logger::ourQuiet = false;
bool Logger::ourShouldExitOnException = false;
bool Logger::ourDebugPS = false;
bool Logger::ourLogFileCreated = false;
bool Logger::ourLogToStderr = false;
FILE* Logger::ourLogFile = nullptr;
bool Logger::ourLogToStderrChecked = false;

namespace {

pthread_mutex_t ourLogMutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

class LogLockHolder {
 public:
  LogLockHolder() { pthread_mutex_lock(&ourLogMutex); }
  ~LogLockHolder() { pthread_mutex_unlock(&ourLogMutex); }
  LogLockHolder(const LogLockHolder&) = delete;
  LogLockHolder& operator=(const LogLockHolder&) = delete;
};

const char* const NOTICE_PREFIX = "[Tessaro Java Profiler 2019.8-b126] ";

// A directory in which no numbered file can be opened must not keep the
// search going for ever.
const int MAX_UNITED_LOG_ATTEMPTS = 1000;

// Set while a file's header and the line that started it are written: they
// stay in that file whatever its size (a header longer than the limit would
// otherwise start a file per header line), so one line starts at most one file.
bool ourStartingFile = false;

class StartingFile {
 public:
  StartingFile() { ourStartingFile = true; }
  ~StartingFile() { ourStartingFile = false; }
  StartingFile(const StartingFile&) = delete;
  StartingFile& operator=(const StartingFile&) = delete;
};

// Log files may hold command lines and paths: readable by the owner only.
FILE* openPrivateForAppend(const XStringImpl<char>& path) {
  int fd = open(path.text, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE* stream = fdopen(fd, "a");
  if (stream == nullptr) close(fd);
  return stream;
}

// The number N of a united log file S.N.log; 0 for anything else.
int unitedLogNumber(const XStringImpl<char>& entry, const XStringImpl<char>& session) {
  if (entry.length < session.length || !entry.startsWith(session.text) ||
      !XStringImpl<char>::endsWith(entry.text, ".log")) {
    return -1;
  }
  XStringImpl<char> stem = entry.substring(0, entry.length - 4);
  int lastDot = -1;
  for (int i = 0; i < stem.length; i++) {
    if (stem.text[i] == '.') lastDot = i;
  }
  if (lastDot < 0) return -1;
  bool error = false;
  long value = XStringImpl<char>::parseLongExt(stem.text + lastDot + 1, &error);
  return error ? 0 : static_cast<int>(value);
}

}  // namespace

void Logger::message(const XStringImpl<char>& text, FILE* also) {
  if (text.length == 0) return;
  long uptimeMs = ourUptimeProvider.getUptimeMs();
  LogLockHolder lock;
  if (!ourLogToStderrChecked) {
    ourLogToStderrChecked = true;
    ourLogToStderr = shouldLogToStdErr();
  }
  if (!ourLogToStderr) {
    if (ourUnitedLog && !ourStartingFile && ourLogFile != nullptr && ftell(ourLogFile) > ourLogFileSizeLimit) {
      ourLogFileCreated = false;
    }
    if (!ourLogFileCreated) {
      startLogFile(text, also, uptimeMs);
      return;
    }
  }
  if (ourLogFile != nullptr) {
    writeLogLine(ourLogFile, text, uptimeMs);
  } else {
    if (ourQuiet) return;
    writeLogLine(stderr, text, uptimeMs);
  }
  if (also != nullptr && !ourQuiet) writeLogLine(also, text, uptimeMs);
}

bool Logger::openLogFile() {
  if (x_getenv("TESSARO_UNITED_LOG") == "1") ourUnitedLog = true;
  XStringImpl<char> directory =
      ourCustomLogDirectory.length != 0 ? ourCustomLogDirectory : getFilePathInAppSettings("log");
  x_mkdirs(directory);
  XStringImpl<char> session = getLogSessionName();
  XStringImpl<char> namePart = toFileNamePart(session);
  int number = 1;
  if (ourUnitedLog) {
    XVectorSafe<XStringImpl<char> > entries;
    FileSearch::listFiles(directory, &entries);
    for (int i = 0; i < entries.length; i++) {
      int found = unitedLogNumber(entries[i], session);
      if (found > number) number = found;
    }
  }
  for (int attempt = 1;; attempt++) {
    XStringImpl<char> path = directory + "/" + namePart;
    if (ourUnitedLog) {
      path.appendChar('.');
      path.appendLong(number);
    } else {
      path.appendChar('-');
      path.appendLong(x_getpid());
    }
    path = path + ".log";
    ourLogFilePath = path;
    if (!ourUnitedLog || getFileSize(path) <= ourLogFileSizeLimit) {
      ourLogFile = openPrivateForAppend(path);
      if (ourLogFile != nullptr) return true;
      if (!ourUnitedLog) return false;
      // Not there and not creatable: the directory takes no new files.
      if (access(path.text, F_OK) != 0) return false;
    }
    if (attempt >= MAX_UNITED_LOG_ATTEMPTS) return false;
    number++;
  }
}

void Logger::startLogFile(const XStringImpl<char>& text, FILE* also, long uptimeMs) {
  StartingFile starting;
  ourLogFileCreated = true;
  XStringImpl<char> previousPath;
  bool changed = false;
  if (ourLogFile != nullptr) {
    writeLogLine(ourLogFile, "warning: log file will be changed", uptimeMs);
    fclose(ourLogFile);
    ourLogFile = nullptr;
    previousPath = ourLogFilePath;
    changed = true;
  }
  bool opened = openLogFile();
  if (opened) {
    printNotice(XStringImpl<char>("Log file: ") + ourLogFilePath);
  } else {
    printNotice(XStringImpl<char>("Cannot create log file: ") + ourLogFilePath +
                (ourCustomLogDirectory.length == 0
                     ? "\n  To specify alternate log directory use startup option 'logdir'"
                     : "\n  Note: the log directory was altered using startup option 'logdir'"));
  }

  if (opened) message(XStringImpl<char>("Log file: ") + ourLogFilePath);
  if (changed) message(XStringImpl<char>("warning: log file changed from ") + previousPath);
  XVectorSafe<XStringImpl<char> > arguments;
  getCommandLineParameters(&arguments);
  XStringImpl<char> commandLine("Command line:");
  for (int i = 0; i < arguments.length; i++) {
    commandLine = commandLine + "\n  ";
    commandLine.append(arguments[i]);
  }
  message(commandLine);
  message(XStringImpl<char>("Executable: ") + getExecutablePath(x_getpid()));
  struct utsname names;
  if (uname(&names) != 0) memset(&names, 0, sizeof(names));
  message(XStringImpl<char>("uname:") + "\n  sysname: " + names.sysname + "\n  release: " + names.release +
          "\n  version: " + names.version + "\n  machine: " + names.machine);
  message(XStringImpl<char>("Linux") + "; linux-x86-64; 64-bit process");
  message(XStringImpl<char>("Today is ") + getCurrentDateAsYYYYMMDD());
  message("full_build_stamp: 2019.8.126 201911131815");
  message(XStringImpl<char>("Agent library path: ") + getAgentLibraryPath());
  if (ourDebugPS || x_getenv("X_PS") == "1") message(getDebugPSMessage());
  message(XStringImpl<char>("getTimeNsInfo: \"") + getTimeNsInfo() + "\"");
  message(text, also);
}

void Logger::printNotice(const XStringImpl<char>& text) {
  if (ourQuiet) return;
  LogLockHolder lock;
  XStringImpl<char> notice(NOTICE_PREFIX);
  notice.append(text);
  fprintf(stderr, "%s\n", notice.text);
  fflush(stderr);
}

void Logger::tell(const XStringImpl<char>& text) {
  message(text);
  printNotice(text);
}

XStringImpl<char> Logger::openLogFilePath() {
  LogLockHolder lock;
  return ourLogFile != nullptr ? ourLogFilePath : XStringImpl<char>();
}

void Logger::messageWithStats(const XStringImpl<char>& text) {
  XStringImpl<char> line("[m: ");
  long figures[2] = {getProcessMemoryUsage(), getProcessPhysicalMemoryUsage()};
  for (int i = 0; i < 2; i++) {
    if (i > 0) line.appendChar(' ');
    if (figures[i] == -1) {
      line.appendChar('?');
    } else {
      line.appendLong(figures[i] / 1048576);
    }
  }
  line = line + "] ";
  line.append(text);
  message(line);
}

void Logger::writeLogLine(FILE* stream, const XStringImpl<char>& text, long uptimeMs) {
  XStringImpl<char> suffix;
  if (ourWithSystemTime) suffix = XStringImpl<char>(" ") + getCurrentDateTimeVerbose();
  int seconds = static_cast<int>(uptimeMs / 1000);
  int millis = static_cast<int>(uptimeMs % 1000);
  bool console = stream == stdout || stream == stderr;
  if (ourUnitedLog && !console) {
    fprintf(stream, "%d 19.8-126 %d.%.3d%s: ", x_getpid(), seconds, millis, suffix.text);
  } else {
    fprintf(stream, "19.8-126 %d.%.3d%s: ", seconds, millis, suffix.text);
  }
  if (console) {
    printToConsole(stream, text);
  } else {
    fwrite(text.text, 1, static_cast<size_t>(text.length), stream);
  }
  fputc('\n', stream);
  fflush(stream);
}

XStringImpl<char> Logger::getLogSessionName() {
  if (ourSessionNameFromOptions.length == 0) {
    XVectorSafe<XStringImpl<char> > arguments;
    getCommandLineParameters(&arguments);
    ourSessionNameFromOptions = getSessionNameByCommandLine(&arguments, true);
  }
  return ourSessionNameFromOptions;
}

void Logger::printToConsole(FILE* stream, const XStringImpl<char>& text) {
  bool needsCopy = false;
  for (int i = 0; i < text.length && !needsCopy; i++) {
    unsigned char c = static_cast<unsigned char>(text.text[i]);
    needsCopy = c == 0 || (c == 0xC0 && i + 1 < text.length && static_cast<unsigned char>(text.text[i + 1]) == 0x80);
  }
  if (!needsCopy) {
    printToConsoleImpl(stream, text);
    return;
  }
  XStringImpl<char> printable;
  for (int i = 0; i < text.length; i++) {
    unsigned char c = static_cast<unsigned char>(text.text[i]);
    if (c == 0) {
      printable.appendChar('.');
    } else if (c == 0xC0 && i + 1 < text.length && static_cast<unsigned char>(text.text[i + 1]) == 0x80) {
      printable.appendChar('.');
      i++;
    } else {
      printable.appendChar(text.text[i]);
    }
  }
  printToConsoleImpl(stream, printable);
}

void printToConsoleImpl(FILE* stream, const XStringImpl<char>& text) {
  fputs(text.text, stream);
  fflush(stream);
}

XStringImpl<char> toFileNamePart(const XStringImpl<char>& text) {
  static const char UNSAFE[] = "\\/<>|\":?*";
  XStringImpl<char> result(text);
  for (int i = 0; i < result.length; i++) {
    unsigned char c = static_cast<unsigned char>(result.text[i]);
    if (c <= 0x1F || (c != 0 && strchr(UNSAFE, c) != nullptr)) result.text[i] = '-';
  }
  return result;
}

bool shouldLogToStdErr() {
  XVectorSafe<XStringImpl<char> > arguments;
  getCommandLineParameters(&arguments);
  for (int i = 0; i < arguments.length; i++) {
    if (arguments[i] == "-Dtq.logger.stdErrOnly=true" || arguments[i] == "-host-server") return true;
  }
  return false;
}

XStringImpl<char> getDebugPSMessage() {
  XStringImpl<char> text("DebugPS: PID=");
  text.appendLong(x_getpid());
  text = text + "\n* ";
  text.appendLong(x_getpid());
  XVectorSafe<XStringImpl<char> > arguments;
  getCommandLineParameters(&arguments, x_getpid());
  for (int i = 0; i < arguments.length; i++) {
    text.appendChar(' ');
    text.append(arguments[i]);
  }
  text.appendChar('\n');
  return text;
}
