// Address-range tables that signal-time sampling consults to tell what code a
// program counter is in: a CodeCache maps ranges to the jmethodIDs of compiled
// Java methods. No lock of its own: the owner guards it with one spin flag,
// and `find` neither locks nor allocates, so it may run in a signal handler.
#pragma once

#include <jni.h>

// One address range [start, end) and what it stands for: a jmethodID in a
// CodeCache (null once removed), a heap copy of a symbol name in a
// NativeCodeCache.
struct CodeBlob {
  const void* start;
  const void* end;
  const void* method;

  // qsort order: start ascending, then the longer blob first.
  static int comparator(const void* left, const void* right);
};

class CodeCache {
 public:
  static const int ourInitialCapacity = 1000;

  int capacity;
  int count;
  CodeBlob* blobs;

  CodeCache();
  virtual ~CodeCache();
  CodeCache(const CodeCache&) = delete;
  CodeCache& operator=(const CodeCache&) = delete;

  void add(const void* start, int length, jmethodID method);
  // Clears the method of the first blob with this start and method; the
  // blob keeps its range, so later blobs over the same addresses stay hidden.
  void remove(const void* start, jmethodID method);
  // The method field of the first blob, in array order, holding the address.
  const void* find(const void* address) const;
  // Allocates and frees: only while the owner's flag is held.
  void expand();

 protected:
  void addBlob(const void* start, int length, const void* method);
};
