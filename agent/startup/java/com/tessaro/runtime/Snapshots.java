package com.tessaro.runtime;

import java.io.File;
import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.BasicFileAttributes;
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
  // Marks an HPROF file in the snapshot table.
  static final long FLAG_HPROF = 0x10;

  private static final Object CAPTURE_LOCK = new Object();
  private static final FileAttribute<Set<PosixFilePermission>> OWNER_DIRECTORY =
      PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------"));
  private static final FileAttribute<Set<PosixFilePermission>> OWNER_FILE =
      PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rw-------"));
  // A name taken by another file moves on to the next number (only a name
  // that was taken before the try); this many in a row means something else
  // is wrong.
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
    // The agent's own home rule, so that snapshots, settings and the log
    // agree whatever HOME or user.home say.
    Object home = Callback.dispatchNullable("d_user_home", null);
    return Paths.get(home instanceof String ? (String) home : ".", "snapshots").toAbsolutePath();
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

  private static Path ensureDirectory(Path directory) throws IOException {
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
    String where = ourDirectory;
    Path path = null;
    Object reserved = null;
    String error;
    try {
      Path directory = directory();
      where = directory.toString();
      ensureDirectory(directory);
      path = reserveSnapshotFile(directory, baseName(LocalDateTime.now()));
      where = path.toString();
      reserved = fileKey(path);
      error = Callback.captureSnapshot(path.toString(), 0, flags);
      if (error == null) {
        recordSnapshot(path, flags);
        Notices.logAndTell("Snapshot captured: " + path);
        return;
      }
    } catch (Throwable t) {
      error = Notices.describe(t);
    }
    fail(where, error);
    if (reserved != null) removeReserved(path, reserved);
  }

  // The agent removes a file it began to write; a failure before that
  // leaves the reserved one, which goes only while it is still ours.
  private static void removeReserved(Path path, Object reserved) {
    if (keepBroken()) return;
    try {
      if (reserved.equals(fileKey(path))) Files.delete(path);
    } catch (NoSuchFileException e) {
      // already removed by the agent
    } catch (Throwable t) {
      Notices.log("Cannot remove " + path + ": " + Notices.describe(t));
    }
  }

  private static void dumpHprofLocked() {
    String where = ourDirectory;
    Path work = null;
    Path dumped = null;
    boolean keep = false;
    try {
      Path directory = directory();
      where = directory.toString();
      ensureDirectory(directory);
      String base = baseName(LocalDateTime.now());
      where = directory.resolve(base + ".hprof").toString();
      // The JVM's dumper leaves its partial file behind on a write error.
      // Written in a folder of our own, that file is surely ours to remove,
      // and a snapshot name only ever shows a whole dump.
      work = Files.createTempDirectory(directory, ".hprof-", OWNER_DIRECTORY);
      dumped = work.resolve(base + ".hprof");
      HotSpotDiagnosticMXBean diagnostics = ManagementFactory.getPlatformMXBean(HotSpotDiagnosticMXBean.class);
      diagnostics.dumpHeap(dumped.toString(), true);
      Path path = publish(dumped, directory, base);
      recordSnapshot(path, FLAG_MEMORY | FLAG_HPROF);
      Notices.logAndTell("HPROF snapshot captured: " + path);
    } catch (Throwable t) {
      keep = dumped != null && keepBroken() && Files.exists(dumped, LinkOption.NOFOLLOW_LINKS);
      fail(keep ? dumped.toString() : where, Notices.describe(t));
    } finally {
      try {
        if (dumped != null && !keep) Files.deleteIfExists(dumped);
        if (work != null && !keep) Files.deleteIfExists(work);
      } catch (Throwable t) {
        Notices.log("Cannot remove " + work + ": " + Notices.describe(t));
      }
    }
  }

  // The file is whole whatever the snapshot table says: a row that cannot
  // be added leaves it out of the table only, and the log says so.
  private static void recordSnapshot(Path path, long flags) {
    try {
      Callback.addSnapshotInfo(path.toString(), flags);
    } catch (Throwable t) {
      Notices.log("Snapshot not added to the snapshot table: " + path + ": " + Notices.describe(t));
    }
  }

  // The first free name, taken by a hard link, which never replaces a
  // file; where links are not supported, by a rename after a look.
  private static Path publish(Path file, Path directory, String base) throws IOException {
    for (int attempt = 0; attempt < NAME_ATTEMPTS; attempt++) {
      Path path = directory.resolve(candidate(base, attempt, ".hprof"));
      try {
        Files.createLink(path, file);
        return path;
      } catch (FileAlreadyExistsException e) {
        continue;
      } catch (IOException | UnsupportedOperationException e) {
        if (Files.exists(path, LinkOption.NOFOLLOW_LINKS)) continue;
      }
      try {
        Files.move(file, path);
        return path;
      } catch (FileAlreadyExistsException e) {
        // taken since the look: the next number
      }
    }
    throw new IOException("no free HPROF name for " + directory.resolve(base + ".hprof"));
  }

  private static Object fileKey(Path path) throws IOException {
    return Files.readAttributes(path, BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS).fileKey();
  }

  private static boolean keepBroken() {
    try {
      return Callback.dispatchLong("_keep_broken") != 0;
    } catch (Throwable t) {
      return false;
    }
  }

  private static void fail(String where, String error) {
    Notices.logAndTell("Snapshot capture failed: " + where + ": " + error);
  }
}
