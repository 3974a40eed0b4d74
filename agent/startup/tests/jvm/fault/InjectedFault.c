/* Preloaded into a test JVM: makes the agent fail at the point named by the
 * environment variable KPX_INJECTED_FAULT (agent/startup/FaultInjection.h):
 * once, with later passes going through, or at every pass when
 * KPX_INJECTED_FAULT_EVERY_TIME is set. With KPX_INJECTED_FAULT_RELEASE
 * naming a file, the point stalls instead: it creates that name with
 * ".reached" added, then waits (a minute at most) until the file exists. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int ourFired;

static void stallUntilReleased(const char* release) {
  char reached[4096];
  snprintf(reached, sizeof(reached), "%s.reached", release);
  int fd = open(reached, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  struct timespec step = {0, 20000000};
  for (int i = 0; i < 3000 && access(release, F_OK) != 0; i++) nanosleep(&step, NULL);
}

int kpxInjectedFault(const char* point) {
  const char* wanted = getenv("KPX_INJECTED_FAULT");
  if (wanted == NULL || point == NULL || strcmp(wanted, point) != 0) return 0;
  if (ourFired && getenv("KPX_INJECTED_FAULT_EVERY_TIME") == NULL) return 0;
  ourFired = 1;
  const char* release = getenv("KPX_INJECTED_FAULT_RELEASE");
  if (release != NULL) stallUntilReleased(release);
  return 1;
}
