// The build-monitor environment's pure parts: library directories, the
// "JAVA_TOOL_OPTIONS" tokens that load the build-monitor agent, and the new
// "LD_LIBRARY_PATH".
#include <gtest/gtest.h>

#include <string>

#include "ProbeTestSupport.h"
#include "agent/foundation/tests/LogCapture.h"
#include "probes/Stagemon.h"

namespace kpxtest {
namespace {

TEST(StagemonTest, LibraryDirectories) {
  struct Case {
    const char* path;
    const char* dirs;
    const char* log;
  };
  const Case cases[] = {
      {"/opt/m/64/libstagemon.so", "/opt/m/32:/opt/m/64", "getSgAgentLibraryDirs: result=/opt/m/32:/opt/m/64"},
      {"/opt/m/32/libstagemon.so", "/opt/m/32:/opt/m/64", "getSgAgentLibraryDirs: result=/opt/m/32:/opt/m/64"},
      {"/64/libstagemon.so", "/32:/64", "getSgAgentLibraryDirs: result=/32:/64"},
      {"/opt/m/libstagemon.so", "",
       "warning: getSgAgentLibraryDirs: directory name ends with neither 32 nor 64: /opt/m/libstagemon.so"},
      {"/opt/m/64/libKPXAgent.so", "", "warning: getSgAgentLibraryDirs: unexpected file name: /opt/m/64/libKPXAgent.so"},
      {"/opt/m/64/xlibstagemon.so", "",
       "warning: getSgAgentLibraryDirs: unexpected file name: /opt/m/64/xlibstagemon.so"},
      {"", "", "warning: getSgAgentLibraryDirs: empty path returned from getAgentLibraryPath()"},
  };
  for (const Case& c : cases) {
    XStringImpl<char> dirs;
    std::string log = logAppendedBy([&] { dirs = sgAgentLibraryDirs(c.path); });
    EXPECT_EQ(str(dirs), c.dirs) << c.path;
    EXPECT_NE(log.find(c.log), std::string::npos) << c.path << "\n" << log;
  }
}

TEST(StagemonTest, AgentTokensAreRemovedFromJavaToolOptions) {
  struct Case {
    const char* options;
    const char* kept;
  };
  const Case cases[] = {
      {"", ""},
      {" -Xmx1g \t \"-agentlib:stagemon=port=1\"\t\t-Dx=1  ", "-Xmx1g -Dx=1"},
      {"-agentpath:/opt/m/64/libstagemon.so=port=1 -Da=b", "-Da=b"},
      {"-Dstagemon.home=/x -agentlib:jdwp=transport=dt_socket", "-Dstagemon.home=/x -agentlib:jdwp=transport=dt_socket"},
      {"'-Da=b c' \"-Dq='x y'\" -Dz", "'-Da=b c' \"-Dq='x y'\" -Dz"},
      {"-Da \"-Db c -Dd", "-Da \"-Db c -Dd"},
      {"-Da \"-agentlib:stagemon=x -Dd", "-Da"},
  };
  for (const Case& c : cases) EXPECT_EQ(str(removeSgAgentOptions(c.options)), c.kept) << c.options;
}

TEST(StagemonTest, LibraryPathGetsTheDirectoriesOnce) {
  struct Case {
    const char* old;
    const char* result;
  };
  const Case cases[] = {
      {"/x", "/a/32:/a/64:/x"},
      // No empty entry, which would stand for the working directory.
      {"", "/a/32:/a/64"},
      {"/y:/a/32:/a/64:/x", ""},
      {"/a/64", "/a/32:/a/64:/a/64"},
  };
  for (const Case& c : cases) EXPECT_EQ(str(sgLibraryPathWithDirs("/a/32:/a/64", c.old)), c.result) << c.old;
}

}  // namespace
}  // namespace kpxtest
