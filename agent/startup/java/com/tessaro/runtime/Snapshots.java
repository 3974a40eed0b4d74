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
import java.util.Arrays;
import java.util.HashSet;
import java.util.Set;

import com.sun.management.HotSpotDiagnosticMXBean;

/**
 * Where snapshots go and how they are written: the directory (dir=, else
 * "snapshots" under the profiler's home), the name from the name format,
 * a free name that no capture overwrites, and the capture itself through
 * the agent or, for HPROF, through the JVM's own heap dumper. One capture
 * at a time; once the shutdown has begun only the exit capture runs.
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

  /** A capture asked by a trigger; skipped once the JVM's shutdown has begun. */
  static void capture(long flags) {
    synchronized (CAPTURE_LOCK) {
      if (exiting()) {
        skipped();
        return;
      }
      captureLocked(flags, null);
    }
  }

  static void captureHprof() {
    synchronized (CAPTURE_LOCK) {
      if (exiting()) {
        skipped();
        return;
      }
      dumpHprofLocked();
    }
  }

  // The exit's own snapshot follows, when one was asked for.
  private static void skipped() {
    Notices.log("Snapshot capture skipped: the JVM's exit has begun");
  }

  // The shutdown begins (end of main, System.exit, a signal) with the JVM
  // starting its shutdown hooks; Runtime.halt runs none, and the agent
  // knows of the exit before the exit work reaches the triggers. Nothing
  // here throws: the agent's own threads throw nothing for their work.
  private static boolean exiting() {
    if (ourClosed || Core.shutdownHasBegun()) return true;
    try {
      return Callback.dispatchLong("d_vm_exit_begun") != 0;
    } catch (Throwable t) {
      return false;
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
      captureLocked(flags, exitNote());
    }
  }

  // What the agent left undone when the JVM ended (an attach's classes
  // not yet instrumented), or null.
  private static String exitNote() {
    try {
      Object note = Callback.dispatchNullable("d_attach_exit_note", null);
      return note instanceof String ? (String) note : null;
    } catch (Throwable t) {
      return null;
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

  // The looks here go through java.io.File: a java.nio.file look at a
  // name that is not there throws inside the JDK, and this runs at every
  // capture.
  private static Path ensureDirectory(Path directory) throws IOException {
    if (!directory.toFile().isDirectory()) {
      try {
        Files.createDirectories(directory, OWNER_DIRECTORY);
      } catch (FileAlreadyExistsException e) {
        if (!directory.toFile().isDirectory()) throw e;
      }
    }
    return directory;
  }

  // The first name not taken now, links that lead nowhere included; the
  // capture is published under it, or the next free one should another
  // file take it meanwhile.
  private static String freeName(Path directory, String base, String extension) throws IOException {
    String[] listed = directory.toFile().list();
    Set<String> taken = new HashSet<String>();
    if (listed != null) taken.addAll(Arrays.asList(listed));
    for (int attempt = 0; attempt < NAME_ATTEMPTS; attempt++) {
      String name = candidate(base, attempt, extension);
      if (!taken.contains(name)) return name;
    }
    throw new IOException("no free snapshot name for " + directory.resolve(base + extension));
  }

  // Written in a work folder and published by a link when whole, so that a
  // snapshot name only ever shows a whole snapshot, even when the process
  // is killed in the middle.
  private static void captureLocked(long flags, String note) {
    String where = ourDirectory;
    Path directory = null;
    String chosen = null;
    WorkFolder work = null;
    Path written = null;
    boolean published = false;
    boolean keepWork = false;
    String error;
    try {
      directory = directory();
      where = directory.toString();
      ensureDirectory(directory);
      String name = freeName(directory, baseName(LocalDateTime.now()), ".snp");
      chosen = name.substring(0, name.length() - ".snp".length());
      where = directory.resolve(name).toString();
      work = WorkFolder.create(directory, ownPid());
      // Created here, exclusively, so that the name is ours before the
      // agent writes into it.
      written = Files.createFile(work.path.resolve(name), OWNER_FILE);
      error = Callback.captureSnapshot(written.toString(), 0, flags);
      if (error == null) {
        Path path = publish(written, directory, chosen, ".snp");
        published = true;
        recordSnapshot(path, flags);
        Notices.logAndTell("Snapshot captured: " + path + (note == null ? "" : " (" + note + ")"));
      }
    } catch (Throwable t) {
      error = Notices.describe(t);
    }
    if (!published) {
      // A broken file kept on request goes where the snapshot would have.
      if (written != null && keepBroken() && Files.exists(written, LinkOption.NOFOLLOW_LINKS)) {
        try {
          where = publish(written, directory, chosen, ".snp").toString();
        } catch (Throwable t) {
          where = written.toString();
          keepWork = true;
        }
      }
      fail(where, error);
    }
    dropWork(work, written, keepWork);
  }

  // The work file (published or not, its link there goes) and its folder;
  // a folder kept is only unlocked.
  private static void dropWork(WorkFolder work, Path written, boolean keep) {
    if (work == null) return;
    try {
      if (keep) {
        work.close();
      } else {
        work.remove(written);
      }
    } catch (Throwable t) {
      Notices.log("Cannot remove " + work.path + ": " + Notices.describe(t));
    }
  }

  private static void dumpHprofLocked() {
    String where = ourDirectory;
    WorkFolder work = null;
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
      work = WorkFolder.create(directory, ownPid());
      dumped = work.path.resolve(base + ".hprof");
      HotSpotDiagnosticMXBean diagnostics = ManagementFactory.getPlatformMXBean(HotSpotDiagnosticMXBean.class);
      diagnostics.dumpHeap(dumped.toString(), true);
      Path path = publish(dumped, directory, base, ".hprof");
      recordSnapshot(path, FLAG_MEMORY | FLAG_HPROF);
      Notices.logAndTell("HPROF snapshot captured: " + path);
    } catch (Throwable t) {
      keep = dumped != null && keepBroken() && Files.exists(dumped, LinkOption.NOFOLLOW_LINKS);
      fail(keep ? dumped.toString() : where, Notices.describe(t));
    } finally {
      dropWork(work, dumped, keep);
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

  /** Removes the capture work folders that no capture uses any more. */
  static void removeStaleWork() {
    WorkFolder.removeStale(directory(), ownPid());
  }

  private static long ownPid() {
    return Callback.dispatchLong("d_getPid");
  }

  // The first free name, taken by a hard link, which never replaces a
  // file; where links are not supported, by a rename after a look.
  private static Path publish(Path file, Path directory, String base, String extension) throws IOException {
    for (int attempt = 0; attempt < NAME_ATTEMPTS; attempt++) {
      Path path = directory.resolve(candidate(base, attempt, extension));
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
    throw new IOException("no free snapshot name for " + directory.resolve(base + extension));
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
