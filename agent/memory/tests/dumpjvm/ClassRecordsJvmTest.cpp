// The class records of a memory snapshot against the JDK's own heap dump
// (jcmd GC.heap_dump) of the same program (ShardedStore: lambdas, streams,
// a pool of workers, an interface of its own and one plugin class defined
// by two loaders), under G1 with the JVM's class-data sharing archive
// mapped into the heap, under Parallel and under Serial: one record per
// class and loader, each class the JDK writes is there as often as the JDK
// has it, with the JDK's superclass. The JDK names java.lang.Object as the
// superclass of an interface, which has none: the program itself says
// which classes are interfaces. Array classes (PluginArrays: two plugin
// loaders each making arrays of their own class of one name) name the
// loader the JDK names for them.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "agent/memory/tests/HeapDumpReader.h"
#include "agent/memory/tests/HprofReader.h"
#include "agent/memory/tests/SnapshotReader.h"
#include "agent/startup/tests/jvm/JvmHarness.h"

namespace kpxtest {
namespace {

struct CollectorCase {
  const char* name;
  std::vector<std::string> jvmArguments;
  // On the JDK 25 beside the build's JDK.
  bool java25 = false;
};

void PrintTo(const CollectorCase& c, std::ostream* out) { *out << c.name; }

// A class as both dumps can name it: "name @ the class of its loader".
std::string key(const std::string& name, const std::string& loaderClass) {
  return name + " @ " + (loaderClass.empty() ? "<boot>" : loaderClass);
}

std::string loaderClass(const HeapDump& dump, int loader) {
  if (loader == 0) return "";
  const ObjectDump* object = dump.object(loader);
  return object == nullptr ? "<missing loader " + std::to_string(loader) + ">" : dump.className(object->classId);
}

class ClassRecords : public ::testing::TestWithParam<CollectorCase> {};

TEST_P(ClassRecords, AreOnePerLoadedClassWithTheJdksSuperclass) {
  const CollectorCase& c = GetParam();
  JvmRun run;
  if (c.java25) {
    run.java = java25();
    if (run.java.empty()) GTEST_SKIP() << javaMissingReason("class records on Java 25");
  }
  run.scratch = makeScratch();
  run.mainClass = "ShardedStore";
  run.jvmArguments = c.jvmArguments;
  std::string hprof = run.scratch + "/jdk.hprof";
  std::string snapshot = run.scratch + "/store.snp";
  std::string names = run.scratch + "/interfaces.txt";
  JvmProcess process(run);
  ASSERT_TRUE(process.waitForOutput("ready", 60));
  std::string jcmd;
  ASSERT_EQ(jdkHeapDump(process, hprof, &jcmd), 0) << jcmd;
  process.writeLine("snapshot " + snapshot);
  ASSERT_TRUE(process.waitForOutput("result: ", 60));

  HeapDump dump = HeapDump::read(SnapshotFile::read(snapshot));
  HprofFile jdk = HprofFile::read(hprof);

  // key -> the superclass names of its records (several loaders of one class).
  std::map<std::string, std::multiset<std::string> > ours;
  std::map<std::pair<std::string, int>, int> perLoader;
  for (const auto& [id, record] : dump.classes) {
    std::string name = dump.className(id);
    perLoader[{name, record.loader}]++;
    ours[key(name, loaderClass(dump, record.loader))].insert(dump.className(record.superclass));
  }
  std::map<std::string, std::multiset<std::string> > theirs;
  for (const auto& [id, record] : jdk.classes) {
    std::string loader = record.loader == 0 ? "" : jdk.classNameOf(record.loader);
    theirs[key(record.name, loader)].insert(record.superclass == 0 ? "" : jdk.classNameOf(record.superclass));
  }

  std::vector<std::string> twice;
  for (const auto& [nameAndLoader, count] : perLoader) {
    if (count > 1) twice.push_back(nameAndLoader.first + " x" + std::to_string(count));
  }
  EXPECT_TRUE(twice.empty()) << twice.size() << " classes written more than once by one loader, e.g. "
                             << twice.front();
  EXPECT_EQ(ours[key("LedgerPlugin", "ShardedStore$PluginLoader")].size(), 2u);

  std::vector<std::string> missing;
  std::vector<std::string> otherSuper;
  std::set<std::string> interfaces;
  for (const auto& [k, supers] : theirs) {
    auto found = ours.find(k);
    if (found == ours.end() || found->second.size() != supers.size()) {
      missing.push_back(k);
      continue;
    }
    if (found->second == supers) continue;
    if (supers == std::multiset<std::string>{"java.lang.Object"} && found->second == std::multiset<std::string>{""}) {
      interfaces.insert(k.substr(0, k.find(" @ ")));
    } else {
      otherSuper.push_back(k + ": " + *found->second.begin() + " instead of " + *supers.begin());
    }
  }
  EXPECT_TRUE(missing.empty()) << missing.size() << " classes of the JDK's dump missing or not as often, e.g. "
                               << missing.front();
  EXPECT_TRUE(otherSuper.empty()) << otherSuper.size() << " classes with another superclass, e.g. "
                                  << otherSuper.front();
  EXPECT_GT(interfaces.size(), 10u);
  EXPECT_EQ(interfaces.count("ShardedStore$Codec"), 1u);

  {
    std::ofstream list(names);
    for (const std::string& name : interfaces) list << name << "\n";
  }
  process.writeLine("interfaces " + names);
  process.waitForOutput("checked ", 60);
  process.writeLine("end");
  JvmResult result = process.finish();
  EXPECT_EQ(result.exitCode, 0) << result.err << result.log;
  EXPECT_EQ(result.out, "ready 6000 4 2\nresult: null\nchecked " + std::to_string(interfaces.size()) + "\n")
      << result.log;
  EXPECT_EQ(result.log.find("exception caught"), std::string::npos) << result.log;
  EXPECT_EQ(result.log.find("warning: unknown class tag"), std::string::npos) << result.log;
}

// A loader as both dumps can name it: the class of the loader, and for a
// plugin's loader the plugin classes it defines ("plugin.<name>.*" outside
// plugin.common, neither nested nor lambdas), which tell the two plugins'
// loaders apart.
using ClassList = std::vector<std::pair<std::string, uint64_t> >;  // (name, loader id)

std::map<uint64_t, std::string> loaderLabels(const ClassList& classes,
                                             const std::function<std::string(uint64_t)>& classOfObject) {
  std::map<uint64_t, std::set<std::string> > plugins;
  for (const auto& [name, loader] : classes) {
    if (name.rfind("plugin.", 0) == 0 && name.rfind("plugin.common.", 0) != 0 &&
        name.find_first_of("[$") == std::string::npos) {
      plugins[loader].insert(name);
    }
  }
  std::map<uint64_t, std::string> labels;
  for (const auto& [name, loader] : classes) {
    if (labels.count(loader) != 0) continue;
    std::string label = loader == 0 ? "<boot>" : classOfObject(loader);
    if (label.empty()) label = "<missing loader " + std::to_string(loader) + ">";
    for (const std::string& plugin : plugins[loader]) label += " of " + plugin;
    labels[loader] = label;
  }
  return labels;
}

// Array class name -> the labels of its records' loaders.
std::map<std::string, std::multiset<std::string> > arrayClassLoaders(
    const ClassList& classes, const std::function<std::string(uint64_t)>& classOfObject) {
  std::map<uint64_t, std::string> labels = loaderLabels(classes, classOfObject);
  std::map<std::string, std::multiset<std::string> > arrays;
  for (const auto& [name, loader] : classes) {
    if (name.size() > 2 && name.compare(name.size() - 2, 2, "[]") == 0) arrays[name].insert(labels[loader]);
  }
  return arrays;
}

std::string joined(const std::multiset<std::string>& texts) {
  std::string all;
  for (const std::string& t : texts) all += (all.empty() ? "" : ", ") + t;
  return "{" + all + "}";
}

// Two plugins, each in a loader of its own, make arrays (one- and
// two-dimensional) of their own copy of one class; the host makes arrays of
// its own class, of primitives and of JDK classes. Each array class record
// names its innermost element class's loader, as the JDK's dump does, so
// that no two class records share a name and a loader.
TEST_P(ClassRecords, NameTheLoaderOfTheirArraysElementClass) {
  const CollectorCase& c = GetParam();
  JvmRun run;
  run.scratch = makeScratch();
  run.mainClass = "PluginArrays";
  run.jvmArguments = c.jvmArguments;
  std::string hprof = run.scratch + "/jdk.hprof";
  std::string snapshot = run.scratch + "/plugins.snp";
  JvmProcess process(run);
  ASSERT_TRUE(process.waitForOutput("ready ", 60));
  process.writeLine("snapshot " + snapshot);
  ASSERT_TRUE(process.waitForOutput("result: ", 60));
  std::string jcmd;
  ASSERT_EQ(jdkHeapDump(process, hprof, &jcmd), 0) << jcmd;
  process.writeLine("end");
  JvmResult result = process.finish();
  EXPECT_EQ(result.exitCode, 0) << result.err << result.log;
  EXPECT_EQ(result.out, "ready a3:4,a1:2 8x2x3/1\nresult: null\nkept 8\n") << result.log;
  EXPECT_EQ(result.log.find("exception caught"), std::string::npos) << result.log;

  HeapDump dump = HeapDump::read(SnapshotFile::read(snapshot));
  HprofFile jdk = HprofFile::read(hprof);
  ClassList ourClasses;
  for (const auto& [id, record] : dump.classes) ourClasses.push_back({dump.className(id), record.loader});
  ClassList jdkClasses;
  for (const auto& [id, record] : jdk.classes) jdkClasses.push_back({record.name, record.loader});
  auto ours = arrayClassLoaders(ourClasses, [&](uint64_t id) {
    const ObjectDump* object = dump.object(static_cast<int>(id));
    return object == nullptr ? std::string() : dump.className(object->classId);
  });
  auto theirs = arrayClassLoaders(jdkClasses, [&](uint64_t id) { return jdk.classNameOf(id); });

  const std::string alpha = "java.net.URLClassLoader of plugin.alpha.AlphaPlugin";
  const std::string beta = "java.net.URLClassLoader of plugin.beta.BetaPlugin";
  const std::string app = "jdk.internal.loader.ClassLoaders$AppClassLoader";
  const std::vector<std::pair<std::string, std::multiset<std::string> > > expected = {
      {"plugin.common.Codec[]", {alpha, beta}},
      {"plugin.common.Codec[][]", {alpha, beta}},
      {"plugin.alpha.AlphaPlugin[]", {alpha}},
      {"host.Marker[]", {app}},
      {"host.Marker[][]", {app}},
      {"int[][]", {"<boot>"}},
      {"long[][]", {"<boot>"}},
      {"java.lang.String[][]", {"<boot>"}},
  };
  for (const auto& [name, loaders] : expected) {
    EXPECT_EQ(joined(theirs[name]), joined(loaders)) << "the JDK's dump, " << name;
    EXPECT_EQ(joined(ours[name]), joined(loaders)) << name;
  }

  std::vector<std::string> otherLoaders;
  for (const auto& [name, loaders] : theirs) {
    auto found = ours.find(name);
    if (found != ours.end() && found->second != loaders) {
      otherLoaders.push_back(name + ": " + joined(found->second) + " instead of " + joined(loaders));
    }
  }
  EXPECT_TRUE(otherLoaders.empty()) << otherLoaders.size() << " array classes under other loaders, e.g. "
                                    << otherLoaders.front();

  std::map<std::pair<std::string, uint64_t>, int> perLoader;
  for (const auto& nameAndLoader : ourClasses) perLoader[nameAndLoader]++;
  std::vector<std::string> twice;
  for (const auto& [nameAndLoader, count] : perLoader) {
    if (count > 1) twice.push_back(nameAndLoader.first + " x" + std::to_string(count));
  }
  EXPECT_TRUE(twice.empty()) << twice.size() << " classes written more than once by one loader, e.g. "
                             << twice.front();
  std::vector<std::string> unresolved;
  for (const auto& [id, record] : dump.classes) {
    if (record.loader != 0 && dump.object(record.loader) == nullptr) unresolved.push_back(dump.className(id));
  }
  EXPECT_TRUE(unresolved.empty()) << unresolved.size() << " classes whose loader has no record, e.g. "
                                  << unresolved.front();
}

INSTANTIATE_TEST_SUITE_P(
    HeapDumpJvmTest, ClassRecords,
    ::testing::Values(CollectorCase{"g1_with_the_sharing_archive", {"-XX:+UseG1GC", "-Xshare:auto"}},
                      CollectorCase{"parallel", {"-XX:+UseParallelGC"}},
                      CollectorCase{"serial", {"-XX:+UseSerialGC"}},
                      CollectorCase{"g1_with_the_sharing_archive_java25", {"-XX:+UseG1GC", "-Xshare:auto"}, true}),
    [](const ::testing::TestParamInfo<CollectorCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kpxtest
