// Hands out small int ids (record numbers, row indexes) counting up from
// an initial index, and hands released ids out again, the most recently
// released first. Released ids are not checked.
#pragma once

#include "foundation/XVector.h"

class IndexPool {
 public:
  explicit IndexPool(int initialIndex);
  ~IndexPool();

  IndexPool(const IndexPool&) = delete;
  IndexPool& operator=(const IndexPool&) = delete;

  int nextIndex();
  // The id that nextIndex would take now.
  int peekNextIndex() const;
  void releaseIndex(int index);
  // Forgets released ids and restarts at the initial index.
  void clearIndexPool();

 private:
  XVector<int, 10> myReleased;
  int myNextIndex;
  int myInitialIndex;
};
