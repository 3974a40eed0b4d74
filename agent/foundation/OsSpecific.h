// What the agent learns about the machine, the process and the user, and a
// few C library calls in the agent's string type. Linux x86-64 only; every
// fact about a process comes from /proc. Failures give neutral results
// (empty text, -1, nothing appended), never a log line or an exception.
#pragma once

#include <ctime>

#include "foundation/XString.h"
#include "foundation/XVector.h"

int x_getpid();
XStringImpl<char> getHostNameImpl();
const XStringImpl<char>& getHostName();
XStringImpl<char> getAgentLibraryPath();
XStringImpl<char> getExecutablePath(int pid);
XStringImpl<char> readLink(const XStringImpl<char>& path);
long getProcessMemoryUsage();
long getProcessPhysicalMemoryUsage();
long getSystemPhysicalMemorySize();
XStringImpl<char> getProcessOwnerUnix(int pid);
// `out` must be empty; appends the non-empty arguments of the process.
void getCommandLineParameters(XVectorSafe<XStringImpl<char> >* out, int pid);
void getCommandLineParameters(XVectorSafe<XStringImpl<char> >* out);
bool is64BitMachine();
// The lowest address of the calling thread's stack; 0 when it cannot be told.
unsigned long getCurrentThreadStackLow();
XStringImpl<char> getPresentablePlatformName();

XStringImpl<char> x_getenv(const XStringImpl<char>& name);
int x_setenv(const XStringImpl<char>& name, const XStringImpl<char>& value);
XStringImpl<char> x_getcwd();
XStringImpl<char> getUserHome();
XStringImpl<char> getFilePathInAppSettings(const XStringImpl<char>& fileName);
XStringImpl<char> getTempFilePath(const XStringImpl<char>& directory, const XStringImpl<char>& fileName);

XStringImpl<char> x_strerror(int errnum);
int x_sleep_ms(int ms);
long parseLongSafe(const XStringImpl<char>& text);
XStringImpl<char> doubleToString(double value, int digits);
XStringImpl<char> getCurrentDateAsYYYYMMDD();
XStringImpl<char> getCurrentDateTimeVerbose();

// The pieces the readers above are made of, for texts already in hand.
// The number that starts `skips` tokens after the last ')' of a stat text.
long getStatFieldAfterName(const XStringImpl<char>& statText, int skips);
// Appends the non-empty NUL-separated arguments of a cmdline text.
void splitCommandLine(const XStringImpl<char>& cmdline, XVectorSafe<XStringImpl<char> >* out);
XStringImpl<char> formatDateAsYYYYMMDD(const struct tm& local);
XStringImpl<char> formatDateTimeVerbose(const struct tm& local, long microseconds);
