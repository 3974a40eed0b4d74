// Reads of memory that another thread may unmap at any moment, or that was
// never mapped (a word of the VM's structures read while the VM changes
// them): the kernel copies the bytes, and a bad address is a failed read,
// not a fault. Each read is a system call; nothing locks or allocates.
#pragma once

#include <cstddef>

class SafeMemory {
 public:
  // Copies the bytes at from to to; false when any of them is unreadable.
  static bool read(const void* from, void* to, size_t bytes);
  // Two ranges in one call; false when any byte of either is unreadable.
  static bool read(const void* from1, void* to1, const void* from2, void* to2, size_t bytes);
  // Whether the kernel lets this process read its memory this way (a
  // sandbox may forbid the call); asked once.
  static bool available();
};
