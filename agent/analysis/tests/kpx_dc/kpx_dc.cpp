// Test-only runner of the front end's Natives.dc without a JVM: its four
// arguments are Natives.dc's four strings, its exit status is the result
// code, and it prints its peak resident memory ("VmHWM: <kB> kB") last.
#include <cstdio>
#include <cstring>

#include "analysis/Dominators.h"

namespace {

void printPeakMemory() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return;
  char line[256];
  while (std::fgets(line, sizeof(line), status) != nullptr) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) std::fputs(line, stdout);
  }
  std::fclose(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: kpx_dc <input> <output> <algorithm> <temp directory>\n");
    return 64;
  }
  int code = nativesDc(argv[1], argv[2], argv[3], argv[4]);
  printPeakMemory();
  return code;
}
