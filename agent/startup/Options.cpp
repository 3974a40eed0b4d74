// The option language: defaults, the two-pass parse of an option line, and
// the final checks; see Options.h.
#include "startup/Options.h"

#include <climits>
#include <new>

#include "foundation/Logger.h"
#include "foundation/OsSpecific.h"
#include "startup/AgentFlags.h"
#include "startup/OptionWords.h"
#include "startup/SessionName.h"

// Never destroyed: at process exit JVM threads may still be inside natives
// and callbacks that read the options.
namespace {
alignas(Options) unsigned char ourOptionsStorage[sizeof(Options)];
}
Options& ourOptions = *new (ourOptionsStorage) Options();

namespace {

const char* const QUOTED_MARKER = "KPXQUOTED";

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool parseOptionInt(const XStringImpl<char>& text, int* value) {
  bool error = false;
  long parsed = XStringImpl<char>::parseLongExt(text.text, &error);
  // A NUL inside a decoded value would hide the rest of the text.
  if (static_cast<long>(std::strlen(text.text)) != text.length) error = true;
  // More than 10 significant digits would wrap in the 64-bit reader.
  int position = text.length > 0 && text.text[0] == '-' ? 1 : 0;
  while (position < text.length && text.text[position] == '0') position++;
  int significant = 0;
  while (position + significant < text.length && text.text[position + significant] >= '0' &&
         text.text[position + significant] <= '9') {
    significant++;
  }
  if (significant > 10 || parsed < INT_MIN || parsed > INT_MAX) {
    *value = 0;
    return false;
  }
  *value = static_cast<int>(parsed);
  return !error;
}

namespace {

// The integer of the port text: digits only, with an optional "-"; any
// other text is 0.
int readPortInt(const XStringImpl<char>& text) {
  int value = 0;
  return parseOptionInt(text, &value) ? value : 0;
}

bool isBareItem(const XStringImpl<char>& item, const char* key) {
  return item.length == static_cast<long>(std::strlen(key)) && item == key;
}

bool commandLineElementMatches(const XVectorSafe<XStringImpl<char> >& commandLine, bool (*test)(XStringImpl<char>)) {
  for (int i = 1; i < commandLine.length; i++) {
    if (test(commandLine[i])) return true;
  }
  return false;
}

bool lowerContainsNativeLibs(XStringImpl<char> element) {
  element.toLowerCaseMe();
  return element.indexOf("nativelibs4java") >= 0;
}

bool lowerContainsJBoss(XStringImpl<char> element) {
  element.toLowerCaseMe();
  return element.indexOf("jboss") >= 0;
}

bool isDebuggerArgument(XStringImpl<char> element) {
  return element.startsWith("-Xdebug") || element.startsWith("-Xrunjdwp") || element.startsWith("-agentlib:jdwp");
}

void printMessage(const XStringImpl<char>& text) { Logger::message(text, startupMessageStream()); }

XStringImpl<char> quoted(const XStringImpl<char>& text) {
  XStringImpl<char> result("\"");
  result.append(text);
  result.appendChar('"');
  return result;
}

void warnDropped(const XStringImpl<char>& item, const char* kind, const char* ending, bool apply) {
  if (!apply) return;
  printMessage(XStringImpl<char>("warning: ") + kind + " option " + quoted(item) + ending);
}

void warnReplaced(const XStringImpl<char>& item, const XStringImpl<char>& replacement, bool apply) {
  if (!apply) return;
  printMessage(XStringImpl<char>("warning: deprecated option: ") + quoted(item) + "; using " + quoted(replacement) +
               " instead");
}

// First pass: outdated items are dropped or rewritten; the others pass as they are.
void rewriteOutdatedItems(const XVectorSafe<XStringImpl<char> >& items, bool apply,
                          XVectorSafe<XStringImpl<char> >* out) {
  for (int i = 0; i < items.length; i++) {
    const XStringImpl<char>& item = items[i];
    const OutdatedItem* outdated = findOutdatedItem(item);
    if (outdated == nullptr) {
      out->push(item);
      continue;
    }
    XStringImpl<char> value;
    matchOptionKey(item, outdated->word.text, &value);
    XStringImpl<char> replacement;
    switch (outdated->action) {
      case OutdatedAction::DROP:
        warnDropped(item, outdated->kind, outdated->ending, apply);
        continue;
      case OutdatedAction::DISABLE_BUILT_IN_PROBES:
        replacement = "probe_disable=" BUILTIN_PROBE_PACKAGE ".*";
        break;
      case OutdatedAction::PROBE:
        if (isBareItem(value, "classloading")) value = BUILTIN_PROBE_PACKAGE ".ClassLoading";
        replacement = XStringImpl<char>("probe_on=") + value;
        break;
      case OutdatedAction::NOPROBE:
        if (isBareItem(value, "classloading")) value = "ClassLoading";
        replacement = XStringImpl<char>("probe_disable=" BUILTIN_PROBE_PACKAGE ".") + value;
        break;
    }
    warnReplaced(item, replacement, apply);
    out->push(replacement);
  }
}

// Elements of a probe class path, checked for JAR files in attach mode.
XStringImpl<char> addProbePath(const XStringImpl<char>& paths, XVectorSafe<XStringImpl<char> >* list,
                               const char* logPrefix, const char* attachError, bool apply, bool attachMode) {
  XVectorSafe<XStringImpl<char> > elements;
  paths.split(":", elements);
  for (int i = 0; i < elements.length; i++) {
    if (attachMode) {
      XStringImpl<char> lower = elements[i];
      lower.toLowerCaseMe();
      if (!XStringImpl<char>::endsWith(lower.text, ".jar")) return XStringImpl<char>(attachError) + elements[i];
    }
    list->push(elements[i]);
    if (apply) Logger::message(XStringImpl<char>(logPrefix) + elements[i]);
  }
  return XStringImpl<char>();
}

XStringImpl<char> timerTrigger(int seconds, const char* action) {
  XStringImpl<char> text("TimerListener delay=");
  text.appendLong(seconds);
  return text + "s\n  " + action + "\n";
}

XStringImpl<char> heapUsageTrigger(int percent, const char* action) {
  XStringImpl<char> text("HeapMemoryUsageListener usageThresholdPercent=");
  text.appendLong(percent);
  return text + " minimumTimeToActivateMs=0 maxTriggerCount=1\n  " + action + "\n";
}

bool isHostNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

XStringImpl<char> checkListen(const XStringImpl<char>& host) {
  if (host.indexOf(":") >= 0) {
    return "'listen' option no longer allows port specification; please use the dedicated option 'port' to set "
           "the port";
  }
  if (host.length == 0) return "'listen' is invalid: empty value";
  for (int i = 1; i < host.length; i++) {
    if (!isHostNameCharacter(host.text[i])) return "'listen' is invalid: value is not a valid IP address or host name";
  }
  return XStringImpl<char>();
}

// Values beyond 32 bits are capped: the limit only bounds memory.
int capToInt(long value) { return value > INT_MAX ? INT_MAX : static_cast<int>(value); }

}  // namespace

XStringImpl<char> decodeOptionValue(const XStringImpl<char>& value) {
  if (!value.startsWith(QUOTED_MARKER)) return value;
  int start = static_cast<int>(std::strlen(QUOTED_MARKER));
  int digits = value.length - start;
  if (digits % 2 != 0) return value;
  XStringImpl<char> decoded;
  for (int i = start; i < value.length; i += 2) {
    int high = hexDigitValue(value.text[i]);
    int low = hexDigitValue(value.text[i + 1]);
    if (high < 0 || low < 0) return value;
    decoded.appendChar(static_cast<char>(high * 16 + low));
  }
  return decoded;
}

bool matchOptionKey(const XStringImpl<char>& item, const char* key, XStringImpl<char>* value) {
  int keyLength = static_cast<int>(std::strlen(key));
  if (item.length < keyLength || std::memcmp(item.text, key, keyLength) != 0) {
    *value = "";
    return false;
  }
  *value = decodeOptionValue(item.substring(keyLength, item.length));
  return true;
}

bool isValidPort(int port) { return port >= 1 && port <= 65535; }

bool parsePortOrRange(const XStringImpl<char>& text, int* from, int* to) {
  XVectorSafe<XStringImpl<char> > pieces;
  text.split("-", pieces);
  if (pieces.length == 2) {
    *from = readPortInt(pieces[0]);
    *to = readPortInt(pieces[1]);
    return isValidPort(*from) && isValidPort(*to) && *to >= *from;
  }
  *from = readPortInt(text);
  *to = *from;
  return isValidPort(*from);
}

Options::Options() {
  getCommandLineParameters(&commandLineParameters);
  setDefaults();
}

Options::Options(const XVectorSafe<XStringImpl<char> >& commandLine) {
  for (int i = 0; i < commandLine.length; i++) commandLineParameters.push(commandLine[i]);
  setDefaults();
}

void Options::reset() {
  setDefaults();
  ourProbe2ActivityMode.probeNames.clear();
  ourProbe2ActivityMode.probeModes.clear();
}

void Options::setDefaults() {
  debugOptions.clear();
  internalOptions.clear();
  debugAll = false;
  defaultSessionName = getSessionNameByCommandLine(&commandLineParameters, true);
  sessionName = defaultSessionName;
  snapshotNameFormat = "{sessionname}-{date}";
  sampling = false;
  tracing = false;
  callCounting = false;
  cpuSamplingMode = 0;
  disableNatives = commandLineElementMatches(commandLineParameters, lowerContainsNativeLibs);
  allocEach = 10;
  allocSizeLimit = 4096;
  allocMode = 0;
  monitors = false;
  withDebugger = commandLineElementMatches(commandLineParameters, isDebuggerArgument);
  telemetryLimit = 3600;
  telemetryLimitOption = 0;
  probeTableLengthLimit = 100000;
  deadThreadLimit = 50;
  disableOomeDumper = false;
  bool attachMode = (ourCapabilities & CAPABILITY_ATTACH_MODE) != 0;
  delay = !attachMode && commandLineElementMatches(commandLineParameters, lowerContainsJBoss) ? 10000 : 0;
  telemetryPeriodMs = 1000;
  portFrom = -1;
  portTo = -1;
  skipAdvancedPortCheck = false;
  listen = "localhost";
  idePort = -1;
  onExitMemory = false;
  onExitSnapshot = false;
  exceptionsMode = 0;
  XStringImpl<char>* texts[] = {&tmpDir,         &optionLine,         &dir,
                                &profilerDir,    &triggersPath,       &samplingSettingsPath,
                                &optionTriggers, &tracingSettingsPath};
  for (XStringImpl<char>* text : texts) *text = XStringImpl<char>();
  probeClassPath.clear();
  probeBootClassPath.clear();
}

XStringImpl<char> Options::validateOptions(const XStringImpl<char>& line) {
  Options options;
  long capabilities = 0xc0140;
  bool help = false;
  return options.parseOptions(line, &capabilities, &help, false);
}

XStringImpl<char> Options::parseOptions(const XStringImpl<char>& line, long* capabilities, bool* help, bool apply) {
  *help = false;
  bool attachMode = (*capabilities & CAPABILITY_ATTACH_MODE) != 0;
  if (apply) {
    optionLine = line;
    addBuiltInProbes();
    addProbe(AGENT_LOADING_SUPPORT_PROBE);
    if (attachMode) {
      removeProbe(BUILTIN_PROBE_PACKAGE ".JUnitTests");
      removeProbe(BUILTIN_PROBE_PACKAGE ".TestNG");
    }
  }

  XVectorSafe<XStringImpl<char> > items;
  line.split(",", items);
  XVectorSafe<XStringImpl<char> > rewritten;
  rewriteOutdatedItems(items, apply, &rewritten);

  for (int i = 0; i < rewritten.length; i++) {
    bool stop = false;
    XStringImpl<char> error = handleItem(rewritten[i], capabilities, help, apply, attachMode, &stop);
    if (error.length != 0 || stop) return error;
  }
  return checkFinal(capabilities, apply);
}

XStringImpl<char> Options::handleItem(const XStringImpl<char>& item, long* capabilities, bool* help, bool apply,
                                      bool attachMode, bool* stop) {
  const OptionEntry* entry = findOptionEntry(item);
  if (entry == nullptr) return item;
  XStringImpl<char> value;
  if (!entry->word.whole) matchOptionKey(item, entry->word.text, &value);
  int number = 0;
  switch (entry->kind) {
    case OptionKind::HELP:
      *help = true;
      *stop = true;
      break;
    case OptionKind::TRACING:
      tracing = true;
      if (apply) ourStatus |= STATUS_TRACING_REQUESTED;
      break;
    case OptionKind::CALL_COUNTING:
      callCounting = true;
      break;
    case OptionKind::ALLOC_SAMPLED:
      allocMode = 0x2002;
      break;
    case OptionKind::ALLOC_OBJECT_COUNTING:
      allocMode = 0x4002;
      break;
    case OptionKind::DISABLE_ALLOC:
      *capabilities &= ~CAPABILITY_ALLOCATION;
      break;
    case OptionKind::NOPERCLASSGC:
      // Printed in both modes: the front end shows it to the user too.
      printMessage(XStringImpl<char>("warning: deprecated option ") + quoted(item) +
                   " ignored; allocation is always per-class now");
      break;
    case OptionKind::DISABLE_TRACING:
      *capabilities &= ~CAPABILITY_TRACING;
      break;
    case OptionKind::DISABLE_NATIVES:
      disableNatives = true;
      break;
    case OptionKind::DISABLE_HEAP_SAMPLING:
      *capabilities &= ~CAPABILITY_HEAP_SAMPLING;
      break;
    case OptionKind::DEADLOCKS_OFF:
      if (apply) ourStatus &= ~STATUS_DEADLOCK_DETECTION;
      break;
    case OptionKind::DEADLOCKS_ON:
      if (apply) ourStatus |= STATUS_DEADLOCK_DETECTION;
      break;
    case OptionKind::PROBE_CLASS_PATH:
      return addProbePath(value, &probeClassPath, "probeSystemClassPath: ",
                          "'probeclasspath' accepts only JAR files in attach mode: ", apply, attachMode);
    case OptionKind::PROBE_BOOT_CLASS_PATH:
      return addProbePath(value, &probeBootClassPath, "probeBootClassPath: ",
                          "in attach mode 'probebootclasspath' accepts only JAR files: ", apply, attachMode);
    case OptionKind::PROBE_DISABLE:
      if (apply) setProbeActivityMode(expandShortProbeName(value), PROBE_ACTIVITY_MODE_DISABLE);
      break;
    case OptionKind::PROBE_AUTO:
      if (apply) setProbeActivityMode(expandShortProbeName(value), PROBE_ACTIVITY_MODE_AUTO);
      break;
    case OptionKind::PROBE_OFF:
      if (apply) setProbeActivityMode(expandShortProbeName(value), PROBE_ACTIVITY_MODE_OFF);
      break;
    case OptionKind::PROBE_ON:
      if (apply) setProbeActivityMode(expandShortProbeName(value), PROBE_ACTIVITY_MODE_ON);
      break;
    case OptionKind::PROBE_TABLE_LENGTH_LIMIT:
      if (!parseOptionInt(value, &number) || number <= 0) {
        return "'probetablelengthlimit' value is invalid (should be positive)";
      }
      probeTableLengthLimit = number;
      break;
    case OptionKind::DEAD_THREAD_LIMIT:
      if (!parseOptionInt(value, &number) || number <= 0) {
        return "'deadthreadlimit' value is invalid (should be positive)";
      }
      deadThreadLimit = number;
      break;
    case OptionKind::EXCEPTIONS_DISABLE:
      if (apply) ourStatus &= ~STATUS_EXCEPTION_TELEMETRY;
      exceptionsMode = 2;
      break;
    case OptionKind::EXCEPTIONS_OFF:
      if (apply) ourStatus &= ~STATUS_EXCEPTION_TELEMETRY;
      exceptionsMode = 1;
      break;
    case OptionKind::EXCEPTIONS_ON:
      if (apply) ourStatus |= STATUS_EXCEPTION_TELEMETRY;
      exceptionsMode = 1;
      break;
    case OptionKind::DISABLE_STACK_TELEMETRY:
      if (apply) ourStatus &= ~STATUS_STACK_TELEMETRY;
      break;
    case OptionKind::DISABLE_OOME_DUMPER:
      disableOomeDumper = true;
      break;
    case OptionKind::PERIODIC_MEM:
      if (!parseOptionInt(value, &number) || number <= 0) return "'periodicmem' value is invalid (should be positive)";
      optionTriggers.append(timerTrigger(number, "CaptureMemorySnapshot"));
      break;
    case OptionKind::PERIODIC_HPROF:
      if (apply && ourIsIbm) return "'periodichprof' cannot be used with IBM Java; use 'periodicmem' instead";
      if (!parseOptionInt(value, &number) || number <= 0) {
        return "'periodichprof' value is invalid (should be positive)";
      }
      optionTriggers.append(timerTrigger(number, "CaptureHprofSnapshot"));
      break;
    case OptionKind::PERIODIC_PERF:
      if (!parseOptionInt(value, &number) || number <= 0) return "'periodicperf' value is invalid (should be positive)";
      optionTriggers.append(timerTrigger(number, "CapturePerformanceSnapshot"));
      break;
    case OptionKind::DISABLE_ALL:
      *capabilities &= ~(CAPABILITY_ASYNC_SAMPLING | CAPABILITY_ALLOCATION | CAPABILITY_TRACING);
      disableNatives = true;
      exceptionsMode = 2;
      if (apply) {
        removeBuiltInProbes();
        ourStatus &= ~(STATUS_DEADLOCK_DETECTION | STATUS_EXCEPTION_TELEMETRY | STATUS_STACK_TELEMETRY);
      }
      break;
    case OptionKind::MONITORS:
      monitors = true;
      break;
    case OptionKind::SAMPLING:
      sampling = true;
      cpuSamplingMode = 0;
      break;
    case OptionKind::ASYNC_SAMPLING_CPU:
      sampling = true;
      cpuSamplingMode = 0x20000;
      break;
    case OptionKind::ASYNC_SAMPLING_PERIODIC:
      sampling = true;
      cpuSamplingMode = 0x40000;
      break;
    case OptionKind::DISABLE_ASYNC_SAMPLING:
      *capabilities &= ~CAPABILITY_ASYNC_SAMPLING;
      break;
    case OptionKind::ALLOC_EACH:
      if (!parseOptionInt(value, &number) || number < 0) return "'alloceach' value is invalid (must be a number >= 0)";
      allocEach = number;
      if (allocMode == 0) allocMode = 2;
      break;
    case OptionKind::ALLOC_SIZE_LIMIT:
      if (!parseOptionInt(value, &number) || number < 0) {
        return "'allocsizelimit' value is invalid (must be a number >= 0)";
      }
      allocSizeLimit = number;
      if (allocMode == 0) allocMode = 2;
      break;
    case OptionKind::PORT:
      if (!parsePortOrRange(value, &portFrom, &portTo)) return "'port' value is invalid";
      break;
    case OptionKind::LISTEN:
      listen = value;
      return checkListen(value);
    case OptionKind::SKIP_ADVANCED_PORT_CHECK:
      skipAdvancedPortCheck = true;
      break;
    case OptionKind::LOG_SETTING:
      // Read by initializeLogger before the log starts.
      break;
    case OptionKind::SNAPSHOT_NAME_FORMAT:
      if (value.length != 0) snapshotNameFormat = value;
      break;
    case OptionKind::DEBUG:
      debugOptions.push(value);
      if (isBareItem(value, "all")) debugAll = true;
      break;
    case OptionKind::INTERNAL:
      internalOptions.push(item);
      break;
    case OptionKind::WITH_DEBUGGER:
      withDebugger = true;
      break;
    case OptionKind::NO_DELAY:
      delay = -1;
      break;
    case OptionKind::DELAY:
      if (attachMode) {
        if (apply) Logger::message("warning: ignoring 'delay' in attach mode");
      } else {
        bool valid = parseOptionInt(value, &number);
        delay = number;
        if (!valid || number < 0) return "'delay' is invalid";
      }
      break;
    case OptionKind::TELEMETRY_LIMIT:
      if (!parseOptionInt(value, &number) || number < 1) {
        return "'telemetrylimit' value is invalid: number of hours should be >= 1";
      }
      telemetryLimit = capToInt(static_cast<long>(number) * 3600);
      telemetryLimitOption = 1;
      break;
    case OptionKind::TELEMETRY_POINT_LIMIT:
      if (!parseOptionInt(value, &number) || number < 1) {
        return "'telemetry_point_limit' value is invalid: number of points should be >= 1";
      }
      telemetryLimit = number;
      telemetryLimitOption = 2;
      break;
    case OptionKind::ON_EXIT_MEMORY:
      onExitMemory = true;
      break;
    case OptionKind::ON_EXIT_SNAPSHOT:
      onExitSnapshot = true;
      break;
    case OptionKind::USED_MEM:
      if (!parseOptionInt(value, &number) || number < 50 || number > 90) {
        return "'usedmem' value is invalid: usage percent should be an integer in the range 50..90";
      }
      optionTriggers.append(heapUsageTrigger(number, "CaptureMemorySnapshot"));
      break;
    case OptionKind::USED_MEM_HPROF:
      if (!parseOptionInt(value, &number) || number < 50 || number > 90) {
        return "'usedmemhprof' value is invalid: usage percent should be an integer in the range 50..90";
      }
      optionTriggers.append(heapUsageTrigger(number, "CaptureHprofSnapshot"));
      break;
    case OptionKind::DIR:
      dir = value;
      break;
    case OptionKind::TMP_DIR:
      tmpDir = value;
      break;
    case OptionKind::SAMPLING_SETTINGS_PATH:
      samplingSettingsPath = value;
      break;
    case OptionKind::TRACING_SETTINGS_PATH:
      tracingSettingsPath = value;
      break;
    case OptionKind::TRIGGERS:
      triggersPath = value;
      break;
    case OptionKind::PROFILER_DIR:
      profilerDir = value;
      break;
    case OptionKind::IDE_PORT:
      idePort = parseOptionInt(value, &number) ? number : 0;
      break;
    case OptionKind::TELEMETRY_PERIOD: {
      bool valid = parseOptionInt(value, &number);
      telemetryPeriodMs = number;
      if (!valid || number < 0) return "telemetry period is invalid";
      break;
    }
  }
  return XStringImpl<char>();
}

XStringImpl<char> Options::checkFinal(long* capabilities, bool apply) {
  if (tracing && sampling) return "'tracing' cannot be used in combination with 'sampling'";
  if (tracing && callCounting) return "'tracing' cannot be used in combination with 'call_counting'";
  if (!tracing && sampling && callCounting) return "'sampling' cannot be used in combination with 'call_counting'";
  if (allocMode != 0 && (*capabilities & (CAPABILITY_ALLOCATION | CAPABILITY_HEAP_SAMPLING)) == 0) {
    return "'alloc*' options cannot be used in combination with 'disablealloc' or 'disableall'";
  }
  // Heap sampling takes the place of allocation instrumentation, except for
  // exact recording from an attach: the JVM drew each live thread's first
  // sampling point when it made the thread, so until a thread reaches it
  // the instrumented sites record for it.
  bool sitesUntilSampled = allocMode == 2 && (*capabilities & CAPABILITY_ATTACH_MODE) != 0 &&
                           getInternalInt("_heap_sampling_interval", 0) == 0;
  if ((*capabilities & CAPABILITY_HEAP_SAMPLING) != 0 && !sitesUntilSampled) {
    *capabilities &= ~CAPABILITY_ALLOCATION;
  }
  if ((*capabilities & CAPABILITY_TRACING) == 0) {
    if (tracing) return "'tracing' cannot be used in combination with 'disabletracing' or 'disableall'";
    if (callCounting) return "'call_counting' cannot be used in combination with 'disabletracing' or 'disableall'";
  }
  if ((*capabilities & CAPABILITY_ASYNC_SAMPLING) == 0 && (cpuSamplingMode & (0x20000 | 0x40000)) != 0) {
    if (apply && ourIsIbm) return "'async_sampling_cpu' cannot be used: asynchronous sampling is not available on IBM Java";
    return "'async_sampling_cpu' cannot be used in combination with 'disable_async_sampling' or 'disableall'";
  }
  // From here on the limit counts telemetry points, not seconds.
  if (telemetryPeriodMs > 0) telemetryLimit = capToInt(static_cast<long>(telemetryLimit) * 1000 / telemetryPeriodMs);
  if (telemetryLimit > MAX_TELEMETRY_POINTS) {
    long period = telemetryPeriodMs;
    if (telemetryLimitOption == 1) {
      long hours = period > 0 ? MAX_TELEMETRY_POINTS * period / 3600000 : MAX_TELEMETRY_POINTS / 3600;
      XStringImpl<char> text("'telemetrylimit' value is invalid: number of hours should be <= ");
      text.appendLong(hours);
      return text;
    }
    if (telemetryLimitOption == 2) {
      long points = period > 0 ? MAX_TELEMETRY_POINTS * period / 1000 : MAX_TELEMETRY_POINTS;
      XStringImpl<char> text("'telemetry_point_limit' value is invalid: number of points should be <= ");
      text.appendLong(points);
      return text;
    }
    // The default hour at a very short period: kept to what fits.
    telemetryLimit = MAX_TELEMETRY_POINTS;
  }
  return XStringImpl<char>();
}
