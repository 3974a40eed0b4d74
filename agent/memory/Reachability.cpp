#include "memory/Reachability.h"

#include <fcntl.h>
#include <unistd.h>

#include "foundation/Logger.h"
#include "memory/HeapDumpState.h"
#include "memory/SegmentFilter.h"

namespace {

// By dump id, a bit each; null: no marks.
unsigned char* ourReached = nullptr;

bool reached(int id) {
  return !isDumpId(id) || ourReached == nullptr || (ourReached[id >> 3] & (1 << (id & 7))) != 0;
}

}  // namespace

void beginReachability() {
  releaseReachability();
  ourReached = new unsigned char[ourTagCount / 8 + 1]();
}

void noteReached(int id) {
  if (ourReached != nullptr && isDumpId(id)) {
    ourReached[id >> 3] = static_cast<unsigned char>(ourReached[id >> 3] | (1 << (id & 7)));
  }
}

XStringImpl<char> leaveOutUnreachedRecords(const XStringImpl<char>& path, long segmentStart) {
  const long recordHeader = 9;
  int fd = open(path.text, O_RDWR | O_CLOEXEC);
  if (fd < 0) return XStringImpl<char>("Cannot open snapshot file (leaving out unreached objects)");
  XStringImpl<char> result;
  long leftOut = 0;
  {
    SegmentFilter filter(fd, segmentStart - recordHeader, reached);
    result = filter.run();
    leftOut = filter.recordsLeftOut();
  }
  close(fd);
  XStringImpl<char> text("WSN: objects not reached from the roots left out: ");
  text.appendLong(leftOut);
  Logger::messageWithStats(text);
  return result;
}

void releaseReachability() {
  delete[] ourReached;
  ourReached = nullptr;
}
