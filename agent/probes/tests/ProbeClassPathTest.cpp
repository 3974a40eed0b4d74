// Probe classes by name from the probe class path: directories and
// archives, shadowing, nested classes only, unreadable files and entries,
// missing classes and classes that are no probes, and the natively
// implemented class-loading probe.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "ProbeTestSupport.h"
#include "db/DB.h"
#include "agent/foundation/tests/LogCapture.h"

using namespace kpxtest;

namespace {

class ClassPathTest : public ProbeRegistryTest {
 protected:
  void TearDown() override {
    std::error_code ignored;
    for (const std::string& directory : myDirectories) std::filesystem::remove_all(directory, ignored);
    ProbeRegistryTest::TearDown();
  }

  void setPath(const std::vector<std::string>& elements) {
    Probes::ourProbeClassPathElements.clear();
    for (const std::string& element : elements) Probes::ourProbeClassPathElements.push(xs(element));
  }

  std::string temp() {
    myDirectories.push_back(makeTempDirectory());
    return myDirectories.back();
  }

  struct Outcome {
    std::vector<std::string> errors;
    std::vector<std::string> descriptors;  // class names
    std::vector<std::string> patterns;     // class pattern of each descriptor's first pattern
    std::vector<std::string> scanned;
    std::string log;
  };

  Outcome load(const std::vector<std::string>& names, ProbeCreationResult* kept = nullptr) {
    XVectorSafe<XStringImpl<char> > list;
    for (const std::string& name : names) list.push(xs(name));
    ProbeCreationResult local;
    ProbeCreationResult* result = kept != nullptr ? kept : &local;
    Outcome outcome;
    outcome.log = loggedText([&] { Probes::createProbeDescriptors(&list, PROBE_STATUS_ADDED, result); });
    outcome.errors = strings(result->errors);
    for (int i = 0; i < result->descriptors.length; i++) {
      outcome.descriptors.push_back(str(result->descriptors[i]->className));
      outcome.patterns.push_back(str(result->descriptors[i]->classPatterns[0]));
    }
    outcome.scanned = strings(result->scannedClasses);
    return outcome;
  }

  std::vector<std::string> myDirectories;
};

TEST_F(ClassPathTest, DirectoryElementAndRegistration) {
  setPath({fixture("main")});
  ProbeCreationResult result;
  Outcome outcome = load({"p.A"}, &result);
  EXPECT_TRUE(outcome.errors.empty());
  EXPECT_EQ(outcome.descriptors, std::vector<std::string>{"p/A"});
  EXPECT_EQ(outcome.log, "");
  Probes::addProbes(&result);
  ASSERT_TRUE(result.isOK());
  EXPECT_EQ(loggedText([&] { result.logRegisteredProbeClasses(); }),
            "Successfully registered probes: 1\n  Registered: p.A\n");
  ASSERT_EQ(Probes::ourProbeDescriptors.length, 1);
}

TEST_F(ClassPathTest, EarlierElementsShadowLaterOnes) {
  setPath({fixture("main"), fixture("shadow.jar")});
  EXPECT_EQ(load({"p.A"}).patterns, std::vector<std::string>{"x.Y"});
  setPath({fixture("shadow.jar"), fixture("main")});
  Outcome fromJar = load({"p.A"});
  EXPECT_TRUE(fromJar.errors.empty());
  EXPECT_EQ(fromJar.patterns, std::vector<std::string>{"s.S"});
  EXPECT_EQ(fromJar.scanned, std::vector<std::string>{"p.A"});
}

TEST_F(ClassPathTest, NestedClassesAloneDoNotFindTheName) {
  setPath({fixture("inner_only.jar")});
  Outcome alone = load({"a.B"});
  EXPECT_EQ(alone.errors, std::vector<std::string>{"Error: probe class a.B: class not found"});
  EXPECT_EQ(alone.descriptors, std::vector<std::string>{"a/B$C"});
  // The inner class was parsed, and a.B is still looked for further on.
  setPath({fixture("inner_only.jar"), fixture("main")});
  Outcome later = load({"a.B"});
  EXPECT_TRUE(later.errors.empty());
  EXPECT_EQ(std::count(later.scanned.begin(), later.scanned.end(), "a.B"), 1);
  EXPECT_EQ(std::count(later.scanned.begin(), later.scanned.end(), "a.B$C"), 2);
}

TEST_F(ClassPathTest, MissingAndUnusableClasses) {
  setPath({});
  Outcome none = load({"p.A", "q.Missing"});
  EXPECT_EQ(none.errors, (std::vector<std::string>{"Error: probe class p.A: class not found",
                                                   "Error: probe class q.Missing: class not found"}));
  setPath({fixture("plain.jar"), fixture("main"), "/nonexistent/archive.jar"});
  EXPECT_EQ(load({"np.Plain"}).errors,
            std::vector<std::string>{"Error: no probes found in classes: np.Plain, np.Plain$Inner"});
  // A name with no class at all is the error; the other test does not run.
  // The line names the elements that could not be searched.
  EXPECT_EQ(load({"np.Plain", "q.Missing"}).errors,
            std::vector<std::string>{"Error: probe class q.Missing: class not found; probe class path element does "
                                     "not exist: /nonexistent/archive.jar"});
  std::string notAJar = fixture("main/p/A.class");
  setPath({notAJar, fixture("main")});
  EXPECT_EQ(load({"p.A", "q.Missing"}).errors,
            std::vector<std::string>{"Error: probe class q.Missing: class not found; probe class path element is "
                                     "neither a directory nor a JAR file: " + notAJar});
}

TEST_F(ClassPathTest, EachNameWithItsOwnResultKeepsItsOwnFaults) {
  setPath({fixture("plain.jar"), fixture("main")});
  XVectorSafe<XStringImpl<char> > names;
  for (const char* name : {"q.Missing", "p.A", "com.tessaro.probes.builtin.Servlets", "np.Plain"}) names.push(xs(name));
  ProbeCreationResult missing, found, builtIn, plain;
  XVector<ProbeCreationResult*, 10> results;
  for (ProbeCreationResult* result : {&missing, &found, &builtIn, &plain}) results.push(result);
  XVectorSafe<XStringImpl<char> > absent;
  Probes::createProbeDescriptorsEach(&names, PROBE_STATUS_APPLIED, &results, &absent);
  EXPECT_EQ(strings(missing.errors), std::vector<std::string>{"Error: probe class q.Missing: class not found"});
  EXPECT_TRUE(found.isOK());
  ASSERT_EQ(found.descriptors.length, 1);
  EXPECT_EQ(str(found.descriptors[0]->className), "p/A");
  // A built-in probe found nowhere is no fault of the start.
  EXPECT_TRUE(builtIn.isOK());
  EXPECT_EQ(strings(absent), std::vector<std::string>{"com.tessaro.probes.builtin.Servlets"});
  // Tested although another name failed: it has a result of its own.
  EXPECT_EQ(strings(plain.errors),
            std::vector<std::string>{"Error: no probes found in classes: np.Plain, np.Plain$Inner"});
  // Without the list, a built-in probe found nowhere is an error like any other.
  EXPECT_EQ(load({"com.tessaro.probes.builtin.Servlets"}).errors,
            std::vector<std::string>{"Error: probe class com.tessaro.probes.builtin.Servlets: class not found"});
}

TEST_F(ClassPathTest, NoProbesFoundListsNothingWhenNothingMatches) {
  setPath({fixture("main")});
  ProbeCreationResult result;
  Outcome outcome = load({"np.Plain$Inner"}, &result);
  EXPECT_EQ(outcome.errors, std::vector<std::string>{"Error: no probes found in classes: np.Plain$Inner"});
}

TEST_F(ClassPathTest, UnreadableFileStillEndsTheSearchForItsName) {
  std::string directory = temp();
  std::filesystem::create_directories(directory + "/p/A$Broken.class");  // opens, but cannot be read
  std::filesystem::copy_file(fixture("main/p/A.class"), directory + "/p/A.class");
  setPath({directory, fixture("shadow.jar")});
  Outcome outcome = load({"p.A"});
  EXPECT_EQ(outcome.errors, std::vector<std::string>{"Error: failed to read " + directory + "/p/A$Broken.class"});
  // Read from the directory only, never from shadow.jar.
  EXPECT_EQ(outcome.scanned, std::vector<std::string>{"p.A"});
}

// A copy of shadow.jar whose central directory claims a longer p/A.class.
std::string truncatedEntryJar(const std::string& directory) {
  std::ifstream in(fixture("shadow.jar"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t central = bytes.find(std::string("PK\x01\x02", 4));
  while (central != std::string::npos && bytes.compare(central + 46, 9, "p/A.class") != 0) {
    central = bytes.find(std::string("PK\x01\x02", 4), central + 4);
  }
  EXPECT_NE(central, std::string::npos);
  // Uncompressed size at offset 24 of the entry, little-endian.
  uint32_t size = static_cast<uint8_t>(bytes[central + 24]) | static_cast<uint8_t>(bytes[central + 25]) << 8 |
                  static_cast<uint8_t>(bytes[central + 26]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(bytes[central + 27])) << 24;
  size += 100;
  for (int i = 0; i < 4; i++) bytes[central + 24 + i] = static_cast<char>(size >> (8 * i));
  std::string path = directory + "/truncated.jar";
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST_F(ClassPathTest, ShortArchiveEntry) {
  std::string jar = truncatedEntryJar(temp());
  setPath({jar, fixture("main")});
  Outcome outcome = load({"p.A"});
  EXPECT_EQ(outcome.errors, std::vector<std::string>{"Error: unzip failed: p/A.class in " + jar});
  EXPECT_TRUE(outcome.descriptors.empty());
}

// Bytes that are no class end the whole request with a failure; the
// descriptors made before it stay with the result, which deletes them.
TEST_F(ClassPathTest, MalformedClassEndsTheRequestAndRegistersNothing) {
  for (const std::string& element : {fixture("malformed.jar"), fixture("malformed_root")}) {
    setPath({fixture("main"), element});
    XVectorSafe<XStringImpl<char> > names;
    names.push("p.A");
    names.push("bad.Bad");
    {
      ProbeCreationResult result;
      std::string report =
          failureReport([&] { Probes::createProbeDescriptors(&names, PROBE_STATUS_ADDED, &result); });
      EXPECT_NE(report.find("op=xvector::[] 2 2"), std::string::npos) << element << "\n" << report;
      EXPECT_EQ(result.descriptors.length, 1) << element;
    }
    EXPECT_EQ(Probes::ourProbeDescriptors.length, 0) << element;
    EXPECT_EQ(Probes::findOrCreateTopProbe("p.A")->descriptors.length, 0) << element;
  }
}

TEST_F(ClassPathTest, ClassLoadingProbeIsHandedToTheNativeProbe) {
  DB::createAndInitializeDB(3600);
  setPath({});
  Outcome outcome = load({"com.tessaro.probes.builtin.ClassLoading"});
  EXPECT_TRUE(outcome.errors.empty());
  EXPECT_TRUE(outcome.descriptors.empty());
  EXPECT_TRUE(outcome.scanned.empty());
  int table = ClassLoadingProbe::ourTableIndex;
  EXPECT_GE(table, 32);
  ASSERT_NE(ClassLoadingProbe::ourTopProbe, nullptr);
  EXPECT_EQ(str(ClassLoadingProbe::ourTopProbe->name), "com.tessaro.probes.builtin.ClassLoading");
  // A second registration makes no second table.
  setPath({fixture("main")});
  Outcome mixed = load({"com.tessaro.probes.builtin.ClassLoading", "p.A"});
  EXPECT_TRUE(mixed.errors.empty());
  EXPECT_EQ(mixed.descriptors, std::vector<std::string>{"p/A"});
  EXPECT_EQ(ClassLoadingProbe::ourTableIndex, table);
  EXPECT_EQ(ClassLoadingProbe::ourTopProbe->eventTableIndexes.length, 1);
  destroyTestDatabase();
}

TEST_F(ClassPathTest, MissingNestedClassesAreWarned) {
  // Only a.B$C is in the archive; main has a.B, which declares it.
  std::string directory = temp();
  std::filesystem::create_directories(directory + "/a");
  std::filesystem::copy_file(fixture("main/a/B.class"), directory + "/a/B.class");
  setPath({directory});
  Outcome outcome = load({"a.B"});
  EXPECT_EQ(outcome.log, "warning: missing inner class: a.B$C\n");
  EXPECT_EQ(outcome.errors, std::vector<std::string>{"Error: no probes found in classes: a.B"});
}

}  // namespace
