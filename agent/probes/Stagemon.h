// The build-monitor agent environment: child JVMs of a monitored build are
// to load this agent library again, with the same options. Once per
// process this works out the library's two directories ("<base>/32" and
// "<base>/64"), puts them in front of "LD_LIBRARY_PATH", and keeps
// "JAVA_TOOL_OPTIONS" without any build-monitor agent entry; the runtime's
// Java side then switches the variable or asks for a child's values.
#pragma once

#include "foundation/XString.h"
#include "foundation/XVector.h"

// "<base>/32:<base>/64"; empty when unknown.
extern XStringImpl<char> ourSgAgentDirs;

class Stagemon {
 public:
  static XStringImpl<char> ourJavaToolOptionsWithoutAgent;

  // Runs once per process; concurrent first callers wait for its end.
  static void initializeEnvironmentVariables();
  static void setJavaToolOptionsWithAgent();
  static void setJavaToolOptionsWithoutAgent();
  // Appends "LD_LIBRARY_PATH", the directories, "JAVA_TOOL_OPTIONS", the
  // agent option; nothing when the directories are unknown.
  static void fillEnvironmentKeysAndValues(XVectorSafe<XStringImpl<char> >& keysAndValues);
};

// The directories for a library path; empty after a logged warning.
XStringImpl<char> sgAgentLibraryDirs(const XStringImpl<char>& libraryPath);
// "JAVA_TOOL_OPTIONS" split at unquoted white space, without the tokens
// that load the build-monitor agent, joined by single spaces.
XStringImpl<char> removeSgAgentOptions(const XStringImpl<char>& javaToolOptions);
// The new "LD_LIBRARY_PATH", or empty when the old value holds the
// directories already.
XStringImpl<char> sgLibraryPathWithDirs(const XStringImpl<char>& dirs, const XStringImpl<char>& oldValue);
