// Spreads a phase of countable work (objects, references) of a snapshot
// write over a range of percentages reported through a Progress.
#pragma once

#include "memory/Progress.h"

// Reports the percentage when it is above the last one, which it becomes.
void reportProgress(Progress* progress, int percent);

class ProgressHelper {
 public:
  Progress* progress;
  int from;
  int to;
  long count;
  long total;
  long step;
  long next;

  explicit ProgressHelper(Progress* target);

  // Maps total items onto the percentages from..to.
  void start(int rangeFrom, int rangeTo, long itemCount);
  void tick();
};

// The helper of the snapshot being written; null between snapshots.
extern ProgressHelper* ourProgressHelper;
