// The tracing natives' own account of a thread's open traced frames: the
// method of each; those that run code without exit hooks (frames that were
// running when their class was rewritten, as at an attach), whose end is
// read off the thread's stack right above them; those whose end by an
// exception may go unrecorded (constructors: no exit covers their super or
// this call); and whether an exception may have ended frames so (or left
// exits without stack to run), after which the stack tells which frames
// ended. Only the thread itself touches it.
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
  // The method of each open frame, outermost first.
  XVector<int, 16> methods;
  // Ascending positions.
  XVector<HooklessFrame, 4> hookless;
  // Positions of the constructors' frames, whose end by an exception may
  // go unrecorded, ascending.
  XVector<int, 4> unsure;
  // The stack must tell which frames ended before the next record: an exit
  // by exception came while such a frame stayed open (suspect), or with
  // little stack left (deep, kept until the stack was read).
  bool suspect = false;
  bool deep = false;
  // The frames below this depth (from the bottom of the stack) were left
  // out when the stack was last walked: none of the open frames is there.
  int baseDepth = 0;
  // The lowest address of the thread's stack; 0 unknown yet, 1 none known.
  unsigned long stackLow = 0;

  int open() const { return methods.length; }
  void reset() {
    methods.clear();
    hookless.clear();
    unsure.clear();
    suspect = false;
    deep = false;
    baseDepth = 0;
  }
  bool mustReadStack() const { return suspect || deep; }
  void push(int method, bool mayEndUnrecorded) {
    if (mayEndUnrecorded) unsure.push(methods.length);
    methods.push(method);
  }
  // Forgets the open frames from that position on.
  void truncate(int position) {
    if (position < 0) position = 0;
    if (position < methods.length) methods.length = position;
    if (methods.length == 0) baseDepth = 0;
    while (hookless.length > 0 && hookless.items[hookless.length - 1].position >= methods.length) hookless.pop();
    while (unsure.length > 0 && unsure.items[unsure.length - 1] >= methods.length) unsure.pop();
  }
  // The position of the innermost open frame of the method, -1 when none.
  int innermostOf(int method) const {
    for (int i = methods.length - 1; i >= 0; i--) {
      if (methods.items[i] == method) return i;
    }
    return -1;
  }
  // The innermost open frame is one without hooks.
  bool innermostIsHookless() const {
    return hookless.length > 0 && hookless.items[hookless.length - 1].position >= methods.length - 1;
  }
};
