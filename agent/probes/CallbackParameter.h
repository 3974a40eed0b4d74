// One parameter of a probe callback: its JVM type and what the
// instrumentation passes in its position, as its probe annotation says.
// Kept by value in the callback's parameter list.
#pragma once

#include "foundation/XString.h"

enum CallbackParameterKind : int {
  CPK_PARAM = 0,
  CPK_PARAMS = 1,
  CPK_THIS = 2,
  CPK_RETURN_VALUE = 3,
  CPK_THROWN_EXCEPTION = 4,
  CPK_ON_ENTER_RESULT = 5,
  CPK_METHOD_TIME_MS = 6,
  CPK_METHOD_NAME = 7,
  CPK_METHOD_SIGNATURE = 8,
  CPK_METHOD_PARAMETER_TYPES = 9,
  CPK_CLASS_REF = 10,
  // No probe annotation, or more than one: both are registration errors.
  CPK_NONE = 11,
  CPK_SEVERAL = 12,
};

struct CallbackParameter {
  // The field descriptor from the callback's method descriptor.
  XStringImpl<char> type;
  CallbackParameterKind kind;
  // The value of @Param; -1 for every other kind.
  int index;
  // @Out: the @Params array of onEnter is copied back after the call.
  bool out;

  CallbackParameter() : kind(CPK_NONE), index(-1), out(false) {}
};
