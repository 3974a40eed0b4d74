// A few helper threads that take parts of one job at a time with the
// caller's thread, for bulk encoding under the global lock: the lock holder
// waits on memory bandwidth, and one core's is a fraction of the machine's.
// Helpers spin for a short while after a job, since jobs come in runs, and
// sleep otherwise. Parts must not throw and must not take locks the caller
// may hold.
#pragma once

class ParallelParts {
 public:
  static constexpr int MAX_PARTS = 8;

  // Starts the helpers, as many as the machine spares (none below three
  // cores, three at most) or `helpers` when that is not negative; only the
  // first call starts any.
  static void start(int helpers = -1);

  // How many threads a job may use, the caller's included; starts the
  // helpers when nothing has.
  static int width();

  // Calls part(context, p) for every p below parts (at most MAX_PARTS), on
  // the caller's and the helpers' threads; returns when all have returned.
  // One job at a time: callers hold the global lock (another caller at the
  // same time runs its parts alone).
  static void run(int parts, void (*part)(void*, int), void* context);
};
