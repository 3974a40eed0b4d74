// Stands for a running agent in the marker tests: writes its marker and
// waits to be killed. Usage: kpx_marker_helper <port> <flags> <session name>
// [<segment key> <mutex key>]; without keys the machine-wide table is used.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "foundation/Logger.h"
#include "startup/Markers.h"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 6) {
    fprintf(stderr, "usage: %s <port> <flags> <session name> [<segment key> <mutex key>]\n", argv[0]);
    return 2;
  }
  Logger::ourQuiet = true;
  int port = atoi(argv[1]);
  int flags = atoi(argv[2]);
  try {
    if (argc == 6) {
      static MarkerTable table(static_cast<int>(strtol(argv[4], nullptr, 0)), static_cast<int>(strtol(argv[5], nullptr, 0)));
      table.createMarker(port, flags, argv[3]);
    } else {
      createMarker(port, flags, argv[3]);
    }
  } catch (const KPXRuntimeException&) {
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  for (;;) pause();
}
