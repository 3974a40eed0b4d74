// Shared by the probe tests: texts as std::string, the compiled probe test
// classes, and a fixture that gives every test an empty registry (the
// registry and the top-probe records are process-wide).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "probes/ClassLoadingProbe.h"
#include "probes/Probes.h"

namespace kpxtest {

inline std::string str(const XStringImpl<char>& text) { return std::string(text.text, text.length); }

inline XStringImpl<char> xs(const std::string& text) {
  return XStringImpl<char>(text.data(), static_cast<int>(text.size()));
}

inline std::vector<std::string> strings(const XVectorSafe<XStringImpl<char> >& list) {
  std::vector<std::string> result;
  for (int i = 0; i < list.length; i++) result.push_back(str(list[i]));
  return result;
}

// A path under the build's probe fixtures ("main/p/A.class", "shadow.jar").
std::string fixture(const std::string& relative);
std::unique_ptr<XVector<unsigned char, 10> > readBytes(const std::string& path);
// The bytes of a class compiled from tests/java/main, by internal name.
std::unique_ptr<XVector<unsigned char, 10> > mainClass(const std::string& internalName);
// The settings directory the tests' TESSARO_HOME points to ("<home>/.kpx").
const std::string& settingsDirectory();
// Removes the private home and log directories: for children of death
// tests, which end by exit() and run no test-environment tear-down.
void removeTestDirectories();
// A fresh empty directory for one test.
std::string makeTempDirectory();

// What the agent log gained while `action` ran, without the line prefixes
// ("19.8-126 <uptime>: "): each entry's text followed by "\n".
std::string loggedText(const std::function<void()>& action);

// Empties the registry, the top-probe records and the agent status word
// before and after each test.
// Frees the database of DB::createAndInitializeDB and forgets what it
// published, so that the next test can make a new one.
void destroyTestDatabase();

class ProbeRegistryTest : public testing::Test {
 protected:
  void SetUp() override { resetProbes(); }
  void TearDown() override { resetProbes(); }

 public:
  static void resetProbes();
};

}  // namespace kpxtest
