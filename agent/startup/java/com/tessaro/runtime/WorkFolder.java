package com.tessaro.runtime;

import java.io.Closeable;
import java.io.File;
import java.io.IOException;
import java.nio.channels.FileChannel;
import java.nio.channels.FileLock;
import java.nio.channels.OverlappingFileLockException;
import java.nio.channels.SeekableByteChannel;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.OpenOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.SecureDirectoryStream;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.BasicFileAttributeView;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.PosixFileAttributeView;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
import java.util.Arrays;
import java.util.Collections;
import java.util.HashSet;
import java.util.Set;

/**
 * A capture's hidden work folder in the snapshot folder, and the cleaner of
 * the ones that ended captures left. A folder is in use for as long as its
 * capture holds the lock on the lock file in it, whichever pid namespace the
 * capture runs in; the cleaner removes only a folder whose lock it takes.
 */
final class WorkFolder implements Closeable {
  // This, the process id, "-" and a random part.
  static final String PREFIX = ".snapshot-";
  static final String LOCK_FILE = "lock";
  // A folder without a lock file was left by an earlier agent or caught in
  // the instant between its making and its lock file's. It is judged by its
  // process id, which only this pid namespace can read, and only once it is
  // older than any capture of the largest heaps seen (under a minute), so
  // that a capture of another namespace is never taken for ended.
  static final long LOCKLESS_MARGIN_MS = 10 * 60 * 1000L;

  private static final FileAttribute<Set<PosixFilePermission>> OWNER_DIRECTORY =
      PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------"));
  private static final FileAttribute<Set<PosixFilePermission>> OWNER_FILE =
      PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rw-------"));
  private static final Set<OpenOption> CREATE_LOCK = options(StandardOpenOption.CREATE_NEW, StandardOpenOption.WRITE,
      LinkOption.NOFOLLOW_LINKS);
  private static final Set<OpenOption> OPEN_LOCK = options(StandardOpenOption.READ, StandardOpenOption.WRITE,
      LinkOption.NOFOLLOW_LINKS);
  // The names of this process's folders: the cleaner never opens their lock
  // files, since closing any descriptor of a file drops the process's lock.
  private static final Set<String> ourOwn = Collections.synchronizedSet(new HashSet<String>());

  final Path path;
  private final FileChannel myLock;

  private WorkFolder(Path path, FileChannel lock) {
    this.path = path;
    this.myLock = lock;
  }

  /** A new owner-only folder, locked; the folder goes again on a failure. */
  static WorkFolder create(Path directory, long pid) throws IOException {
    Path folder = Files.createTempDirectory(directory, PREFIX + pid + "-", OWNER_DIRECTORY);
    String name = folder.getFileName().toString();
    ourOwn.add(name);
    Path lockPath = folder.resolve(LOCK_FILE);
    FileChannel channel = null;
    try {
      channel = FileChannel.open(lockPath, CREATE_LOCK, OWNER_FILE);
      Object made = Files.readAttributes(lockPath, BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS).fileKey();
      channel.lock();
      // A cleaner that took the lock first has removed the folder meanwhile.
      Object locked = Files.readAttributes(lockPath, BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS).fileKey();
      if (made == null || !made.equals(locked)) throw new IOException("removed while it was being locked");
      return new WorkFolder(folder, channel);
    } catch (IOException | RuntimeException e) {
      if (channel != null) {
        try {
          channel.close();
        } catch (IOException ignored) {
          // the failure in flight is the one to tell
        }
      }
      try {
        Files.deleteIfExists(lockPath);
        Files.deleteIfExists(folder);
      } catch (IOException ignored) {
        // unlocked now: the next start removes it
      }
      ourOwn.remove(name);
      throw new IOException("cannot lock the capture work folder " + folder + ": " + Notices.describe(e), e);
    }
  }

  /** Removes the files named, the lock file and the folder; then unlocks. */
  void remove(Path... files) throws IOException {
    try {
      for (Path file : files) {
        if (file != null) Files.deleteIfExists(file);
      }
      Files.deleteIfExists(path.resolve(LOCK_FILE));
      Files.deleteIfExists(path);
    } finally {
      close();
    }
  }

  /** Unlocks and leaves the folder as it is, for the next start to remove. */
  @Override
  public void close() throws IOException {
    try {
      myLock.close();
    } finally {
      ourOwn.remove(path.getFileName().toString());
    }
  }

  /**
   * Removes the work folders in the directory that no capture uses: of this
   * user, opened without following a link, and locked here; only the files
   * directly in them go. A folder without a lock file goes when its process
   * id names no process here and it is older than the margin.
   */
  static void removeStale(Path directory, long ownPid) {
    // Looks through java.io.File, which throw nothing for a missing name.
    if (!directory.toFile().isDirectory()) return;
    // Without our own /proc entry, no process can be judged.
    Path ownProcess = Paths.get("/proc", Long.toString(ownPid));
    if (!ownProcess.toFile().isDirectory()) return;
    try (DirectoryStream<Path> entries = Files.newDirectoryStream(directory, PREFIX + "*")) {
      UserPrincipal user = Files.getOwner(ownProcess);
      if (!(entries instanceof SecureDirectoryStream)) return;
      SecureDirectoryStream<Path> folder = (SecureDirectoryStream<Path>) entries;
      for (Path entry : folder) {
        Path name = entry.getFileName();
        long pid = pid(name.toString());
        if (pid <= 0 || ourOwn.contains(name.toString())) continue;
        try {
          String left = removeIfStale(folder, name, user, pid, ownPid);
          if (left == null) {
            Notices.log("Removed the capture work folder of ended process " + pid + ": " + entry);
          } else if (!left.isEmpty()) {
            Notices.log("Capture work folder left: " + entry + ": " + left);
          }
        } catch (IOException | RuntimeException e) {
          Notices.log("Cannot remove " + entry + ": " + Notices.describe(e));
        }
      }
    } catch (IOException e) {
      Notices.log("Cannot look for stale capture work folders in " + directory + ": " + Notices.describe(e));
    }
  }

  private static Set<OpenOption> options(OpenOption... options) {
    return Collections.unmodifiableSet(new HashSet<OpenOption>(Arrays.asList(options)));
  }

  // The process id in a work folder's name, or -1 for any other name.
  static long pid(String name) {
    if (!name.startsWith(PREFIX)) return -1;
    int from = PREFIX.length();
    int dash = name.indexOf('-', from);
    // The id's digits, then the random part.
    if (dash <= from || dash == name.length() - 1 || dash - from > 10) return -1;
    long pid = 0;
    for (int i = from; i < dash; i++) {
      char c = name.charAt(i);
      if (c < '0' || c > '9') return -1;
      pid = pid * 10 + (c - '0');
    }
    return pid;
  }

  // Null when removed; else why it stays, empty when that is no news (a
  // folder in use, too new, of a running process, not a folder).
  private static String removeIfStale(SecureDirectoryStream<Path> folder, Path name, UserPrincipal user, long pid,
      long ownPid) throws IOException {
    BasicFileAttributes seen = folder.getFileAttributeView(name, BasicFileAttributeView.class,
        LinkOption.NOFOLLOW_LINKS).readAttributes();
    if (!seen.isDirectory()) return "";
    try (SecureDirectoryStream<Path> work = folder.newDirectoryStream(name, LinkOption.NOFOLLOW_LINKS)) {
      // The owner of the folder opened, not of whatever the name means now.
      if (!user.equals(work.getFileAttributeView(PosixFileAttributeView.class).readAttributes().owner())) {
        return "of another user";
      }
      Path lockName = Paths.get(LOCK_FILE);
      BasicFileAttributes lockSeen;
      try {
        lockSeen = work.getFileAttributeView(lockName, BasicFileAttributeView.class, LinkOption.NOFOLLOW_LINKS)
            .readAttributes();
      } catch (NoSuchFileException e) {
        if (!locklessEnded(seen, pid, ownPid)) return "";
        removeFiles(work, null);
        folder.deleteDirectory(name);
        return null;
      }
      if (!lockSeen.isRegularFile()) return "its lock file is not a regular file";
      try (SeekableByteChannel opened = work.newByteChannel(lockName, OPEN_LOCK)) {
        if (!(opened instanceof FileChannel)) return "its lock file cannot be locked here";
        FileLock lock;
        try {
          lock = ((FileChannel) opened).tryLock();
        } catch (OverlappingFileLockException e) {
          return "";
        }
        if (lock == null) return "";
        // Removed under the lock: a capture that locks its new file only
        // now finds it gone.
        removeFiles(work, lockName);
        work.deleteFile(lockName);
        folder.deleteDirectory(name);
        return null;
      }
    }
  }

  private static boolean locklessEnded(BasicFileAttributes folder, long pid, long ownPid) {
    if (pid == ownPid || new File("/proc", Long.toString(pid)).exists()) {
      return false;
    }
    // A clock set back makes the folder young, never old.
    long age = System.currentTimeMillis() - folder.lastModifiedTime().toMillis();
    return age >= LOCKLESS_MARGIN_MS;
  }

  // Every file directly in the folder but the one kept for last.
  private static void removeFiles(SecureDirectoryStream<Path> work, Path last) throws IOException {
    for (Path file : work) {
      Path fileName = file.getFileName();
      if (!fileName.equals(last)) work.deleteFile(fileName);
    }
  }
}
