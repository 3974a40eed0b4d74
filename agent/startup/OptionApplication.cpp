// Applying the option line at agent start, the log settings read from it
// before the log opens, and the queries of the options; see Options.h.
#include <cstdio>

#include "foundation/Logger.h"
#include "foundation/OsSpecific.h"
#include "startup/AgentFlags.h"
#include "startup/Options.h"

namespace {

const char* const PRODUCT_VERSION = "2019.8";

const char* const DEFAULT_PLACEHOLDER = "{default}";
const int DEFAULT_PLACEHOLDER_LENGTH = 9;

// Below this a united log would be restarted after every few lines.
const int MINIMUM_LOG_FILE_SIZE_LIMIT = 10240;

bool isExactly(const XStringImpl<char>& text, const char* expected) {
  return text.length == static_cast<long>(std::strlen(expected)) && text == expected;
}

XStringImpl<char> replaceDefaultPlaceholder(const XStringImpl<char>& value, const XStringImpl<char>& defaultName) {
  if (value.indexOf(DEFAULT_PLACEHOLDER) < 0) return value;
  XStringImpl<char> result;
  for (int i = 0; i < value.length;) {
    if (i + DEFAULT_PLACEHOLDER_LENGTH <= value.length &&
        std::memcmp(value.text + i, DEFAULT_PLACEHOLDER, DEFAULT_PLACEHOLDER_LENGTH) == 0) {
      result.append(defaultName);
      i += DEFAULT_PLACEHOLDER_LENGTH;
    } else {
      result.appendChar(value.text[i]);
      i++;
    }
  }
  return result;
}

// The value of the first internal item that begins with name + "=", not
// decoded; false when there is none.
bool findInternalValue(const XVectorSafe<XStringImpl<char> >& items, const char* name, XStringImpl<char>* rest) {
  XStringImpl<char> key(name);
  key.appendChar('=');
  for (int i = 0; i < items.length; i++) {
    if (items[i].startsWith(key.text)) {
      *rest = items[i].substring(key.length, items[i].length);
      return true;
    }
  }
  return false;
}

}  // namespace

const char* const ourStartupOptionsDocumentation = "README.md that comes with KPXAgent, section \"Options\"";

XStringImpl<char> substituteEnvironmentVars(const XStringImpl<char>& text) {
  XStringImpl<char> result;
  int start = 0;
  while (start < text.length) {
    int open = -1;
    for (int i = start; i < text.length; i++) {
      if (text.text[i] == '{') {
        open = i;
        break;
      }
    }
    int close = -1;
    for (int i = open + 1; open >= 0 && i < text.length; i++) {
      if (text.text[i] == '}') {
        close = i;
        break;
      }
    }
    if (close < 0) {
      result.append(text.substring(start, text.length));
      break;
    }
    result.append(text.substring(start, open));
    result.append(x_getenv(text.substring(open + 1, close)));
    start = close + 1;
  }
  return result;
}

void Options::initializeLogger(const XStringImpl<char>& line) {
  XVectorSafe<XStringImpl<char> > items;
  line.split(",", items);
  for (int i = 0; i < items.length; i++) {
    const XStringImpl<char>& item = items[i];
    XStringImpl<char> value;
    if (matchOptionKey(item, "logdir=", &value)) {
      Logger::ourCustomLogDirectory = value;
    } else if (matchOptionKey(item, "sessionname=", &value)) {
      XStringImpl<char> name = substituteEnvironmentVars(replaceDefaultPlaceholder(value, defaultSessionName));
      if (name.length != 0) sessionName = name;
    } else if (isExactly(item, "united_log")) {
      Logger::ourUnitedLog = true;
    } else if (isExactly(item, "log_sys_time")) {
      Logger::ourWithSystemTime = true;
    } else if (matchOptionKey(item, "log_file_size_limit=", &value)) {
      int limit = 0;
      if (parseOptionInt(value, &limit) && limit > MINIMUM_LOG_FILE_SIZE_LIMIT) Logger::ourLogFileSizeLimit = limit;
    } else if (isExactly(item, "quiet")) {
      Logger::ourQuiet = true;
    } else if (isExactly(item, "_exit_on_exception")) {
      Logger::ourShouldExitOnException = true;
    } else if (isExactly(item, "_ps")) {
      Logger::ourDebugPS = true;
    }
  }
  Logger::ourSessionNameFromOptions = sessionName;
  // The next message opens the log file under the final settings.
  Logger::ourLogFileCreated = false;
}

bool Options::applyOptions(const XStringImpl<char>& line) {
  bool help = false;
  XStringImpl<char> error = parseOptions(line, &ourCapabilities, &help, true);
  if (help) {
    printUsage();
    return false;
  }
  if (error.length == 0) return true;
  Logger::message(XStringImpl<char>("Cannot start: invalid option: ") + error, startupMessageStream());
  printUsage();
  return false;
}

void Options::printUsage() {
  XStringImpl<char> usage("Tessaro Java Profiler ");
  usage = usage + PRODUCT_VERSION + " JVMTI agent usage: -agentpath:<path to agent library>=[<option>, ...]\n" +
          "\nAvailable options are described here:\n" + ourStartupOptionsDocumentation;
  FILE* stream = startupMessageStream();
  // Whoever attached reads the log rather than the program's console.
  if (stream != stdout) Logger::message(usage);
  fprintf(stream, "\n%s\n", usage.text);
  fflush(stream);
}

void Options::resetLogSettings() {
  Logger::ourCustomLogDirectory = XStringImpl<char>();
  Logger::ourSessionNameFromOptions = XStringImpl<char>();
  Logger::ourUnitedLog = false;
  Logger::ourWithSystemTime = false;
  Logger::ourLogFileSizeLimit = Logger::DEFAULT_LOG_FILE_SIZE_LIMIT;
  Logger::ourQuiet = false;
  Logger::ourShouldExitOnException = false;
  Logger::ourDebugPS = false;
}

bool Options::isInternalOption(const char* name) const {
  XStringImpl<char> key(name);
  for (int i = 0; i < internalOptions.length; i++) {
    if (internalOptions[i].length == key.length && internalOptions[i] == key) return true;
  }
  return false;
}

XStringImpl<char> Options::getInternalOption(const char* name) const {
  XStringImpl<char> rest;
  if (!findInternalValue(internalOptions, name, &rest)) return XStringImpl<char>();
  return decodeOptionValue(rest);
}

int Options::getInternalInt(const char* name, int defaultValue) const {
  XStringImpl<char> rest;
  if (!findInternalValue(internalOptions, name, &rest)) return defaultValue;
  // Digits beyond 32 bits are as malformed as letters.
  int value = 0;
  return parseOptionInt(rest, &value) ? value : 0;
}

bool Options::isDebug(const char* category) const {
  XStringImpl<char> key(category);
  if (debugAll) return true;
  for (int i = 0; i < debugOptions.length; i++) {
    if (debugOptions[i].length == key.length && debugOptions[i] == key) return true;
  }
  return false;
}

bool Options::containsSubstring(const XStringImpl<char>& text) const {
  for (int i = 1; i < commandLineParameters.length; i++) {
    XStringImpl<char> lower = commandLineParameters[i];
    lower.toLowerCaseMe();
    if (lower.indexOf(text.text) >= 0) return true;
  }
  return false;
}

bool Options::containsVMArgument(const char* prefix) const {
  XStringImpl<char> key(prefix);
  for (int i = 1; i < commandLineParameters.length; i++) {
    if (commandLineParameters[i].startsWith(key.text)) return true;
  }
  return false;
}

XStringImpl<char> Options::getHeapDumpPath() const {
  const char* const key = "-XX:HeapDumpPath=";
  int keyLength = static_cast<int>(std::strlen(key));
  for (int i = 1; i < commandLineParameters.length; i++) {
    const XStringImpl<char>& element = commandLineParameters[i];
    if (element.startsWith(key)) return element.substring(keyLength, element.length);
  }
  return x_getcwd();
}

XStringImpl<char> Options::getAgentTempFilePath(const XStringImpl<char>& name) const {
  return getTempFilePath(tmpDir, name);
}
