// The tracing natives' own account of a thread's open traced frames: how
// many there are, and which of them run code without exit hooks (frames
// that were running when their class was rewritten, as at an attach), so
// that their end can be read off the thread's stack. Only the thread itself
// touches it.
#pragma once

#include <jni.h>

#include "foundation/XVector.h"

struct HooklessFrame {
  // Its place among the open traced frames, 0 the outermost.
  int position;
  int method;
  // The running version's id (an obsolete method's own) and the frame's
  // depth counted from the bottom of the stack, which stays while it runs.
  jmethodID id;
  int depth;
};

struct TracedFrames {
  int open = 0;
  // Ascending positions.
  XVector<HooklessFrame, 4> hookless;

  void reset() {
    open = 0;
    hookless.clear();
  }
  // The innermost open frame is one without hooks.
  bool innermostIsHookless() const {
    return hookless.length > 0 && hookless.items[hookless.length - 1].position >= open - 1;
  }
};
