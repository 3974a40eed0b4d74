#include "memory/ProgressHelper.h"

ProgressHelper* ourProgressHelper = nullptr;

void reportProgress(Progress* progress, int percent) {
  if (progress == nullptr || percent <= progress->last) return;
  progress->updateProgressImpl(percent);
  progress->last = percent;
}

ProgressHelper::ProgressHelper(Progress* target)
    : progress(target), from(0), to(100), count(0), total(100), step(1), next(1) {}

void ProgressHelper::start(int rangeFrom, int rangeTo, long itemCount) {
  from = rangeFrom;
  to = rangeTo;
  count = 0;
  total = itemCount;
  int points = to - from;
  step = points > 0 ? total / points : total;
  // A phase with fewer items than percentage points still reports, a few
  // points per item, instead of failing the snapshot.
  if (step < 1) step = 1;
  next = step;
  if (progress != nullptr && progress->last < from) reportProgress(progress, from);
}

void ProgressHelper::tick() {
  count++;
  if (count > total || count < next) return;
  long percent = from + count * (to - from) / total;
  reportProgress(progress, static_cast<int>(percent));
  next += step;
}
