// Session names from Java command lines, for the own process and others.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "agent/foundation/tests/LogCapture.h"
#include "startup/SessionName.h"

namespace {

// Arguments separated by blanks.
std::string nameOf(const std::string& commandLine, bool ownProcess) {
  XVectorSafe<XStringImpl<char> > arguments;
  std::istringstream in(commandLine);
  for (std::string a; in >> a;) arguments.push(a.c_str());
  XStringImpl<char> name = getSessionNameByCommandLine(&arguments, ownProcess);
  return std::string(name.text, name.length);
}

TEST(SessionName, FromCommandLines) {
  struct Case {
    const char* commandLine;
    const char* own;    // name for the own process
    const char* other;  // name for another process
  } cases[] = {
      {"", "unknown", "unknown"},
      {"java", "java", "java"},
      {"java -version", "java", "java"},
      {"java -Xmx1g -cp lib/a.jar com.acme.Server port", "Server", "Server"},
      {"/usr/bin/java -jar /opt/app/tool-1.2.jar", "tool-1.2", "tool-1.2"},
      {"java com.lumetra.rt.execution.application.AppMain com.acme.Main", "Main", "Main"},
      {"java com.lumetra.rt.execution.application.AppMainV2 x.Y", "Y", "Y"},
      // Only the first IDE launcher class is stepped over.
      {"java com.lumetra.rt.execution.application.AppMain com.lumetra.rt.execution.application.AppMain",
       "AppMain", "AppMain"},
      {"java -cp x org.apache.catalina.startup.Bootstrap start", "Tomcat", "Tomcat"},
      {"java my.org.apache.catalina.startup.BootstrapX", "Tomcat", "Tomcat"},
      {"java com.sun.enterprise.glassfish.bootstrap.ASMain", "GlassFish", "GlassFish"},
      {"java org.eclipse.jetty.start.Main --module=http", "Jetty", "Jetty"},
      {"/opt/ide/bin/ide", "ide", "ide"},
      {"C:\\jdk\\bin\\JAVA.EXE Main", "Main", "Main"},
      {"javaw.exe -jar app.jar", "app", "app"},
      {"/usr/bin/jdb Main", "jdb", "jdb"},
      {"java --add-opens java.base/java.lang=ALL-UNNAMED Main", "Main", "Main"},
      {"java --add-opens=java.base/java.lang=ALL-UNNAMED Skipped Main", "Main", "Main"},
      {"java -Dx=y -agentpath:/lib/a.so Main", "Main", "Main"},
      {"java --module-path mods -p mods2 --upgrade-module-path up -classpath cp Main", "Main", "Main"},
      {"java build/classes/App", "App", "App"},
      {"java -jar tool.JAR", "tool.JAR", "tool.JAR"},
      {"java -jar tessaro.jar", "profiler-ui", "tessaro"},
      {"java -jar tessaro.jar -sharing", "profiler-shsrv", "tessaro"},
      {"java -cp t.jar com.tessaro.Main", "profiler-ui", "Main"},
      {"java -cp t.jar com.tessaro.Main x -sharing", "profiler-shsrv", "Main"},
      {"java -cp t.jar com.tessaro.MainX", "MainX", "MainX"},
      {"java -jar", "java", "java"},
      {"java -cp", "java", "java"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nameOf(c.commandLine, true), c.own) << c.commandLine;
    EXPECT_EQ(nameOf(c.commandLine, false), c.other) << c.commandLine;
  }
}

TEST(SessionName, BadInput) {
  EXPECT_AGENT_FAILURE(getSessionNameByCommandLine(nullptr, true),
                       "error at SessionName:6: assertion failed: value is NULL");
  XVectorSafe<XStringImpl<char> > withEmpty;
  withEmpty.push("java");
  withEmpty.push("");
  withEmpty.push("Main");
  EXPECT_AGENT_FAILURE(getSessionNameByCommandLine(&withEmpty, true), "error at XString:509: assertion failed");
}

}  // namespace
