#include "analysis/NewDominatorSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "foundation/FileUtils.h"
#include "foundation/Logger.h"
#include "foundation/SnapshotWriter.h"
#include "foundation/XPresizedVector.h"
#include "foundation/XSet.h"
#include "foundation/XVector.h"

namespace {

constexpr int BUFFER_SIZE = 1048576;

inline bool bitSet(const int* bits, int i) { return (bits[i >> 5] >> (i & 31)) & 1; }

XStringImpl<char> countsText(const char* first, const XStringImpl<char>& head, int n, int nc) {
  XStringImpl<char> text = XStringImpl<char>(first) + head + "\n  N=";
  text.appendLong(n);
  text.append("\n  NC=");
  text.appendLong(nc);
  return text;
}

XStringImpl<char> withNumber(const char* text, long value) {
  XStringImpl<char> line(text);
  line.appendLong(value);
  return line;
}

}  // namespace

int NewDominatorSupport::createInputFile(const XStringImpl<char>& path, ObjectStorage* storage, const int* included,
                                         const int* roots, int rootCount) {
  Logger::messageWithStats(XStringImpl<char>("NewDominatorSupport::createInput: ") + path);
  FileDescriptor file(openFileForWrite(path));
  if (file.fd == -1) {
    Logger::message("NewDominatorSupport::createInput: error: file could not be created");
    return -1;
  }
  int n = storage->objectCount;
  XPresizedVector<int> map(n);
  Logger::messageWithStats("NewDominatorSupport::createInput: o2c created");
  int next = 1;
  for (int i = 1; i < n; i++) {
    if (bitSet(included, i)) map.items[i] = next++;
  }
  int nc = next;
  Logger::message(countsText("NewDominatorSupport::createInput: roots=", withNumber("", rootCount), n, nc));

  // Each root is checked before its bit is set: a bad one must not write
  // outside the set.
  int words = (n >> 5) + 1;
  std::unique_ptr<int[]> rootBits(new int[words]());
  for (int r = 0; r < rootCount; r++) {
    int root = roots[r];
    (void)map[root];
    rootBits[root >> 5] |= 1 << (root & 31);
  }

  RefTable& refs = storage->refs;
  long allRefs = 0, notNullRefs = 0, writtenRefs = 0;
  {
    SnapshotWriter writer(file.fd, AbstractWriter::LITTLE_ENDIAN_ORDER);
    writer.writeInt(nc);
    for (int i = 1; i < n; i++) {
      if (map.items[i] == 0) continue;
      int k = refs.getRefCount(i);
      // A leaf object is a record with no targets.
      if (k <= 0) {
        writer.writeInt(0);
        continue;
      }
      if (k < 128) {
        XVector<int, 10> list(k);
        for (int j = 0; j < k; j++) {
          int t = refs.getRef(i, j);
          allRefs++;
          if (t == 0) continue;
          notNullRefs++;
          int c = map.get(t);
          if (bitSet(rootBits.get(), t)) continue;
          if (c < 1) Logger::error("assertion failed", "NewDominatorSupport", 102);
          bool seen = false;
          for (int m = 0; m < list.length && !seen; m++) seen = list.items[m] == c;
          if (!seen) list.push(c);
        }
        writer.writeInt(list.length);
        for (int m = 0; m < list.length; m++) writer.writeInt(list.items[m]);
        writtenRefs += list.length;
      } else {
        XSet<int> set(k);
        for (int j = 0; j < k; j++) {
          int t = refs.getRef(i, j);
          allRefs++;
          if (t == 0) continue;
          notNullRefs++;
          int c = map.get(t);
          if (bitSet(rootBits.get(), t)) continue;
          if (c < 1) Logger::error("assertion failed", "NewDominatorSupport", 137);
          set.add(c);
        }
        writer.writeInt(set.count);
        for (int slot = 0; slot < set.capacity; slot++) {
          if (set.states[slot] == 1) writer.writeInt(set.values[slot]);
        }
        writtenRefs += set.count;
      }
    }
    XStringImpl<char> stats = withNumber("NewDominatorSupport::createInput: all_refs=", allRefs);
    stats.append(" not_null_refs=");
    stats.appendLong(notNullRefs);
    stats.append(" written_refs=");
    stats.appendLong(writtenRefs);
    Logger::messageWithStats(stats);

    writer.writeInt(rootCount);
    for (int r = 0; r < rootCount; r++) writer.writeInt(map.items[roots[r]]);
    writer.flush();
    if (writer.errorText.length > 0) {
      Logger::message(XStringImpl<char>("NewDominatorSupport::createInput: error: ") + writer.errorText);
      nc = -1;
    }
  }
  close(file.fd);
  file.fd = -1;
  Logger::messageWithStats("NewDominatorSupport::createInput: done");
  return nc;
}

bool NewDominatorSupport::readOutputFile(const XStringImpl<char>& path, ObjectStorage* storage, const int* included,
                                         int nodeCount) {
  int n = storage->objectCount;
  int nc = nodeCount;
  if (nc == -1) {
    nc = 1;
    for (int i = 1; i < n; i++) nc += bitSet(included, i);
  }
  Logger::message(countsText("NewDominatorSupport::read: ", path, n, nc));
  FileDescriptor file(openFileForRead(path));
  if (file.fd == -1) {
    Logger::message("NewDominatorSupport::read: error: file could not be opened");
    return false;
  }
  // Only a file of exactly NC-1 entries belongs to this included set: one of
  // another set would give wrong dominators without any bad value.
  struct stat status;
  long expected = 4L * (nc - 1);
  long size = fstat(file.fd, &status) == 0 ? static_cast<long>(status.st_size) : -1;
  if (size != expected) {
    // A short file runs out while reading: the read error, then the sizes.
    if (size < expected) Logger::message("NewDominatorSupport::read: I/O error");
    XStringImpl<char> text = withNumber("NewDominatorSupport::read: error: file size ", size);
    text.append(", expected ");
    text.appendLong(expected);
    Logger::message(text);
    return false;
  }
  XPresizedVector<int> objects(nc);
  int k = 0;
  for (int i = 1; i < n; i++) {
    if (bitSet(included, i)) objects.set(++k, i);
  }
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[BUFFER_SIZE]);
  FileReader reader;
  reader.bufferSize = BUFFER_SIZE;
  reader.buffer = buffer.get();
  reader.filled = 0;
  reader.position = 0;
  reader.descriptor = file.fd;
  int* dominators = storage->dominators.items;
  for (int node = 1; node < nc; node++) {
    unsigned b0 = reader.readByte();
    unsigned b1 = reader.readByte();
    unsigned b2 = reader.readByte();
    unsigned b3 = reader.readByte();
    int v = static_cast<int>(b0 | b1 << 8 | b2 << 16 | b3 << 24);
    if (reader.filled == -1) {
      Logger::message("NewDominatorSupport::read: I/O error");
      return false;
    }
    if (v < 0 || v >= nc) {
      Logger::message(withNumber("NewDominatorSupport::read: error: bad input: ", v));
      return false;
    }
    dominators[objects.items[node]] = objects.items[v];
  }
  Logger::message("NewDominatorSupport::read: done");
  return true;
}
