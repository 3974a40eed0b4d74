// The agent log: one file per process (or a numbered file shared by the
// processes of a session with the united log), lines prefixed with the
// uptime. Logger::error is the agent's one way to fail: it logs the place,
// the message and a native stack trace, then throws KPXRuntimeException.
// The static members are set by the start-up option reader before anything
// is logged; the front end's process runs on the defaults.
#pragma once

#include <cstdio>

#include "foundation/KPXRuntimeException.h"
#include "foundation/XString.h"

class Logger {
 public:
  static constexpr int DEFAULT_LOG_FILE_SIZE_LIMIT = 1048576;

  static XStringImpl<char> ourLogFilePath;
  static XStringImpl<char> ourCustomLogDirectory;
  static XStringImpl<char> ourSessionNameFromOptions;
  static int ourLogFileSizeLimit;
  static bool ourUnitedLog;
  static bool ourWithSystemTime;
  static bool ourQuiet;
  static bool ourShouldExitOnException;
  static bool ourDebugPS;
  static bool ourLogFileCreated;
  static bool ourLogToStderr;

  // One line to the log and, unless quiet, to `also` (null, stdout or stderr).
  static void message(const XStringImpl<char>& text, FILE* also = nullptr);
  // Unless quiet, the line on standard error in the start-up notice's form
  // ("[Tessaro Java Profiler 2019.8-b126] " first); not in the log.
  static void printNotice(const XStringImpl<char>& text);
  // The line in the log and, unless quiet, on standard error as a notice:
  // for what the user must know without opening the log.
  static void tell(const XStringImpl<char>& text);
  // The path of the log file being written; empty when there is none.
  static XStringImpl<char> openLogFilePath();
  // The line prefixed with "[m: <virtual MB> <resident MB>] ".
  static void messageWithStats(const XStringImpl<char>& text);
  // Console output with NUL characters (also modified UTF-8's C0 80) as '.'.
  static void printToConsole(FILE* stream, const XStringImpl<char>& text);

  [[noreturn]] static void error(const XStringImpl<char>& message, const char* file, int line);
  [[noreturn]] static void error(const char* message, const char* file, int line);
  static void dumpStack(const XStringImpl<char>& message);
  // Called in every catch at an entry from the JVM; exits with status 1
  // only with the internal option _exit_on_exception.
  static void exceptionCaught(const char* file, int line);

 private:
  static FILE* ourLogFile;
  static bool ourLogToStderrChecked;

  static XStringImpl<char> getLogSessionName();
  static void writeLogLine(FILE* stream, const XStringImpl<char>& text, long uptimeMs);
  static void startLogFile(const XStringImpl<char>& text, FILE* also, long uptimeMs);
  static bool openLogFile();
};

void printToConsoleImpl(FILE* stream, const XStringImpl<char>& text);
XStringImpl<char> toFileNamePart(const XStringImpl<char>& text);
bool shouldLogToStdErr();
XStringImpl<char> getDebugPSMessage();
