// The built-in class-loading probe, which has no Java class: the agent
// records class loading and unloading natively. Registration by name hands
// its name here instead of looking for a class.
#pragma once

#include "foundation/XString.h"
#include "foundation/XVector.h"

class ClassLoadingProbe {
 public:
  // Names handed to createTopProbeByName, in call order, until the native
  // probe itself exists.
  static XVectorSafe<XStringImpl<char> > ourRequestedNames;

  static void createTopProbeByName(const XStringImpl<char>& name);
};
