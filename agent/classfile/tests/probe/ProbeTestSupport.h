// Test support for the probe instrumentation: probe descriptors built by
// hand, class files read from the javac fixtures, instrumented and written,
// and Java runs under -Xverify:all.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "probes/CallbackParameter.h"
#include "probes/ProbeDescriptor.h"
#include "probes/TopProbe.h"

class ClassFile;

namespace kpxtest {

CallbackParameter param(CallbackParameterKind kind, const std::string& type, int index = -1, bool out = false);

// What a probe class would parse into; lists are used only where the
// callback's descriptor is set.
struct ProbeSpec {
  std::string className;
  std::string onEnter;
  std::string onReturn;
  std::string onException;
  std::vector<CallbackParameter> enterParameters;
  std::vector<CallbackParameter> returnParameters;
  std::vector<CallbackParameter> exceptionParameters;
  bool onEnterResultUsed = false;
  bool methodTimeUsed = false;
  bool discard = false;
  bool hasOnExit = false;
  std::string callbackReturnType;
  std::string instanceOf;
  std::vector<std::string> callbackExceptions;
  // Method-name patterns, each including unless it starts with '-'.
  std::vector<std::string> methods = {"*"};
};

// A descriptor with its own top probe; both freed together.
struct Probe {
  std::unique_ptr<TopProbe> top;
  std::unique_ptr<ProbeDescriptor> descriptor;
};
Probe makeProbe(const ProbeSpec& spec);

std::vector<unsigned char> readFileBytes(const std::string& path);
void writeFileBytes(const std::string& path, const std::vector<unsigned char>& bytes);
// The compiled fixture class (internal name).
std::vector<unsigned char> fixtureClass(const std::string& internalName);

// Parses, applies the probe with all its patterns under ourLock, writes;
// *changed tells whether a method was rewritten.
std::vector<unsigned char> instrument(const std::vector<unsigned char>& bytes, const ProbeDescriptor* probe,
                                      bool* changed);
std::unique_ptr<ClassFile> parseClass(const std::vector<unsigned char>& bytes);
std::vector<unsigned char> writeClass(ClassFile& cls);

// Runs the JVM under -Xverify:all; stdout and stderr together.
std::string runJava(const std::string& classPath, const std::string& arguments, int* status);
// A fresh directory under the build tree for one test.
std::string freshDirectory(const std::string& name);

// Makes sure the database the registration writes to exists.
void ensureDatabase();

}  // namespace kpxtest
