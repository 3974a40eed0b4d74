// Event buffers of virtual threads, kept for reuse: a server starts and
// ends a virtual thread per request, and each buffer would otherwise come
// from malloc in one carrier and go back to it from another, at the cost
// of fresh pages. Buffers come in a few sizes, from a virtual thread's
// small first one to a platform thread's; each size keeps at most a few
// megabytes for reuse. The buffers in use are held to a budget: a program
// with a hundred thousand live virtual threads, each with records not
// played yet, would otherwise hold them all.
#pragma once

class EventBufferPool {
 public:
  static constexpr int SMALL_INTS = 64;

  // A buffer of one of the sizes (SMALL_INTS, the sizes grownFrom gives);
  // any thread, no lock of the agent's.
  static int* take(int ints);
  // Back for reuse (or freed); null does nothing.
  static void give(int* buffer);
  // The size that follows on growth.
  static int grownFrom(int ints);
  // Whether a buffer in use may grow to that size within the budget; else
  // its records are played and it is reused as it is.
  static bool mayGrowTo(int ints);
};
