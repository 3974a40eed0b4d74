// Stand-in of the table form of code points (no "code_point" rows yet).
#include "cpu/CodePoints.h"

#include "foundation/XMap.h"

int CodePointStorage::getCodePointUnpacked(int method, int line) {
  static XMap<long, int>* pairs = new XMap<long, int>(1000);
  long key = static_cast<long>(static_cast<unsigned long>(static_cast<unsigned>(line)) << 32 |
                               static_cast<unsigned>(method));
  int found = pairs->get(key, 0);
  if (found != 0) return found;
  int codePoint = static_cast<int>(0x80000000u | static_cast<unsigned>(pairs->count + 1));
  pairs->put(key, codePoint);
  return codePoint;
}
