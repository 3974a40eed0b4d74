#include "startup/SamplingSettings.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "foundation/Logger.h"
#include "foundation/OsSpecific.h"
#include "startup/Filter.h"
#include "startup/Options.h"
#include "startup/SettingsText.h"

const char* const SamplingSettings::DEFAULT_TEXT =
    "walltime=java.io.RandomAccessFile : readBytes(byte[], int, int)\n"
    "walltime=java.io.RandomAccessFile : read()\n"
    "walltime=java.io.RandomAccessFile : write(int)\n"
    "walltime=java.io.RandomAccessFile : writeBytes(byte[], int, int)\n"
    "walltime=java.net.SocketInputStream : socketRead0(java.io.FileDescriptor, byte[], int, int, int)\n"
    "walltime=java.net.SocketOutputStream : socketWrite0(java.io.FileDescriptor, byte[], int, int)\n"
    "walltime=java.lang.Thread : sleep(*)\n"
    "\n"
    "sampling_period_ms=20\n";

const char* const TracingSettings::DEFAULT_TEXT =
    "walltime=*\n"
    "adaptive=true\n"
    "adaptive_min_method_invocation_count=20000\n"
    "adaptive_max_average_method_time_ns=1000\n"
    "adaptive_min_method_time_percent=0.1\n";

SamplingSettings ourSamplingSettings;
TracingSettings ourTracingSettings;

namespace {

// The value after the key when the line starts with it, else null.
const char* valueOf(const XStringImpl<char>& line, const char* key) {
  return line.startsWith(key) ? line.text + std::strlen(key) : nullptr;
}

// " (default)" for the empty or the default text, else a line feed and the text.
void appendTextNote(XStringImpl<char>& message, const XStringImpl<char>& text, const char* defaultText) {
  if (text.length == 0 || std::strcmp(text.text, defaultText) == 0) {
    message = message + " (default)";
  } else {
    message = message + "\n" + text;
  }
}

}  // namespace

int parseSettingsInt(const char* value) {
  const char* p = value;
  bool negative = *p == '-';
  if (negative) p++;
  if (*p == 0) return 0;
  long magnitude = 0;
  for (; *p != 0; p++) {
    if (*p < '0' || *p > '9') return 0;
    // Saturates: any value beyond the int range ends up clamped.
    if (magnitude <= INT_MAX + 1L) magnitude = magnitude * 10 + (*p - '0');
  }
  long result = negative ? -magnitude : magnitude;
  if (result > INT_MAX) return INT_MAX;
  if (result < INT_MIN) return INT_MIN;
  return static_cast<int>(result);
}

SamplingSettings::SamplingSettings() : samplingPeriodMs(20), cpuThresholdMs(10) {}

void SamplingSettings::addFromText(const XStringImpl<char>& text) {
  XVectorSafe<XStringImpl<char> > lines;
  splitConfigFile(&lines, text);
  for (int i = 0; i < lines.length; i++) {
    const XStringImpl<char>& line = lines[i];
    const char* value;
    if ((value = valueOf(line, "walltime=")) != nullptr) {
      wallTimePatterns.push(XStringImpl<char>(value));
    } else if ((value = valueOf(line, "sampling_period_ms=")) != nullptr) {
      int period = parseSettingsInt(value);
      if (period >= 1) samplingPeriodMs = period;
    } else if ((value = valueOf(line, "cpu_threshold_ms=")) != nullptr) {
      int threshold = parseSettingsInt(value);
      if (threshold >= 1) cpuThresholdMs = threshold;
    }
  }
}

void SamplingSettings::setFromText(const XStringImpl<char>& text) {
  cpuThresholdMs = 10;
  addFromText(XStringImpl<char>(DEFAULT_TEXT));
  wallTimePatterns.clear();
  addFromText(text);
  XStringImpl<char> message("SamplingSettings: sampling_period_ms = ");
  message.appendLong(samplingPeriodMs);
  appendTextNote(message, text, DEFAULT_TEXT);
  Logger::message(message);
}

TracingSettings::TracingSettings()
    : adaptive(false),
      adaptiveMinMethodInvocationCount(-1),
      adaptiveMaxAverageMethodTimeNs(-1),
      adaptiveMinMethodTimePercent(0.0) {}

void TracingSettings::addFromText(const XStringImpl<char>& text) {
  XVectorSafe<XStringImpl<char> > lines;
  splitConfigFile(&lines, text);
  for (int i = 0; i < lines.length; i++) {
    const XStringImpl<char>& line = lines[i];
    const char* value;
    if ((value = valueOf(line, "walltime=")) != nullptr) {
      wallTimePatterns.push(XStringImpl<char>(value));
    } else if ((value = valueOf(line, "adaptive=")) != nullptr) {
      if (std::strcmp(value, "true") == 0) adaptive = true;
      if (std::strcmp(value, "false") == 0) adaptive = false;
    } else if ((value = valueOf(line, "adaptive_min_method_invocation_count=")) != nullptr) {
      adaptiveMinMethodInvocationCount = parseSettingsInt(value);
    } else if ((value = valueOf(line, "adaptive_max_average_method_time_ns=")) != nullptr) {
      adaptiveMaxAverageMethodTimeNs = parseSettingsInt(value);
    } else if ((value = valueOf(line, "adaptive_min_method_time_percent=")) != nullptr) {
      adaptiveMinMethodTimePercent = std::atof(value);
    }
  }
}

void TracingSettings::setFromText(const XStringImpl<char>& text) {
  addFromText(XStringImpl<char>(DEFAULT_TEXT));
  wallTimePatterns.clear();
  addFromText(text);
  XStringImpl<char> message("TracingSettings: a=");
  message.appendLong(adaptive ? 1 : 0);
  message = message + " min_cnt=";
  message.appendLong(adaptiveMinMethodInvocationCount);
  message = message + " max_avg=";
  message.appendLong(adaptiveMaxAverageMethodTimeNs);
  message = message + " min_%=" + doubleToString(adaptiveMinMethodTimePercent, 3);
  appendTextNote(message, text, DEFAULT_TEXT);
  Logger::message(message);
}

XStringImpl<char> getSamplingSettingsText(const XStringImpl<char>* text) {
  if (text != nullptr) return *text;
  return readConfigFromFile(ourOptions.samplingSettingsPath, "sampling.txt", SamplingSettings::DEFAULT_TEXT,
                            "sampling_settings_path=");
}

XStringImpl<char> getTracingSettingsText(const XStringImpl<char>* text) {
  if (text != nullptr) return *text;
  return readConfigFromFile(ourOptions.tracingSettingsPath, "tracing.txt", TracingSettings::DEFAULT_TEXT,
                            "tracing_settings_path=");
}

XStringImpl<char> readCpuProfilingSettingsAndReloadFilters(long mode, const XStringImpl<char>* text) {
  XVectorSafe<XStringImpl<char> > none;
  if ((mode & 0x100c) == 0x1004) {
    Filter::reloadFilters(&none);
    return XStringImpl<char>();
  }
  if ((mode & 0x100c) == 0xc) {
    XStringImpl<char> applied = getTracingSettingsText(text);
    ourTracingSettings.setFromText(applied);
    Filter::reloadFilters(&ourTracingSettings.wallTimePatterns);
    return applied;
  }
  XStringImpl<char> applied = getSamplingSettingsText(text);
  ourSamplingSettings.setFromText(applied);
  Filter::reloadFilters((mode & 0x60000) == 0x20000 ? &none : &ourSamplingSettings.wallTimePatterns);
  return applied;
}
