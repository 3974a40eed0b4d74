// The agent's start-up options: one comma-separated option line turned into
// one object of settings (`ourOptions`), the log settings read from the same
// line, and the queries the rest of the agent makes of it. Filled once on
// the loading thread; read without a lock afterwards.
#pragma once

#include "foundation/XString.h"
#include "foundation/XVector.h"
#include "startup/ProbeActivity.h"

class Options {
 public:
  XVectorSafe<XStringImpl<char> > commandLineParameters;
  XVectorSafe<XStringImpl<char> > debugOptions;
  XVectorSafe<XStringImpl<char> > internalOptions;
  bool debugAll;
  XStringImpl<char> defaultSessionName;
  XStringImpl<char> tmpDir;
  XStringImpl<char> sessionName;
  XStringImpl<char> snapshotNameFormat;
  XStringImpl<char> optionLine;
  bool sampling;
  bool tracing;
  bool callCounting;
  long cpuSamplingMode;
  bool disableNatives;
  int allocEach;
  int allocSizeLimit;
  long allocMode;
  bool monitors;
  bool withDebugger;
  int telemetryLimit;
  int probeTableLengthLimit;
  int deadThreadLimit;
  bool disableOomeDumper;
  int delay;
  int telemetryPeriodMs;
  int portFrom;
  int portTo;
  bool skipAdvancedPortCheck;
  XStringImpl<char> listen;
  int idePort;
  XStringImpl<char> dir;
  XVectorSafe<XStringImpl<char> > probeClassPath;
  XVectorSafe<XStringImpl<char> > probeBootClassPath;
  XStringImpl<char> profilerDir;
  bool onExitMemory;
  bool onExitSnapshot;
  XStringImpl<char> samplingSettingsPath;
  XStringImpl<char> tracingSettingsPath;
  XStringImpl<char> triggersPath;
  XStringImpl<char> optionTriggers;
  int exceptionsMode;

  // Defaults from the own process's command line.
  Options();
  // Defaults as if the process had this command line (element 0 the
  // executable).
  explicit Options(const XVectorSafe<XStringImpl<char> >& commandLine);

  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;

  // Empty when the line is accepted, else the first error. `apply` changes
  // the agent's status bits and probe list and prints the warnings.
  XStringImpl<char> parseOptions(const XStringImpl<char>& line, long* capabilities, bool* help, bool apply);
  // The front end's check of a line: a private object, nothing global changes.
  static XStringImpl<char> validateOptions(const XStringImpl<char>& line);

  // Back to the state of a library just loaded, the probe activity list
  // included; the command line stays.
  void reset();

  // Log settings and the session name from the full line; never fails.
  void initializeLogger(const XStringImpl<char>& line);
  // The log settings back to the log's defaults; the open log file stays
  // until the next initializeLogger.
  static void resetLogSettings();
  // Applies the line to this object with `ourCapabilities`; false after
  // printing the usage (help or an invalid line).
  bool applyOptions(const XStringImpl<char>& line);
  // On startupMessageStream(); during an attach also into the log.
  static void printUsage();

  bool isInternalOption(const char* name) const;
  XStringImpl<char> getInternalOption(const char* name) const;
  int getInternalInt(const char* name, int defaultValue) const;
  bool isDebug(const char* category) const;

  bool containsSubstring(const XStringImpl<char>& text) const;
  bool containsVMArgument(const char* prefix) const;
  XStringImpl<char> getHeapDumpPath() const;
  XStringImpl<char> getAgentTempFilePath(const XStringImpl<char>& name) const;

  // The probe activity list (ProbeActivity.h).
  static void addProbe(const XStringImpl<char>& name);
  static void removeProbe(const XStringImpl<char>& name);
  static void setProbeActivityMode(const XStringImpl<char>& pattern, PROBE_ACTIVITY_MODE mode);
  static void addBuiltInProbes();
  static void removeBuiltInProbes();

  // Telemetry samples are all made at start; more than this would not fit.
  static constexpr int MAX_TELEMETRY_POINTS = 1000000;

 private:
  // Which option set telemetryLimit last: 0 none, 1 telemetrylimit= (hours),
  // 2 telemetry_point_limit=.
  int telemetryLimitOption;

  void setDefaults();
  XStringImpl<char> handleItem(const XStringImpl<char>& item, long* capabilities, bool* help, bool apply,
                               bool attachMode, bool* stop);
  XStringImpl<char> checkFinal(long* capabilities, bool apply);
};

extern Options& ourOptions;

// Where the start-up options are documented: the README's section that
// lists them (its test keeps that list and the parser's words in step).
extern const char* const ourStartupOptionsDocumentation;

// A value written as "KPXQUOTED" and hexadecimal byte pairs, decoded; any
// other value (also a malformed encoding) as written.
XStringImpl<char> decodeOptionValue(const XStringImpl<char>& value);
// True when item begins with key (its "=" included); *value receives the
// decoded rest, or the empty text when the item does not match.
bool matchOptionKey(const XStringImpl<char>& item, const char* key, XStringImpl<char>* value);
// An optional "-" and decimal digits that fit 32 bits; *value receives what
// was read also on failure (0 for a number too large for 32 bits).
bool parseOptionInt(const XStringImpl<char>& text, int* value);
// "from-to" or a single port; both outputs are written even when invalid.
bool parsePortOrRange(const XStringImpl<char>& text, int* from, int* to);
bool isValidPort(int port);
// Every "{NAME}" replaced by the environment variable's value (empty when unset).
XStringImpl<char> substituteEnvironmentVars(const XStringImpl<char>& text);
