/* Preloaded into a test JVM: makes the agent fail at the points named by the
 * environment variable KPX_INJECTED_FAULT (agent/startup/FaultInjection.h),
 * several separated by ';': each once, with later passes going through, or
 * at every pass when KPX_INJECTED_FAULT_EVERY_TIME is set. With
 * KPX_INJECTED_FAULT_IN_ORDER set, a point fires only once the points
 * before it in the list have fired (waiting for them up to 60 s), so that
 * one fault can meet another in flight. With KPX_INJECTED_FAULT_RELEASE
 * naming a file, a point stalls before it fires: it creates that name with
 * ".reached" added, then waits (a minute at most) until the file exists. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { MAX_POINTS = 8, ORDER_WAIT_STEPS = 6000 };

static int ourFired[MAX_POINTS];

/* The position of the point in the list, or -1. */
static int positionOf(const char* list, const char* point) {
  size_t length = strlen(point);
  int position = 0;
  for (const char* item = list; position < MAX_POINTS; position++) {
    const char* end = strchr(item, ';');
    size_t itemLength = end != NULL ? (size_t)(end - item) : strlen(item);
    if (itemLength == length && strncmp(item, point, length) == 0) return position;
    if (end == NULL) break;
    item = end + 1;
  }
  return -1;
}

static int firedBefore(int position) {
  for (int i = 0; i < position; i++) {
    if (!__atomic_load_n(&ourFired[i], __ATOMIC_ACQUIRE)) return 0;
  }
  return 1;
}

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
  if (wanted == NULL || point == NULL) return 0;
  int position = positionOf(wanted, point);
  if (position < 0) return 0;
  if (getenv("KPX_INJECTED_FAULT_IN_ORDER") != NULL) {
    struct timespec step = {0, 10000000};
    for (int i = 0; i < ORDER_WAIT_STEPS && !firedBefore(position); i++) nanosleep(&step, NULL);
  }
  int fired = __atomic_exchange_n(&ourFired[position], 1, __ATOMIC_ACQ_REL);
  if (fired && getenv("KPX_INJECTED_FAULT_EVERY_TIME") == NULL) return 0;
  const char* release = getenv("KPX_INJECTED_FAULT_RELEASE");
  if (release != NULL) stallUntilReleased(release);
  return 1;
}
