#include "analysis/ObjectStorage.h"

#include "foundation/Logger.h"

namespace {

// n + 1 without signed overflow: n = INT_MAX is refused by the RefTable.
int plusOne(int n) { return static_cast<int>(static_cast<unsigned>(n) + 1u); }

}  // namespace

ObjectStorage::ObjectStorage(int n)
    : objectCount(plusOne(n)),
      refs("r", plusOne(n)),
      dominators("i", plusOne(n)),
      generations(nullptr),
      depths("depth", plusOne(n)),
      allocatorFrames("af"),
      allocatorTrns("at"),
      allocatorTimestamps("ats"),
      arrayLengths("al", plusOne(n)),
      primitiveDataPositions("po"),
      crc32s("crc32"),
      oidLow("oid_l"),
      oidHigh("oid_h") {
  if (n < 1) Logger::error("assertion failed", "ObjectStorage", 22);
  allocatorTrns.defaultValue = -1;
}

ObjectStorage::~ObjectStorage() { delete generations; }

void ObjectStorage::setGeneration(int obj, int generation) {
  if (generation == 0) {
    if (generations != nullptr) generations->set(obj, 0);
    return;
  }
  if (generations == nullptr) generations = new GenerationColumn("g", objectCount);
  generations->set(obj, generation);
}

XStringImpl<char> ObjectStorage::getStatistics() const {
  XStringImpl<char> text;
  text.append("AL: ");
  text.append(arrayLengths.getStatistics());
  text.append("\nGEN: ");
  text.append(generations != nullptr ? generations->getStatistics() : XStringImpl<char>("null"));
  text.append("\nDEPTHS: ");
  text.append(depths.getStatistics());
  text.appendChar('\n');
  return text;
}
