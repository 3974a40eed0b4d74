// Shared by the option tests: texts as std::string, options made from a
// known command line, and a fixture that puts the agent-wide words, the JVM
// flags and the probe list back as a fresh library would have them.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "startup/AgentFlags.h"
#include "startup/Options.h"
#include "startup/ProbeActivity.h"

namespace kpxtest {

inline std::string str(const XStringImpl<char>& text) { return std::string(text.text, text.length); }

inline std::vector<std::string> strings(const XVectorSafe<XStringImpl<char> >& list) {
  std::vector<std::string> result;
  for (int i = 0; i < list.length; i++) result.push_back(str(list[i]));
  return result;
}

inline XStringImpl<char> xs(const std::string& text) {
  return XStringImpl<char>(text.data(), static_cast<int>(text.size()));
}

inline std::unique_ptr<Options> optionsFor(std::initializer_list<const char*> commandLine) {
  XVectorSafe<XStringImpl<char> > arguments;
  for (const char* argument : commandLine) arguments.push(argument);
  return std::make_unique<Options>(arguments);
}

inline std::unique_ptr<Options> plainOptions() { return optionsFor({"java", "Main"}); }

// The probe list as "name:mode" texts, the built-in package shortened to ".".
inline std::vector<std::string> probeList() {
  std::vector<std::string> result;
  const std::string package = "com.tessaro.probes.builtin";
  for (int i = 0; i < ourProbe2ActivityMode.probeNames.length; i++) {
    std::string name = str(ourProbe2ActivityMode.probeNames[i]);
    if (name.compare(0, package.size() + 1, package + ".") == 0) name = name.substr(package.size());
    result.push_back(name + ":" + std::to_string(static_cast<int>(ourProbe2ActivityMode.probeModes[i])));
  }
  return result;
}

class AgentGlobalsTest : public testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }

  static void reset() {
    ourCapabilities = INITIAL_CAPABILITIES;
    ourStatus = INITIAL_STATUS;
    ourIsIbm = false;
    ourIsOpenJ9 = false;
    ourProbe2ActivityMode.probeNames.clear();
    ourProbe2ActivityMode.probeModes.clear();
  }
};

}  // namespace kpxtest
