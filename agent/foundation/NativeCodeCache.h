// The symbols of one native library or memory region ("[kernel]", "[vdso]",
// "[stubs]", ...) as a CodeCache whose blobs carry symbol names, with the
// address range of the library. Filled once, sorted once, then only read;
// `find` and `findSymbol` neither lock nor allocate.
#pragma once

#include "foundation/CodeCache.h"

class NativeCodeCache : public CodeCache {
 public:
  char* name;
  const void* minAddress;  // null when not given
  const void* maxAddress;  // one past the end; null when not given

  NativeCodeCache(const char* name, const void* min, const void* max);
  ~NativeCodeCache() override;

  // Keeps a heap copy of the name.
  void add(const void* start, int length, const char* name);
  // Sorts the blobs and fills a range that was not given from them.
  void sort();
  // The start of the first symbol with exactly this name, or null.
  const void* findSymbol(const char* name) const;
};
