#include "analysis/Dominators.h"

#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "analysis/DominatorComputerSnca.h"
#include "analysis/DominatorComputerSnca_LowMem.h"
#include "foundation/FileUtils.h"
#include "foundation/Guard.h"
#include "foundation/Logger.h"
#include "foundation/SnapshotWriter.h"

namespace {

constexpr int BUFFER_SIZE = 1048576;

// The input file's reader and its buffer. Bytes past the end read as 0.
class InputReader {
 public:
  FileReader reader;

  explicit InputReader(int fd) {
    reader.bufferSize = BUFFER_SIZE;
    reader.buffer = new unsigned char[BUFFER_SIZE];
    reader.filled = 0;
    reader.position = 0;
    reader.descriptor = fd;
  }
  InputReader(const InputReader&) = delete;
  InputReader& operator=(const InputReader&) = delete;
  ~InputReader() { release(); }

  void release() {
    delete[] reader.buffer;
    reader.buffer = nullptr;
  }

  int readInt() {
    // Straight from the buffer while four bytes are there; byte by byte
    // across a refill and at the end.
    if (reader.position + 4 <= reader.filled) {
      const unsigned char* b = reader.buffer + reader.position;
      reader.position += 4;
      return static_cast<int>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<unsigned>(b[3]) << 24);
    }
    unsigned b0 = reader.readByte();
    unsigned b1 = reader.readByte();
    unsigned b2 = reader.readByte();
    unsigned b3 = reader.readByte();
    return static_cast<int>(b0 | b1 << 8 | b2 << 16 | b3 << 24);
  }
};

// Every node takes at least one int (N itself, then a count per node), so a
// regular file shorter than that cannot hold N nodes: refusing it keeps a
// corrupt count from allocating gigabytes.
bool nodeCountFitsFile(int fd, int n) {
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return true;
  return 4L * n <= status.st_size;
}

XStringImpl<char> concat(const char* text, const XStringImpl<char>& value) { return XStringImpl<char>(text) + value; }

}  // namespace

int dcImpl(const XStringImpl<char>& inputPath, const XStringImpl<char>& outputPath,
           const XStringImpl<char>& algorithm, const XStringImpl<char>& tempDirectory) {
  FileDescriptor input(openFileForRead(inputPath));
  if (input.fd == -1) {
    Logger::message(concat("Failed to open input file: ", inputPath));
    return 2;
  }
  FileDescriptor output(openFileForWrite(outputPath));
  if (output.fd == -1) {
    Logger::message(concat("Failed to open output file: ", outputPath));
    return 3;
  }
  Logger::messageWithStats(concat("Reading input: ", inputPath));
  InputReader reader(input.fd);
  int n = reader.readInt();
  Logger::message(textWithNumber("N = ", n));
  // Node 0 always exists; fewer would index an empty result.
  if (n < 1 || !nodeCountFitsFile(input.fd, n)) {
    Logger::message(textWithNumber("bad node count: ", n));
    return 1;
  }

  RefTableOwner table(new RefTable("r", n));
  long total = 0;
  for (int i = 1; i < n; i++) {
    int count = reader.readInt();
    if (count < 0) {
      Logger::message(textWithNumber("bad refCount: ", count));
      return 4;
    }
    table.table->createRefs(i, count);
    for (int j = 0; j < count; j++) {
      int target = reader.readInt();
      if (target <= 0 || target >= n) {
        Logger::message(textWithNumber("bad target: ", target));
        return 5;
      }
      table.table->setRef(i, target, j);
    }
    total += count;
  }
  Logger::message(textWithNumber("refs: ", total));

  int rootCount = reader.readInt();
  XVector<int, 10> roots;
  for (int i = 0; i < rootCount; i++) {
    int root = reader.readInt();
    if (root <= 0 || root >= n) {
      Logger::message(textWithNumber("bad root: ", root));
      return 6;
    }
    roots.push(root);
  }
  Logger::message(textWithNumber("roots: ", rootCount));
  reader.release();
  input.close();

  Logger::messageWithStats("creating idom...");
  BigIntArray64Presized result("i", n);
  if (algorithm == "snca") {
    Logger::messageWithStats("starting DominatorComputerSnca...");
    DominatorComputerSnca computer(n, table.release(), roots.items, roots.length, &result);
  } else if (algorithm == "low_mem") {
    Logger::messageWithStats("starting DominatorComputerSnca_LowMem (with files)...");
    DominatorComputerSnca_LowMem computer(inputPath, n, table.release(), roots.items, roots.length, &result,
                                          tempDirectory);
  } else {
    Logger::message(concat("error: unsupported algorithm: ", algorithm));
    return 7;
  }

  Logger::messageWithStats(concat("Writing output: ", outputPath));
  {
    SnapshotWriter writer(output.fd, AbstractWriter::LITTLE_ENDIAN_ORDER);
    for (int v = 1; v < n; v++) writer.writeInt(result[v]);
    writer.flush();
    if (writer.errorText.length > 0) {
      Logger::messageWithStats(concat("write error: ", writer.errorText));
      return 8;
    }
  }
  output.close();
  Logger::messageWithStats("OK");
  return 0;
}

int nativesDc(const XStringImpl<char>& inputPath, const XStringImpl<char>& outputPath,
              const XStringImpl<char>& algorithm, const XStringImpl<char>& tempDirectory) noexcept {
  try {
    Logger::messageWithStats("Natives_dc: starting...");
  } catch (...) {
  }
  int code;
  try {
    code = dcImpl(inputPath, outputPath, algorithm, tempDirectory);
  } catch (const std::bad_alloc&) {
    reportGuardedFailure("Dominators", 170);
    code = 100;
  } catch (...) {
    reportGuardedFailure("Dominators", 174);
    code = 101;
  }
  try {
    Logger::messageWithStats(textWithNumber("Natives_dc: return code ", code));
  } catch (...) {
  }
  return code;
}
