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

  // Snapshot analysis: database handle and object storage
  public static native long createDatabaseImpl(String text);
  public static native void deleteDatabaseImpl(long handle);
  public static native long createStorage(String text, int objectCount);
  public static native void deleteStorage(long storage);
  public static native String getStorageStatisticsImpl(long storage);
  public static native int getGenerationImpl(long storage, int obj);
  public static native int getRefCountImpl(long storage, int obj);
  public static native int getRefImpl(long storage, int obj, int index);
  public static native void setNewRefCount(long storage, int obj, int count);
  public static native void setRefImpl(long storage, int obj, int target, int index);
  public static native long getPrimitiveDataPositionImpl(long storage, int obj);
  public static native long getOIDImpl(long storage, int obj);
  public static native int getCRC32(long storage, int obj);
  public static native int getAllocatorFrameImpl(long storage, int obj);
  public static native int getAllocatorTrnImpl(long storage, int obj);
  public static native long getAllocatorTimestampMs(long storage, int obj);
  public static native void setAllocatorImpl(long storage, int obj, int frame, int trn, long timestampMs);
  public static native int getDominatorImpl(long storage, int obj);
  public static native int getArrayLengthImpl(long storage, int obj);
  public static native int getDepthToGcRootImpl(long storage, int obj);
  public static native void setRefs(long storage, int[] a, int[] b, int[] c, int count);
  public static native void setPrimitiveDataPositions(long storage, int[] obj, long[] position, int count);
  public static native void setOIDs(long storage, int[] obj, long[] id, int count);
  public static native void setArrayLengths(long storage, int[] obj, int[] length, int count);
  public static native void setGenerations(long storage, int[] obj, int[] generation, int count);
  public static native void setCRC32(long storage, int[] obj, int[] crc, int count);
  public static native void readLongArrayFromFile(String path, long[] values);

  // Snapshot analysis: reachability, depths and dominators
  public static native void f(long storage, int[] starts, int[] visited);
  public static native void fStrong(long storage, int[] candidates, int[] visited, int[] pairs, int skipObject,
      int skipSlot);
  public static native void f0m(long storage, int[] excluded, int[] starts, int[] result);
  public static native void f0o(long storage, int[] excludedObjects, int from, int to, int[] starts, int[] result);
  public static native void calculateDepthToGcRoot(long storage, int[] roots);
  public static native void computeDominatorsImpl(String inputPath, String outputPath, String idomPath,
      Runnable runnable, long storage, int[] roots, int[] included);
  // The same native with any object in the Runnable's place, to show what
  // an object without run() gets.
  public static native void computeDominatorsImpl(String inputPath, String outputPath, String idomPath,
      Object runnable, long storage, int[] roots, int[] included);
  public static native int dc(String inputPath, String outputPath, String algorithm, String tempDirectory);
}
