// Running a shell command from a test, for the class-file tests that run
// instrumented classes in a real java.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace kpxtest {

// Runs a shell command; its standard output, and its exit status in *status
// (-1 when it could not run or did not exit).
inline std::string runCommand(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *status = -1;
    return out;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  int raw = pclose(pipe);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

}  // namespace kpxtest
