// The natives of the profiler front end's class com.tessaro.Natives, found
// by their exported JNI names when the front end loads the library: facts
// about the machine and its processes, the running agents of the marker
// table, option and pattern checks, the log, and fixed answers for what
// this platform lacks. No agent runs there: they use no database and no
// JVMTI, except retransformClass, which refuses without the agent.
#pragma once

#include "foundation/XString.h"

// The process facts behind the natives. A dead, zero or negative pid gives
// the neutral answer (empty text, -1, false).
XStringImpl<char> getCommandLineByPid(int pid);
XStringImpl<char> getProcessPathByPid(int pid);
// Empty when not known.
XStringImpl<char> getProcessOwner(int pid);
bool isLivePid(int pid);
// 32 or 64 by the ELF class of the process's executable; -1 no executable
// path nor command line, -2 cannot be opened, -3 not ELF or shorter than 5
// bytes, -4 another ELF class.
int getProcessType(int pid);
// The same for a file: 32, 64, -2, -3 or -4.
int getExecutableType(const XStringImpl<char>& path);
