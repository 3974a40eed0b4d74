// The build-monitor agent environment; see Stagemon.h.
#include "probes/Stagemon.h"

#include <cctype>
#include <mutex>

#include "foundation/Logger.h"
#include "foundation/OsSpecific.h"
#include "startup/Options.h"

XStringImpl<char> ourSgAgentDirs;
XStringImpl<char> Stagemon::ourJavaToolOptionsWithoutAgent;

namespace {

typedef XStringImpl<char> XS;

const char* const LIBRARY_SUFFIX = "/libstagemon.so";
const char* const AGENT_OPTION_STEM = "-agentlib:stagemon";

std::mutex ourInitMutex;
bool ourInitialized = false;

bool endsWith(const XS& text, const char* suffix) {
  XS tail(suffix);
  return text.length >= tail.length && text.substring(text.length - tail.length, text.length) == tail;
}

bool contains(const XS& text, const char* what) { return text.indexOf(what) >= 0; }

XS getSgAgentOption() { return XS("\"") + AGENT_OPTION_STEM + "=" + ourOptions.optionLine + "\""; }

void splitOptions(const XS& text, XVectorSafe<XS>* tokens) {
  XS token;
  char quote = 0;
  for (int i = 0; i < text.length; i++) {
    char c = text.text[i];
    if (quote == 0 && std::isspace(static_cast<unsigned char>(c))) {
      if (token.length > 0) tokens->push(token);
      token = XS();
      continue;
    }
    if (c == '\'' || c == '"') {
      if (quote == 0) {
        quote = c;
      } else if (quote == c) {
        quote = 0;
      }
    }
    token.appendChar(c);
  }
  if (token.length > 0) tokens->push(token);
}

void initialize() {
  ourSgAgentDirs = sgAgentLibraryDirs(getAgentLibraryPath());
  // A '"' in the option text would end the quoted option early in every
  // child's "JAVA_TOOL_OPTIONS".
  if (ourSgAgentDirs.length > 0 && contains(ourOptions.optionLine, "\"")) {
    Logger::message(XS("warning: getSgAgentOption: agent options contain a double quote: ") + ourOptions.optionLine);
    ourSgAgentDirs = XS();
  }
  if (ourSgAgentDirs.length == 0) {
    Logger::message(
        "warning: JAVA_TOOL_OPTIONS will not be set: agent directories were not specified and could not be obtained");
    return;
  }
  Stagemon::ourJavaToolOptionsWithoutAgent = removeSgAgentOptions(x_getenv("JAVA_TOOL_OPTIONS"));
  XS oldPath = x_getenv("LD_LIBRARY_PATH");
  Logger::message(XS("LD_LIBRARY_PATH") + " old value: " + oldPath);
  XS newPath = sgLibraryPathWithDirs(ourSgAgentDirs, oldPath);
  if (newPath.length > 0) x_setenv("LD_LIBRARY_PATH", newPath);
}

}  // namespace

XStringImpl<char> sgAgentLibraryDirs(const XStringImpl<char>& libraryPath) {
  if (libraryPath.length == 0) {
    Logger::message("warning: getSgAgentLibraryDirs: empty path returned from getAgentLibraryPath()");
    return XS();
  }
  if (!endsWith(libraryPath, LIBRARY_SUFFIX)) {
    Logger::message(XS("warning: getSgAgentLibraryDirs: unexpected file name: ") + libraryPath);
    return XS();
  }
  XS directory = libraryPath.substring(0, libraryPath.length - XS(LIBRARY_SUFFIX).length);
  XS base;
  if (endsWith(directory, "/32") || endsWith(directory, "/64")) {
    base = directory.substring(0, directory.length - 3);
  } else {
    Logger::message(XS("warning: getSgAgentLibraryDirs: directory name ends with neither 32 nor 64: ") +
                    libraryPath);
    return XS();
  }
  XS result = base + "/32:" + base + "/64";
  Logger::message(XS("getSgAgentLibraryDirs: result=") + result);
  return result;
}

XStringImpl<char> removeSgAgentOptions(const XStringImpl<char>& javaToolOptions) {
  XVectorSafe<XS> tokens;
  splitOptions(javaToolOptions, &tokens);
  XS kept;
  for (int i = 0; i < tokens.length; i++) {
    const XS& token = tokens.items[i];
    if (contains(token, "stagemon") && (contains(token, "-agentlib") || contains(token, "-agentpath"))) continue;
    if (kept.length > 0) kept.appendChar(' ');
    kept.append(token);
  }
  return kept;
}

XStringImpl<char> sgLibraryPathWithDirs(const XStringImpl<char>& dirs, const XStringImpl<char>& oldValue) {
  if (contains(oldValue, dirs.text)) return XS();
  // No empty entry: it would put the working directory on the path.
  if (oldValue.length == 0) return dirs;
  return dirs + ":" + oldValue;
}

void Stagemon::initializeEnvironmentVariables() {
  std::lock_guard<std::mutex> lock(ourInitMutex);
  if (ourInitialized) return;
  ourInitialized = true;
  initialize();
}

void Stagemon::setJavaToolOptionsWithAgent() {
  initializeEnvironmentVariables();
  if (ourSgAgentDirs.length == 0) return;
  x_setenv("JAVA_TOOL_OPTIONS", getSgAgentOption() + " " + ourJavaToolOptionsWithoutAgent);
}

void Stagemon::setJavaToolOptionsWithoutAgent() {
  initializeEnvironmentVariables();
  if (ourSgAgentDirs.length == 0) return;
  x_setenv("JAVA_TOOL_OPTIONS", ourJavaToolOptionsWithoutAgent);
}

void Stagemon::fillEnvironmentKeysAndValues(XVectorSafe<XStringImpl<char> >& keysAndValues) {
  initializeEnvironmentVariables();
  if (ourSgAgentDirs.length == 0) return;
  keysAndValues.push("LD_LIBRARY_PATH");
  keysAndValues.push(ourSgAgentDirs);
  keysAndValues.push("JAVA_TOOL_OPTIONS");
  keysAndValues.push(getSgAgentOption());
}
