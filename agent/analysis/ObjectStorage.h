// Everything the snapshot analysis keeps per object of one opened heap
// snapshot, objects 1 to n (0 is the null object): references, immediate
// dominator, generation, depth, allocation data, array length, primitive
// data position, CRC32 and object id. All held in memory.
#pragma once

#include "analysis/BigArrayWithMapFallback.h"
#include "analysis/BigIntArray64.h"
#include "analysis/RefTable.h"
#include "foundation/XString.h"

using ByteColumn = BigArrayWithMapFallback<unsigned char, int, -1, 0>;
using GenerationColumn = BigArrayWithMapFallback<unsigned short, int, 0, 0>;

class ObjectStorage {
 public:
  int objectCount;  // n + 1
  RefTable refs;
  BigIntArray64Presized dominators;
  GenerationColumn* generations;  // made by the first non-zero generation
  ByteColumn depths;
  BigIntArray64 allocatorFrames;
  BigIntArray64 allocatorTrns;        // -1 when unset
  BigIntArray64 allocatorTimestamps;  // 64-bit items
  ByteColumn arrayLengths;
  BigIntArray64 primitiveDataPositions;  // 64-bit items
  BigIntArray64 crc32s;
  BigIntArray64 oidLow;
  BigIntArray64 oidHigh;

  explicit ObjectStorage(int n);
  ObjectStorage(const ObjectStorage&) = delete;
  ObjectStorage& operator=(const ObjectStorage&) = delete;
  ~ObjectStorage();

  int getGeneration(int obj) const { return generations != nullptr ? generations->get(obj) : 0; }
  void setGeneration(int obj, int generation);

  // "AL: ...\nGEN: ...\nDEPTHS: ...\n"
  XStringImpl<char> getStatistics() const;
};
