package com.tessaro;

/**
 * Test stand-in for the front end's class of the same name: its natives
 * are found by their exported names once the agent library is loaded with
 * {@link #load(String)}. The parameters of the fixed answers are the front
 * end's to choose; they are not read.
 */
public final class Natives {
  private Natives() {
  }

  public static void load(String libraryPath) {
    System.load(libraryPath);
  }

  // Machine and process facts
  public static native String getHostName();
  public static native String getPlatform();
  public static native boolean is64BitMachine();
  public static native long getSystemPhysicalMemorySize();
  public static native int getPid();
  public static native String getDefaultTaDir();
  public static native long getTimeNsForTracing();
  public static native String getLogFilePath();
  public static native String getCommandLineByPid(int pid);
  public static native String getSessionNameByCommandLine(int pid);
  public static native String getProcessPathByPid(int pid);
  public static native int getProcessType(int pid);
  public static native String getProcessOwner(int pid);
  public static native long getOtherProcessCpuTimeNs(int pid);
  public static native boolean isLivePid(int pid);

  // Running agents
  public static native int[] fillMarked(int mask);
  public static native String getSessionNameFromMarker(int pid);
  public static native int getFreePort(int from, int to);

  // Checks and log
  public static native String validateStartupOptions(String optionLine);
  public static native String validateMethodPattern(String pattern);
  public static native boolean matches(String pattern, String text);
  public static native void messageToLogFile(String text);

  // Agent only
  public static native byte[] retransformClass(String className, byte[] classBytes);

  // Fixed answers on this platform
  public static native void createMutex(String name);
  public static native int[] getSpecialJavaPids();
  public static native boolean isAdministrator();
  public static native int runAsAdministratorImpl(String command, String[] arguments, String directory);
  public static native int getProcessID(long handle);
  public static native String getWinRegStringValue(int root, String key, String name);
  public static native int getWinRegIntValue(int root, String key, String name, int defaultValue);
  public static native boolean createWinRegKey(int root, String key);
  public static native void deleteWinRegValue(int root, String key, String name);
  public static native void setWinRegStringValue(int root, String key, String name, String value);
  public static native void setWinRegIntValue(int root, String key, String name, int value);
}
