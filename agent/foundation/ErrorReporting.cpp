// Logger::error, dumpStack and exceptionCaught, and the native stack traces
// they carry.
#include <dlfcn.h>
#include <stdlib.h>

#include <atomic>

#include "foundation/Logger.h"
#include "foundation/StackTrace.h"

int (*p_backtrace)(void** addresses, int capacity) = nullptr;
char** (*p_backtrace_symbols)(void* const* addresses, int count) = nullptr;

namespace {

std::atomic<bool> ourBacktraceInitialized{false};
// Set once the lookup is over; until then a trace is "not supported".
std::atomic<bool> ourBacktraceLookupDone{false};

// "libdl.so" exists only with the development files; the runtime name is
// "libdl.so.2", and recent C libraries carry the functions themselves.
void* openBacktraceLibrary() {
  void* handle = dlopen("libdl.so", RTLD_LAZY);
  if (handle == nullptr) handle = dlopen("libdl.so.2", RTLD_LAZY);
  if (handle == nullptr) handle = RTLD_DEFAULT;
  return handle;
}

}  // namespace

void initBacktraceFunctions() {
  void* handle = openBacktraceLibrary();
  dlerror();
  void* symbol = dlsym(handle, "backtrace");
  const char* error = dlerror();
  if (error != nullptr) {
    Logger::message(XStringImpl<char>("warning: backtrace support: cannot find #1: ") + error);
    return;
  }
  if (symbol == nullptr) Logger::message("warning: backtrace support: #1 is NULL");
  p_backtrace = reinterpret_cast<int (*)(void**, int)>(symbol);

  dlerror();
  symbol = dlsym(handle, "backtrace_symbols");
  error = dlerror();
  if (error != nullptr) {
    Logger::message(XStringImpl<char>("warning: backtrace support: cannot find #2: ") + error);
    return;
  }
  if (symbol == nullptr) Logger::message("warning: backtrace support: #2 is NULL");
  p_backtrace_symbols = reinterpret_cast<char** (*)(void* const*, int)>(symbol);
}

void appendStackTrace(XStringImpl<char>* text) {
  if (!ourBacktraceInitialized.exchange(true)) {
    try {
      initBacktraceFunctions();
    } catch (...) {
      ourBacktraceLookupDone.store(true, std::memory_order_release);
      throw;
    }
    ourBacktraceLookupDone.store(true, std::memory_order_release);
  }
  if (!ourBacktraceLookupDone.load(std::memory_order_acquire) || p_backtrace == nullptr ||
      p_backtrace_symbols == nullptr) {
    *text = *text + "\n  <getting stack trace is not supported on this Linux>";
    return;
  }
  void* addresses[100];
  int count = p_backtrace(addresses, 100);
  char** symbols = p_backtrace_symbols(addresses, count);
  if (symbols == nullptr) return;
  try {
    for (int i = 0; i < count; i++) {
      *text = *text + "\n  ";
      *text = *text + symbols[i];
    }
  } catch (...) {
    free(symbols);
    throw;
  }
  free(symbols);
}

void Logger::error(const XStringImpl<char>& message, const char* file, int line) {
  XStringImpl<char> text = XStringImpl<char>("error at ") + file;
  text.appendChar(':');
  text.appendLong(line);
  text = text + ": ";
  text.append(message);
  appendStackTrace(&text);
  Logger::message(text);
  throw KPXRuntimeException();
}

void Logger::error(const char* message, const char* file, int line) {
  XStringImpl<char> text(message);
  error(text, file, line);
}

void Logger::dumpStack(const XStringImpl<char>& message) {
  XStringImpl<char> text("Stack dump");
  if (message.length != 0) {
    text = text + ": ";
    text.append(message);
  }
  appendStackTrace(&text);
  Logger::message(text);
}

void Logger::exceptionCaught(const char* file, int line) {
  XStringImpl<char> text = XStringImpl<char>("error: exception caught at ") + file;
  text.appendChar(':');
  text.appendLong(line);
  messageWithStats(text);
  if (ourShouldExitOnException) {
    messageWithStats("error: exiting immediately due to _exit_on_exception");
    exit(1);
  }
}
