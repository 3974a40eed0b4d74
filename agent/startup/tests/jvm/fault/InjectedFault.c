/* Preloaded into a test JVM: makes the agent fail once, at the point named
 * by the environment variable KPX_INJECTED_FAULT
 * (agent/startup/FaultInjection.h); later passes go through. */
#include <stdlib.h>
#include <string.h>

static int ourFired;

int kpxInjectedFault(const char* point) {
  const char* wanted = getenv("KPX_INJECTED_FAULT");
  if (ourFired || wanted == NULL || point == NULL || strcmp(wanted, point) != 0) return 0;
  ourFired = 1;
  return 1;
}
