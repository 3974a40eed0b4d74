package com.tessaro.runtime;

/**
 * Lines for the user: every one goes to the agent log, and those that name
 * a file or a failure also to standard error in the start-up notice's form.
 * Nothing here may throw into the caller.
 */
final class Notices {
  static final String PREFIX = "[Tessaro Java Profiler 2019.8-b126] ";

  private Notices() {
  }

  static void log(String text) {
    try {
      Callback.messageToLogFile(text);
    } catch (Throwable ignored) {
      // The log is gone (natives not registered): nothing else to tell.
    }
  }

  static void logAndTell(String text) {
    log(text);
    try {
      Callback.messageToStderr(PREFIX + text + "\n");
    } catch (Throwable ignored) {
      System.err.println(PREFIX + text);
    }
  }

  static String describe(Throwable t) {
    return t.toString();
  }
}
