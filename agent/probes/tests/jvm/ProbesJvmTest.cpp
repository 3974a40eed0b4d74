// The probe natives, object maps, class-loading probe and build-monitor
// environment in a real JVM, driven by small Java programs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/startup/tests/jvm/JvmHarness.h"

namespace kpxtest {
namespace {

using testing::HasSubstr;
using testing::Not;

JvmRun driverRun(const std::string& mainClass, const std::string& options = "") {
  JvmRun run;
  run.mainClass = mainClass;
  // The class-loading probe, on by default, would add itself to the probe
  // lists these programs print.
  run.agentOptions = "probe_disable=.ClassLoading" + (options.empty() ? "" : "," + options);
  // Its warnings (local references, pending exceptions) go to standard output.
  run.jvmArguments = {"-Xcheck:jni"};
  return run;
}

void expectInOrder(const std::string& text, const std::vector<std::string>& parts) {
  std::string missing;
  EXPECT_TRUE(containsInOrder(text, parts, &missing)) << "missing: " << missing << "\n" << text;
}

// Runs the program with a socketpair end as its first argument and returns
// everything it wrote there.
JvmResult runWithSocket(JvmRun run, std::string* bytes) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
  std::thread reader([&] {
    char buffer[65536];
    for (;;) {
      ssize_t n = read(fds[1], buffer, sizeof(buffer));
      if (n <= 0) break;
      bytes->append(buffer, static_cast<size_t>(n));
    }
  });
  run.arguments.insert(run.arguments.begin(), std::to_string(fds[0]));
  JvmResult result;
  {
    JvmProcess jvm(run);
    close(fds[0]);
    result = jvm.finish();
  }
  reader.join();
  close(fds[1]);
  return result;
}

TEST(ProbesJvmTest, ProbeRegisteredAtRunTimeFiresSwitchesAndStops) {
  std::string scratch = makeScratch();
  std::string templateFile = scratch + "/MethodListenerProbe_3.class";
  std::string emptyFile = scratch + "/MethodListenerProbe.class";
  JvmRun run = driverRun("ProbeDriver");
  run.arguments = {templateFile, emptyFile};
  JvmResult result = runJvm(run);
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err << result.log;
  EXPECT_EQ(result.out,
            "before: hits=0\n"
            "overloads: Error: probe class p.A: more than one method onEnter()\n"
            "plain: Error: no probes found in classes: demo.Plain\n"
            "register: null\n"
            "registered: hits=1\n"
            "again: Error: probe class p/A: probe class with such name has already been registered\n"
            "isProbeOn: true\n"
            "on: [p.A]\n"
            "mode 0: null\n"
            "off: hits=1\n"
            "isProbeOn: false\n"
            "off: [p.A]\n"
            "mode 0 again: null\n"
            "mode 1: null\n"
            "on: hits=2\n"
            "mode -1: java.lang.RuntimeException: unsupported probeActivityMode: -1\n"
            "mode 3: java.lang.RuntimeException: unsupported probeActivityMode: 3\n"
            "unequal: java.lang.RuntimeException: assertion failed in native code; see agent log for detail\n"
            "still on: [p.A]\n"
            "unregister: done\n"
            "unregistered: hits=2\n"
            "empty names: null\n"
            "template null: java.lang.RuntimeException: macroAndValuePairs is null\n"
            "template: null\n"
            "trigger: hits=2\n"
            "empty template: true\n");
  expectInOrder(result.log, {"Successfully registered probes: 1\n  Registered: p.A\n",
                             "Classes to retransform: 1 (registerByBytecode)\n  demo.Target <<< p.A\n",
                             "Class retransform completed (2)",
                             "Probe classes to retransform: 1\n  p.A\n", "Probe classes retransform completed",
                             "Changing probe activity modes: nothing has changed: \n  p.A\n  x.Unknown\n",
                             "Probe classes to retransform: 1\n  p.A\n", "error at CoreNatives:1505",
                             "Classes to retransform: 1 (unregister)\n  demo.Target <<< p.A\n",
                             "Unregistered probe classes: 1\n  Unregistered: p.A\n",
                             "Registered: com.tessaro.probes.triggers.MethodListenerProbe_3\n",
                             "Classes to retransform: 1 (registerByBytecode)\n"
                             "  demo.Target <<< com.tessaro.probes.triggers.MethodListenerProbe_3\n"});

  std::string javap;
  ASSERT_EQ(runTool({std::string(KPX_JAVA_HOME) + "/bin/javap", "-p", templateFile}, &javap), 0) << javap;
  EXPECT_THAT(javap, HasSubstr("public class com.tessaro.probes.triggers.MethodListenerProbe_3 {"));
  EXPECT_THAT(javap, Not(HasSubstr("$$")));
  // One callback; the private bodies it delegates to stay.
  size_t first = javap.find("public static ");
  ASSERT_NE(first, std::string::npos) << javap;
  EXPECT_EQ(javap.find("public static ", first + 1), std::string::npos) << javap;
  EXPECT_EQ(javap.substr(first, 27), "public static void onEnter(") << javap;

  // Without pairs every callback variant goes; the text macros stay.
  std::string bare;
  ASSERT_EQ(runTool({std::string(KPX_JAVA_HOME) + "/bin/javap", "-p", "-v", emptyFile}, &bare), 0) << bare;
  EXPECT_THAT(bare, HasSubstr("class com.tessaro.probes.triggers.MethodListenerProbe\n"));
  EXPECT_THAT(bare, Not(HasSubstr("public static")));
  EXPECT_THAT(bare, HasSubstr("$$METHOD_PATTERN$$"));
  EXPECT_THAT(bare, HasSubstr("$$INSTANCE_OF$$"));
  EXPECT_THAT(bare, Not(HasSubstr("$$ON_")));
  std::filesystem::remove_all(scratch);
}

// With the class-loading probe on, as by default: its class-prepare events
// while the class tree answers leave the pass's hundreds of classes
// without the local capacity that -Xcheck:jni holds it to, unless the pass
// keeps them as global references; the checker would warn here.
TEST(ProbesJvmTest, WildcardPatternsSelectInstancesAndRegistrationRejectsBadInput) {
  JvmRun run = driverRun("InstanceOfDriver");
  run.agentOptions.clear();
  run.arguments = {KPX_TEST_CLASSES};
  JvmResult result = runJvm(run);
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err << result.log;
  EXPECT_EQ(result.out,
            "register: null\n"
            "malformed: assertion failed in native code; see agent log for detail\n"
            "probes: [com.tessaro.probes.builtin.ClassLoading, p.W]\n"
            "by name: null\n"
            "by name again: Error: probe class p/A: probe class with such name has already been registered\n"
            "probes: [com.tessaro.probes.builtin.ClassLoading, p.W, p.A]\n");
  EXPECT_THAT(result.log, HasSubstr("Classes to retransform: 0 (registerByName)\n"));
  EXPECT_THAT(result.log, HasSubstr("Classes to retransform: 3 (registerByBytecode)\n  demo.Base <<< p.W\n"
                                    "  demo.Derived <<< p.W\n  demo.Solo <<< p.W\n"));
}

// Whether registered at run time and switched, or registered by the
// options in that mode, a probe in mode Auto counts only while sampling runs.
TEST(ProbesJvmTest, AutoProbesCountWhileCpuSamplingRuns) {
  struct Case {
    const char* what;
    std::string options;
    std::vector<std::string> arguments;
    std::string registration;
  };
  const std::vector<Case> cases = {
      {"set by the native", "", {"register"}, "register: null\non: hits=1 on=true\nauto: null\n"},
      {"set by the option", std::string("probe_auto=p.A,probeclasspath=") + KPX_TEST_CLASSES, {}, ""},
  };
  for (const Case& c : cases) {
    JvmRun run = driverRun("AutoDriver", c.options);
    run.arguments = c.arguments;
    JvmResult result = runJvm(run);
    ASSERT_EQ(result.exitCode, 0) << c.what << result.out << result.err << result.log;
    EXPECT_EQ(result.out, c.registration +
                                             "stopped: hits=0 on=false\n"
                                             "start: null\n"
                                             "sampling: hits=1 on=true\n"
                                             "stopped again: hits=0 on=false\n")
        << c.what;
    expectInOrder(result.log, {"Events from Auto probes cleared:\n", " probeClassNames: 1\n",
                               "Probe classes to retransform: 1\n  p.A\n", "Probe classes retransform completed",
                               "CPU sampling started", " probeClassNames: 1\n",
                               "Probe classes to retransform: 1\n  p.A\n", "Probe classes retransform completed"});
    EXPECT_THAT(result.log, Not(HasSubstr("error at "))) << c.what;
  }
}

// Unregistrations racing registrations, their passes and their log lines on
// another thread, while classes load: the program ends normally.
TEST(ProbesJvmTest, SameProbeRegisteredAndUnregisteredOnTwoThreadsWhileClassesLoad) {
  JvmRun run = driverRun("RaceDriver");
  run.arguments = {"1000"};
  JvmResult result = runJvm(run);
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err << result.log;
  EXPECT_EQ(result.out, "probes: []\n");
  EXPECT_THAT(result.log, Not(HasSubstr("error at ")));
  EXPECT_THAT(result.log, Not(HasSubstr("exception caught")));
}

TEST(ProbesJvmTest, ProbePathNeedsTheAgent) {
  JvmRun run;
  run.withAgent = false;
  run.mainClass = "NoAgentDriver";
  run.arguments = {KPX_AGENT_LIBRARY};
  JvmResult result = runJvm(run);
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_EQ(result.out, "addProbePath: java.lang.RuntimeException: must run with the profiler agent\nalive\n");
}

TEST(ProbesJvmTest, ObjectMapsFollowRowsObjectsAndHandles) {
  std::string bytes;
  JvmResult result = runWithSocket(driverRun("ObjectMaps"), &bytes);
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err << result.log;
  EXPECT_EQ(result.out,
            "handles: true true true\n"
            "never put: 0\n"
            "put: 0\n"
            "get: true\n"
            "same again: true true\n"
            "other map: 0\n"
            "if absent: 0\n"
            "if absent again: true true\n"
            "if equal: true true\n"
            "row deleted: 0\n"
            "if absent after delete: 0 true\n"
            "unchecked over stale: true true\n"
            "shared: 0\n"
            "remove: true 0\n"
            "shared after remove: 0\n"
            "negative: 0 -7\n"
            "map deleted, value elsewhere: 0\n"
            "deleted handle: 0 0\n"
            "handle 0: 0 0\n"
            "ids: true true true\n"
            "live id: false\n"
            "collected: true\n"
            "fresh object: 0 true\n"
            "done\n");
  EXPECT_THAT(result.log, Not(HasSubstr("exception caught")));
}

// The transfer stream: per table id its entries, each the index, the stamp
// and, for a live string, its text, for a live event row its ints.
struct TransferEntries {
  std::map<int, std::string> strings;
  std::vector<std::vector<int> > events;
};

TransferEntries parseTransfer(const std::string& bytes) {
  TransferEntries out;
  size_t pos = 0;
  auto readInt = [&]() {
    if (pos + 4 > bytes.size()) throw std::runtime_error("short stream");
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data() + pos);
    pos += 4;
    return static_cast<int>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<unsigned>(p[3]) << 24);
  };
  while (pos < bytes.size()) {
    for (int id = readInt(); id != -1; id = readInt()) {
      int n = readInt();
      for (int k = 0; k < n; k++) {
        int index = readInt();
        int stamp = readInt();
        if (stamp <= 0) continue;
        if (id == 0) {
          int length = readInt();
          if (length >= 0) {
            out.strings[index] = bytes.substr(pos, static_cast<size_t>(length));
            pos += static_cast<size_t>(length);
          }
        } else if (id == 15) {
          std::vector<int> row = {readInt(), readInt()};
          int values = readInt();
          for (int v = 0; v < values; v++) row.push_back(readInt());
          out.events.push_back(row);
        } else {
          throw std::runtime_error("table not expected: " + std::to_string(id));
        }
      }
    }
  }
  return out;
}

int stringId(const TransferEntries& transfer, const std::string& text) {
  for (const auto& entry : transfer.strings) {
    if (entry.second == text) return entry.first;
  }
  return -1;
}

TEST(ProbesJvmTest, ClassLoadingProbeRecordsLoadingAndUnloading) {
  std::string bytes;
  JvmRun run = driverRun("ClassLoadingDriver", "probe_on=.ClassLoading");
  run.arguments = {KPX_TEST_CLASSES};
  JvmResult result = runWithSocket(run, &bytes);
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err << result.log;
  ASSERT_EQ(result.out, "loaded instance\nloader collected: true\ntransferred\n");
  TransferEntries transfer = parseTransfer(bytes);
  int name = stringId(transfer, "demo.Loaded");
  int loaded = stringId(transfer, "loaded");
  int unloaded = stringId(transfer, "unloaded");
  ASSERT_GT(name, 0) << result.log;
  ASSERT_GT(loaded, 0);
  ASSERT_GT(unloaded, 0) << result.out << result.log;
  // Table id, event id, then the cells: uptime (two ints), thread, frame,
  // class, kind.
  std::vector<std::vector<int> > rows;
  for (const std::vector<int>& row : transfer.events) {
    if (row.size() == 8 && row[6] == name) rows.push_back(row);
  }
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][7], loaded);
  EXPECT_NE(rows[0][4], 0);
  EXPECT_GT(rows[0][5], 0) << "the frame that loaded the class";
  EXPECT_EQ(rows[1][7], unloaded);
  EXPECT_EQ(rows[1][4], 0);
  EXPECT_EQ(rows[1][5], 0);
  EXPECT_EQ(rows[0][0], rows[1][0]);
  EXPECT_GE(rows[0][0], 32);
  EXPECT_THAT(result.log, Not(HasSubstr("exception caught")));
}

struct StagemonCase {
  std::string directory;              // under the scratch directory
  std::string extraOptions;           // appended to the agent options
  std::vector<std::string> expected;  // "<d>" stands for the scratch directory
  std::string libraryPath;            // the new LD_LIBRARY_PATH, empty: not set
  std::string warning;                // for an empty array
};

std::string expand(std::string text, const std::string& scratch) {
  for (size_t at = text.find("<d>"); at != std::string::npos; at = text.find("<d>")) text.replace(at, 3, scratch);
  return text;
}

TEST(ProbesJvmTest, BuildMonitorEnvironmentFollowsTheLibraryDirectory) {
  const std::vector<StagemonCase> cases = {
      {"m/64", "", {"LD_LIBRARY_PATH", "<d>/m/32:<d>/m/64", "JAVA_TOOL_OPTIONS", "\"-agentlib:stagemon=<options>\""},
       "<d>/m/32:<d>/m/64:/x", ""},
      {"m", "", {}, "",
       "warning: getSgAgentLibraryDirs: directory name ends with neither 32 nor 64: <d>/m/libstagemon.so"},
      // A quote would end the quoted option early in every child.
      {"m/64", ",sessionname=a\"b", {}, "", "warning: getSgAgentOption: agent options contain a double quote: "},
  };
  for (const StagemonCase& c : cases) {
    std::string scratch = makeScratch();
    std::string library = scratch + "/" + c.directory + "/libstagemon.so";
    std::filesystem::create_directories(std::filesystem::path(library).parent_path());
    std::filesystem::copy_file(KPX_AGENT_LIBRARY, library);
    std::string options =
        "_no_java_version_check,logdir=" + scratch + "/log,tmpdir=" + scratch + "/tmp" + c.extraOptions;
    JvmRun run;
    run.withAgent = false;
    run.scratch = scratch;
    run.mainClass = "Stagemon";
    run.jvmArguments = {"-agentpath:" + library + "=" + options};
    run.environment = {"LD_LIBRARY_PATH=/x"};
    JvmResult result = runJvm(run);
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err << result.log;
    std::string expected = "count=" + std::to_string(c.expected.size()) + "\n";
    for (const std::string& value : c.expected) expected += expand(value, scratch) + "\n";
    size_t at = expected.find("<options>");
    if (at != std::string::npos) {
      size_t start = result.log.find("full_options=");
      ASSERT_NE(start, std::string::npos) << result.log;
      start += 13;
      expected.replace(at, 9, result.log.substr(start, result.log.find('\n', start) - start));
    }
    EXPECT_EQ(result.out, expected + "with=null\nwithout=null\n") << c.directory;
    if (c.libraryPath.empty()) {
      EXPECT_THAT(result.log, Not(HasSubstr("x_setenv:"))) << c.directory;
      expectInOrder(result.log, {expand(c.warning, scratch),
                                 "warning: JAVA_TOOL_OPTIONS will not be set: agent directories were not specified "
                                 "and could not be obtained"});
    } else {
      expectInOrder(result.log, {"getSgAgentLibraryDirs: result=" + expand("<d>/m/32:<d>/m/64", scratch),
                                 "LD_LIBRARY_PATH old value: /x",
                                 "x_setenv: LD_LIBRARY_PATH=" + expand(c.libraryPath, scratch),
                                 "x_setenv: JAVA_TOOL_OPTIONS=\"-agentlib:stagemon=",
                                 "x_setenv: JAVA_TOOL_OPTIONS=\n"});
    }
    std::filesystem::remove_all(scratch);
  }
}

}  // namespace
}  // namespace kpxtest
