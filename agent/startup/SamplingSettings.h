// The settings texts of CPU sampling and CPU tracing: "key=value" lines
// over built-in defaults, read from the Java side's text, a file named by
// an option, the per-user "sampling.txt" / "tracing.txt", or the default.
// Unknown keys and unreadable values are dropped; there are no errors.
#pragma once

#include "foundation/XString.h"
#include "foundation/XVector.h"

class SamplingSettings {
 public:
  static const char* const DEFAULT_TEXT;

  // First field: a settings object doubles as its list of filter lines.
  XVectorSafe<XStringImpl<char> > wallTimePatterns;
  int samplingPeriodMs;
  int cpuThresholdMs;

  SamplingSettings();
  SamplingSettings(const SamplingSettings&) = delete;
  SamplingSettings& operator=(const SamplingSettings&) = delete;

  // Applies the lines on top of the current values.
  void addFromText(const XStringImpl<char>& text);
  // Defaults, then the text; logs the outcome.
  void setFromText(const XStringImpl<char>& text);
};

class TracingSettings {
 public:
  static const char* const DEFAULT_TEXT;

  XVectorSafe<XStringImpl<char> > wallTimePatterns;
  bool adaptive;
  int adaptiveMinMethodInvocationCount;
  int adaptiveMaxAverageMethodTimeNs;
  double adaptiveMinMethodTimePercent;

  TracingSettings();
  TracingSettings(const TracingSettings&) = delete;
  TracingSettings& operator=(const TracingSettings&) = delete;

  void addFromText(const XStringImpl<char>& text);
  void setFromText(const XStringImpl<char>& text);
};

extern SamplingSettings ourSamplingSettings;
extern TracingSettings ourTracingSettings;

// The given text, else the file of the option, else the per-user file, else
// the default text.
XStringImpl<char> getSamplingSettingsText(const XStringImpl<char>* text);
XStringImpl<char> getTracingSettingsText(const XStringImpl<char>* text);

// Applies the settings of the CPU profiling mode being started to the
// global settings and rebuilds the wall-time filters; the text applied
// (empty for call counting). Under ourLock.
XStringImpl<char> readCpuProfilingSettingsAndReloadFilters(long mode, const XStringImpl<char>* text);

// A settings number: optional "-" and decimal digits to the end, else 0;
// clamped to the int range.
int parseSettingsInt(const char* value);
