// The probe registry: which classes a class pattern may instrument, the
// ignored prefixes and method filter from their settings files,
// registration with duplicates, removal, and changes racing class-load
// hooks that read the registry under the global lock.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ProbeTestSupport.h"
#include "foundation/LockHolder.h"
#include "startup/ClassNameFilter.h"
#include "startup/Options.h"

using namespace kpxtest;

namespace {

void writeSettings(const std::string& name, const std::string& text) {
  std::ofstream(settingsDirectory() + "/" + name, std::ios::binary) << text;
}

void removeSettings() {
  for (const char* name : {"probe_ignored_prefixes.txt", "bci_filter.txt"}) {
    std::filesystem::remove(settingsDirectory() + "/" + name);
  }
}

class RegistryTest : public ProbeRegistryTest {
 protected:
  void SetUp() override {
    ProbeRegistryTest::SetUp();
    removeSettings();
  }
  void TearDown() override {
    removeSettings();
    ProbeRegistryTest::TearDown();
  }

  // A registered descriptor with the given status.
  static ProbeDescriptor* registerProbe(const char* className, PROBE_STATUS status) {
    XStringImpl<char> none;
    ProbeCreationResult result;
    ProbeDescriptor* descriptor = new ProbeDescriptor(className, none, none, none, nullptr, nullptr, nullptr, false,
                                                      false, false, none, none, nullptr,
                                                      Probes::findOrCreateTopProbe(className), false);
    descriptor->status = status;
    result.descriptors.push(descriptor);
    Probes::addProbes(&result);
    EXPECT_TRUE(result.isOK());
    return descriptor;
  }
};

TEST_F(RegistryTest, ApplicabilityWithTheBuiltInPrefixes) {
  Probes::readIgnoredPrefixesAndBCIFilter();
  registerProbe("org/example/MyProbe", PROBE_STATUS_APPLIED);
  struct Case {
    const char* name;
    const char* pattern;
    bool applicable;
  };
  const Case cases[] = {
      {"java.lang.Thread", "java.lang.Thread", true},
      {"java.lang.Thread", "java.lang.Thr*", true},
      {"java.lang.Thread", "*", false},
      {"java.lang.Thread", "java.*", false},
      {"java.lang.Thread", "java.lang.Threads", false},
      {"java.lang.Thread", "java.lang.thread", false},
      {"com.ibm.db2.jcc.Driver", "*", true},
      {"com.ibm.other.Driver", "*", false},
      {"com.ibm.other.Driver", "com.ibm.*", true},
      {"java.util.ResourceBundleX", "java.util.*", false},
      {"java.util.ResourceBundleX", "java.util.ResourceBundle*", true},
      {"java.security.AccessControllerX", "java.*", false},
      {"com.acme.Main$$Lambda$14/0x1234", "*", false},
      {"com.acme.Main$$Lambda$14/0x1234", "com.acme.Main$$Lambda$14/0x1234", false},
      {"com.acme.Main$$Lambda", "*", true},
      {"org.example.MyProbe", "*", false},
      {"org.example.MyProbe", "org.example.*", false},
      {"org.example.MyProbe", "org.example.MyProbe", true},
      {"org.example.MyProbe", "org/example/MyProbe*", false},  // the wildcard match fails
      {"org.example.MyProbeX", "org.example.*", true},
      {"com.acme.Service", "com.acme.*", true},
      {"com.acme.Service", "*Service", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Probes::isProbeApplicable(c.name, c.pattern), c.applicable) << c.name << " / " << c.pattern;
  }
}

// The lambda option is read once per process: the case runs in a child.
TEST_F(RegistryTest, LambdaClassesWithTheOptionSet) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ourOptions.internalOptions.push("_no_FIX_20151029_1");
        bool applicable = Probes::isProbeApplicable("com.acme.Main$$Lambda$14/0x1234", "*");
        ourOptions.internalOptions.clear();
        bool stillApplicable = Probes::isProbeApplicable("com.acme.Main$$Lambda$14/0x1234", "*");
        removeTestDirectories();
        exit(applicable && stillApplicable ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(RegistryTest, BuiltInPrefixList) {
  Probes::readIgnoredPrefixesAndBCIFilter();
  EXPECT_EQ(strings(Probes::ourIncludedPrefixes), std::vector<std::string>{"com.ibm.db2."});
  std::vector<std::string> ignored = strings(Probes::ourIgnoredPrefixes);
  ASSERT_EQ(ignored.size(), 20u);
  EXPECT_EQ(ignored.front(), "java.security.AccessController");
  EXPECT_EQ(ignored[11], "com.ibm.");
  EXPECT_EQ(ignored[12], "com.tessaro.Constants");
  EXPECT_EQ(ignored.back(), "org.netbeans.TopSecurityManager");
  ASSERT_NE(Probes::ourBCIFilter, nullptr);
  EXPECT_EQ(str(Probes::ourBCIFilter->text), "");
}

TEST_F(RegistryTest, SettingsFilesReplaceTheDefaults) {
  writeSettings("probe_ignored_prefixes.txt", "# mine\n+\n  a.b.  \n\n+c.d.\n");
  writeSettings("bci_filter.txt", "x.Y:foo()\n+x.Y:bar()");
  std::string log = loggedText([] { Probes::readIgnoredPrefixesAndBCIFilter(); });
  EXPECT_EQ(strings(Probes::ourIgnoredPrefixes), std::vector<std::string>{"a.b."});
  EXPECT_EQ(strings(Probes::ourIncludedPrefixes), std::vector<std::string>{"c.d."});
  EXPECT_EQ(log, "bci_filter.txt specified:\nx.Y:foo()\n+x.Y:bar()\n\n");
  EXPECT_EQ(str(Probes::ourBCIFilter->text), "x.Y:foo()\n+x.Y:bar()");
  EXPECT_TRUE(Probes::isProbeApplicable("java.lang.Thread", "*"));
  EXPECT_FALSE(Probes::isProbeApplicable("a.b.C", "*"));
}

TEST_F(RegistryTest, LoneIncludeMarkerIncludesNothing) {
  writeSettings("probe_ignored_prefixes.txt", "+\na.b.\n");
  Probes::readIgnoredPrefixesAndBCIFilter();
  EXPECT_EQ(strings(Probes::ourIgnoredPrefixes), std::vector<std::string>{"a.b."});
  EXPECT_TRUE(strings(Probes::ourIncludedPrefixes).empty());
}

TEST_F(RegistryTest, DuplicateClassNamesAreRefusedAsAGroup) {
  registerProbe("a/B", PROBE_STATUS_APPLIED);
  XStringImpl<char> none;
  ProbeCreationResult result;
  for (const char* name : {"a/C", "a/B", "a/D", "a/D"}) {
    result.descriptors.push(new ProbeDescriptor(name, none, none, none, nullptr, nullptr, nullptr, false, false, false,
                                                none, none, nullptr, Probes::findOrCreateTopProbe(name), false));
  }
  Probes::addProbes(&result);
  // New descriptors are not compared with each other.
  EXPECT_EQ(strings(result.errors),
            std::vector<std::string>{"Error: probe class a/B: probe class with such name has already been registered"});
  ASSERT_EQ(Probes::ourProbeDescriptors.length, 1);
  ProbeCreationResult second;
  second.descriptors.push(new ProbeDescriptor("a/E", none, none, none, nullptr, nullptr, nullptr, false, false, false,
                                              none, none, nullptr, Probes::findOrCreateTopProbe("a/E"), false));
  Probes::addProbes(&second);
  Probes::addProbes(&second);  // a second call registers nothing twice
  EXPECT_TRUE(second.isOK());
  ASSERT_EQ(Probes::ourProbeDescriptors.length, 2);
  EXPECT_EQ(str(Probes::ourProbeDescriptors[1]->className), "a/E");
}

TEST_F(RegistryTest, RemovalByNameAndNestedNames) {
  ProbeDescriptor* applied = registerProbe("a/B", PROBE_STATUS_APPLIED);
  registerProbe("a/B$Inner", PROBE_STATUS_ADDED);
  ProbeDescriptor* other = registerProbe("a/BC", PROBE_STATUS_APPLIED);
  ProbeDescriptor* nested = registerProbe("a/B$Inner$X", PROBE_STATUS_APPLIED);
  XVectorSafe<XStringImpl<char> > removed;
  EXPECT_TRUE(Probes::removeProbes("a.B", &removed));
  EXPECT_EQ(strings(removed), (std::vector<std::string>{"a/B", "a/B$Inner", "a/B$Inner$X"}));
  ASSERT_EQ(Probes::ourProbeDescriptors.length, 3);
  EXPECT_EQ(Probes::ourProbeDescriptors[0], applied);
  EXPECT_EQ(Probes::ourProbeDescriptors[1], other);
  EXPECT_EQ(Probes::ourProbeDescriptors[2], nested);
  EXPECT_EQ(applied->status, PROBE_STATUS_REMOVED);
  EXPECT_EQ(nested->status, PROBE_STATUS_REMOVED);
  EXPECT_EQ(other->status, PROBE_STATUS_APPLIED);

  // Only descriptors at "added": deleted at once, and nothing to retransform.
  registerProbe("q/Fresh", PROBE_STATUS_ADDED);
  removed.clear();
  EXPECT_FALSE(Probes::removeProbes("q/Fresh", &removed));
  EXPECT_EQ(strings(removed), std::vector<std::string>{"q/Fresh"});
  EXPECT_EQ(Probes::ourProbeDescriptors.length, 3);
  EXPECT_EQ(Probes::findOrCreateTopProbe("q.Fresh")->descriptors.length, 0);
  removed.clear();
  EXPECT_FALSE(Probes::removeProbes("zz", &removed));
  EXPECT_TRUE(strings(removed).empty());
}

// Natives register and remove probes on one thread while class-load hooks
// read the registry under the global lock on another.
TEST_F(RegistryTest, ChangesRaceLoadHooksUnderTheGlobalLock) {
  Probes::readIgnoredPrefixesAndBCIFilter();
  auto valid = mainClass("cases/Cases$Full");
  auto nested = mainClass("cases/Cases$EnterOnly");
  std::atomic<bool> done(false);
  std::atomic<long> checks(0);
  std::thread hook([&] {
    XStringImpl<char> names[] = {"java.io.File", "cases.Cases$Full", "x.Y", "com.acme.Service"};
    while (!done.load()) {
      std::this_thread::yield();
      LockHolder lock(&ourLock, "ProbeRegistryTest:1");
      for (int d = 0; d < Probes::ourProbeDescriptors.length; d++) {
        ProbeDescriptor* descriptor = Probes::ourProbeDescriptors[d];
        for (int p = 0; p < descriptor->classPatterns.length; p++) {
          for (const XStringImpl<char>& name : names) {
            Probes::isProbeApplicable(name, descriptor->classPatterns[p]);
            checks++;
          }
        }
        (void)descriptor->topProbe->activityMode;
      }
    }
  });
  for (int round = 0; round < 300; round++) {
    ProbeCreationResult result;
    Probes::createProbeDescriptor(valid.get(), PROBE_STATUS_ADDED, &result, nullptr);
    Probes::createProbeDescriptor(nested.get(), PROBE_STATUS_ADDED, &result, nullptr);
    Probes::addProbes(&result);
    ASSERT_TRUE(result.isOK()) << str(result.getAllErrors());
    XVectorSafe<XStringImpl<char> > removed;
    Probes::removeProbes("cases.Cases$Full", &removed);
    Probes::removeProbes("cases/Cases$EnterOnly", &removed);
    ASSERT_EQ(removed.length, 2);
  }
  done = true;
  hook.join();
  EXPECT_EQ(Probes::ourProbeDescriptors.length, 0);
  EXPECT_EQ(Probes::ourTopProbes.length, 1);
}

}  // namespace
