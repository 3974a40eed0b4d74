package com.tessaro.runtime;

import java.util.HashSet;
import java.util.Set;

/**
 * Where a probe's own fault ends: the guard the agent puts around each
 * callback (and the static initialiser) of a probe class calls here instead
 * of letting the exception reach the instrumented program. The probe is
 * turned off, which empties its callbacks; the first fault is logged once.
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
      Notices.log("Probe " + probe + " failed in " + where + " and is turned off: " + Notices.describe(fault));
      String problem = Callback.setProbeActivityModes(new String[] {probe}, new int[] {0});
      if (problem != null) Notices.log("Probe " + probe + " could not be turned off: " + problem);
    } catch (Throwable ignored) {
      // The program must run on whatever happens here.
    }
  }
}
