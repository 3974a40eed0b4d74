// Probe test support; see ProbeTestSupport.h.
#include "ProbeTestSupport.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "agent/foundation/tests/LogCapture.h"
#include "cpu/ThreadInfo.h"
#include "db/DB.h"
#include "db/EventTable.h"
#include "db/StringPool.h"
#include "db/XMethod.h"

#include "startup/AgentFlags.h"
#include "startup/ClassNameFilter.h"

namespace kpxtest {
namespace {

std::string ourHome;

// The settings files are read from $TESSARO_HOME/.kpx: a private home keeps
// the user's own files out of the tests.
class HomeEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/kpxprobehomeXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    ourHome = pattern;
    std::filesystem::create_directories(ourHome + "/.kpx");
    setenv("TESSARO_HOME", ourHome.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(ourHome, ignored);
  }
};

[[maybe_unused]] testing::Environment* const ourEnvironment = testing::AddGlobalTestEnvironment(new HomeEnvironment);

}  // namespace

std::string fixture(const std::string& relative) { return std::string(KPX_PROBE_FIXTURES) + "/" + relative; }

std::unique_ptr<XVector<unsigned char, 10> > readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::vector<char> content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto bytes = std::make_unique<XVector<unsigned char, 10> >();
  for (char c : content) bytes->push(static_cast<unsigned char>(c));
  return bytes;
}

std::unique_ptr<XVector<unsigned char, 10> > mainClass(const std::string& internalName) {
  return readBytes(fixture("main/" + internalName + ".class"));
}

const std::string& settingsDirectory() {
  static const std::string directory = ourHome + "/.kpx";
  return directory;
}

void removeTestDirectories() {
  std::error_code ignored;
  std::filesystem::remove_all(ourHome, ignored);
  std::filesystem::remove_all(logDirectory(), ignored);
}

std::string makeTempDirectory() {
  char pattern[] = "/tmp/kpxprobetestXXXXXX";
  EXPECT_NE(mkdtemp(pattern), nullptr);
  return pattern;
}

std::string loggedText(const std::function<void()>& action) {
  std::string raw = logAppendedBy(action);
  static const std::regex prefix("^[0-9]+\\.[0-9]+-[0-9]+ [0-9]+\\.[0-9]{3}: ", std::regex::multiline);
  return std::regex_replace(raw, prefix, "");
}

void destroyTestDatabase() {
  delete ourOldestFinishedThreads;
  delete ourVMStartThread;
  delete ourUnknownAllocatorThread;
  delete ourThreadUnknown;
  delete ourDB;
  ourDB = nullptr;
  ourMethodTable = nullptr;
  ourFrameTable = nullptr;
  ownLineNumberMethod = 0;
  StringPool::reset();
  XMethod::reset();
  ThreadInfo::reset();
  EventMap::reset();
}

void ProbeRegistryTest::resetProbes() {
  while (Probes::ourProbeDescriptors.length > 0) delete Probes::ourProbeDescriptors.pop();
  for (int i = 0; i < Probes::ourTopProbes.length; i++) delete Probes::ourTopProbes.items[i];
  Probes::ourTopProbes.clear();
  Probes::ourNewestTopProbe = nullptr;
  Probes::ourProbeClassPathElements.clear();
  Probes::ourProbeClassPathHomes.clear();
  Probes::ourIgnoredPrefixes.clear();
  Probes::ourIncludedPrefixes.clear();
  delete Probes::ourBCIFilter;
  Probes::ourBCIFilter = nullptr;
  ClassLoadingProbe::ourTableIndex = -1;
  ClassLoadingProbe::ourTopProbe = nullptr;
  ourProbe2ActivityMode.probeNames.clear();
  ourProbe2ActivityMode.probeModes.clear();
  ourStatus = INITIAL_STATUS;
}

}  // namespace kpxtest
