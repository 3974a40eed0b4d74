/* Preloaded into a test JVM: makes the agent fail at the point named by the
 * environment variable KPX_INJECTED_FAULT (agent/startup/FaultInjection.h):
 * once, with later passes going through, or at every pass when
 * KPX_INJECTED_FAULT_EVERY_TIME is set. */
#include <stdlib.h>
#include <string.h>

static int ourFired;

int kpxInjectedFault(const char* point) {
  const char* wanted = getenv("KPX_INJECTED_FAULT");
  if (wanted == NULL || point == NULL || strcmp(wanted, point) != 0) return 0;
  if (ourFired && getenv("KPX_INJECTED_FAULT_EVERY_TIME") == NULL) return 0;
  ourFired = 1;
  return 1;
}
