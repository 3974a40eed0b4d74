// Symbol table of one native library or region; see NativeCodeCache.h.
#include "foundation/NativeCodeCache.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/XString.h"

NativeCodeCache::NativeCodeCache(const char* name, const void* min, const void* max)
    : name(x_strdup(name)), minAddress(min), maxAddress(max) {
  if (this->name == nullptr) throw std::bad_alloc();
}

NativeCodeCache::~NativeCodeCache() {
  for (int i = 0; i < count; i++) free(const_cast<void*>(blobs[i].method));
  free(name);
}

void NativeCodeCache::add(const void* start, int length, const char* symbolName) {
  if (count >= capacity) expand();  // before the copy, which would leak otherwise
  char* copy = x_strdup(symbolName);
  if (copy == nullptr) throw std::bad_alloc();
  addBlob(start, length, copy);
}

void NativeCodeCache::sort() {
  if (count == 0) return;
  qsort(blobs, count, sizeof(CodeBlob), CodeBlob::comparator);
  if (minAddress == nullptr) minAddress = blobs[0].start;
  if (maxAddress == nullptr) maxAddress = blobs[count - 1].end;
}

const void* NativeCodeCache::findSymbol(const char* symbolName) const {
  for (int i = 0; i < count; i++) {
    const char* blobName = static_cast<const char*>(blobs[i].method);
    if (blobName != nullptr && strcmp(blobName, symbolName) == 0) return blobs[i].start;
  }
  return nullptr;
}
