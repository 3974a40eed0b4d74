package com.tessaro.runtime;

import java.util.HashSet;
import java.util.Set;

/**
 * Where a probe's own fault ends: the guard the agent puts around each
 * callback (and the static initialiser) of a probe class calls here instead
 * of letting the exception reach the instrumented program. The probe is
 * turned off, which empties its callbacks; the first fault is logged once,
 * when the probe is off: no call that starts after the line runs its
 * callbacks, on any thread.
 */
public final class ProbeFaults {
  private static final Set<String> FAILED = new HashSet<String>();

  private ProbeFaults() {
  }

  public static void failed(Throwable fault, String probe, String where) {
    try {
      synchronized (FAILED) {
        if (!FAILED.add(probe)) return;
      }
      String problem;
      try {
        problem = Callback.setProbeActivityModes(new String[] {probe}, new int[] {0});
      } catch (Throwable t) {
        problem = t.toString();
      }
      String failure = "Probe " + probe + " failed in " + where;
      if (problem == null) {
        Notices.log(failure + " and is turned off: " + Notices.describe(fault));
      } else {
        Notices.log(failure + ": " + Notices.describe(fault) + "; it could not be turned off: " + problem);
      }
    } catch (Throwable ignored) {
      // The program must run on whatever happens here.
    }
  }
}
