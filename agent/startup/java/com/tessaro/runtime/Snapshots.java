package com.tessaro.runtime;

import java.io.File;
import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.time.LocalDateTime;
import java.time.format.DateTimeFormatter;
import java.util.Set;

import com.sun.management.HotSpotDiagnosticMXBean;

/**
 * Where snapshots go and how they are written: the directory (dir=, else
 * "snapshots" under the profiler's home), the name from the name format,
 * a free name that no capture overwrites, and the capture itself through
 * the agent or, for HPROF, through the JVM's own heap dumper. One capture
 * at a time; after the exit work has begun only the exit capture runs.
 */
final class Snapshots {
  static final long FLAG_MEMORY = 0x1;

  private static final Object CAPTURE_LOCK = new Object();
  private static final FileAttribute<Set<PosixFilePermission>> OWNER_DIRECTORY =
      PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------"));
  private static final FileAttribute<Set<PosixFilePermission>> OWNER_FILE =
      PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rw-------"));
  // A name taken by another file moves on to the next number; this many
  // taken names in a row means something else is wrong.
  private static final int NAME_ATTEMPTS = 100000;

  private static volatile String ourSessionName = "";
  private static volatile String ourNameFormat = "{sessionname}-{date}";
  private static volatile String ourDirectory = "";
  private static boolean ourClosed;

  private Snapshots() {
  }

  static void configure(String sessionName, String nameFormat, String directory) {
    ourSessionName = sessionName == null ? "" : sessionName;
    if (nameFormat != null && !nameFormat.isEmpty()) ourNameFormat = nameFormat;
    ourDirectory = directory == null ? "" : directory;
  }

  /** A capture asked by a trigger; skipped once the exit work has begun. */
  static void capture(long flags) {
    synchronized (CAPTURE_LOCK) {
      if (ourClosed) return;
      captureLocked(flags);
    }
  }

  static void captureHprof() {
    synchronized (CAPTURE_LOCK) {
      if (ourClosed) return;
      dumpHprofLocked();
    }
  }

  /** Waits for a capture in flight and lets no trigger start another. */
  static void close() {
    synchronized (CAPTURE_LOCK) {
      ourClosed = true;
    }
  }

  static void captureOnExit(long flags) {
    synchronized (CAPTURE_LOCK) {
      ourClosed = true;
      captureLocked(flags);
    }
  }

  static Path directory() {
    String configured = ourDirectory;
    if (!configured.isEmpty()) return Paths.get(configured).toAbsolutePath();
    String home = System.getenv("TESSARO_HOME");
    if (home == null || home.isEmpty()) home = System.getenv("HOME");
    if (home == null || home.isEmpty()) home = System.getProperty("user.home", ".");
    return Paths.get(home, "snapshots").toAbsolutePath();
  }

  /** The name format with its fields filled, without extension. */
  static String baseName(LocalDateTime when) {
    // java.time rather than SimpleDateFormat: less to load on the exit path.
    String date = DateTimeFormatter.ofPattern("yyyy-MM-dd-HH-mm-ss").format(when);
    String name = ourNameFormat.replace("{sessionname}", ourSessionName).replace("{date}", date);
    // The name is one file inside the snapshot directory, never a path.
    return name.replace(File.separatorChar, '_').replace('\0', '_');
  }

  static String candidate(String base, int attempt, String extension) {
    return attempt == 0 ? base + extension : base + "-" + attempt + extension;
  }

  private static Path ensureDirectory() throws IOException {
    Path directory = directory();
    if (!Files.isDirectory(directory)) {
      try {
        Files.createDirectories(directory, OWNER_DIRECTORY);
      } catch (FileAlreadyExistsException e) {
        if (!Files.isDirectory(directory)) throw e;
      }
    }
    return directory;
  }

  // Created here, exclusively and owner-only, so that the name is ours
  // before the agent writes into it.
  private static Path reserveSnapshotFile(Path directory, String base) throws IOException {
    for (int attempt = 0; attempt < NAME_ATTEMPTS; attempt++) {
      Path path = directory.resolve(candidate(base, attempt, ".snp"));
      try {
        return Files.createFile(path, OWNER_FILE);
      } catch (FileAlreadyExistsException e) {
        // taken: the next number
      }
    }
    throw new IOException("no free snapshot name for " + directory.resolve(base + ".snp"));
  }

  private static void captureLocked(long flags) {
    Path path = null;
    try {
      Path directory = ensureDirectory();
      path = reserveSnapshotFile(directory, baseName(LocalDateTime.now()));
      String error = Callback.captureSnapshot(path.toString(), 0, flags);
      if (error != null) {
        fail(path, error);
        Files.deleteIfExists(path);
        return;
      }
      Callback.addSnapshotInfo(path.toString(), System.currentTimeMillis());
      Notices.logAndTell("Snapshot captured: " + path);
    } catch (Throwable t) {
      fail(path != null ? path : directory(), Notices.describe(t));
    }
  }

  private static void dumpHprofLocked() {
    Path path = null;
    try {
      Path directory = ensureDirectory();
      String base = baseName(LocalDateTime.now());
      HotSpotDiagnosticMXBean diagnostics = ManagementFactory.getPlatformMXBean(HotSpotDiagnosticMXBean.class);
      for (int attempt = 0; attempt < NAME_ATTEMPTS; attempt++) {
        path = directory.resolve(candidate(base, attempt, ".hprof"));
        if (Files.exists(path, LinkOption.NOFOLLOW_LINKS)) continue;
        try {
          // The dumper creates the file exclusively and owner-only.
          diagnostics.dumpHeap(path.toString(), true);
        } catch (IOException e) {
          // Lost the name to another writer since the look: the next one.
          if (Files.exists(path, LinkOption.NOFOLLOW_LINKS)) continue;
          throw e;
        }
        Callback.addSnapshotInfo(path.toString(), System.currentTimeMillis());
        Notices.logAndTell("HPROF snapshot captured: " + path);
        return;
      }
      throw new IOException("no free HPROF name for " + directory.resolve(base + ".hprof"));
    } catch (Throwable t) {
      fail(path != null ? path : directory(), Notices.describe(t));
    }
  }

  private static void fail(Path path, String error) {
    Notices.logAndTell("Snapshot capture failed: " + path + ": " + error);
  }
}
