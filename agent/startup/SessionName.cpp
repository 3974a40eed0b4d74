// Session names from Java command lines; see SessionName.h.
#include "startup/SessionName.h"

#include "foundation/FileUtils.h"
#include "foundation/Logger.h"

namespace {

bool isOneOf(const XStringImpl<char>& text, const char* const* choices) {
  for (; *choices != nullptr; choices++) {
    if (text == *choices) return true;
  }
  return false;
}

const char* const LAUNCHERS[] = {"java", "java.exe", "javaw", "javaw.exe", nullptr};
const char* const OPTIONS_WITH_VALUE[] = {"-cp", "-classpath", "--module-path", "-p", "--upgrade-module-path", nullptr};
const char* const IDE_LAUNCHERS[] = {"com.lumetra.rt.execution.application.AppMain",
                                     "com.lumetra.rt.execution.application.AppMainV2", nullptr};

}  // namespace

XStringImpl<char> getSessionNameByCommandLine(const XVectorSafe<XStringImpl<char> >* arguments, bool ownProcess) {
  if (arguments == nullptr) Logger::error("assertion failed: value is NULL", "SessionName", 6);
  const XVectorSafe<XStringImpl<char> >& args = *arguments;
  if (args.length == 0) return "unknown";

  XStringImpl<char> launcher = getFileName(args[0]);
  XStringImpl<char> lowerLauncher(launcher);
  lowerLauncher.toLowerCaseMe();
  if (!isOneOf(lowerLauncher, LAUNCHERS)) return launcher;

  int mainIndex = -1;
  bool ideLauncherSeen = false;
  for (int i = 1; i < args.length;) {
    const XStringImpl<char>& a = args[i];
    if (a.charAt(0) == '-') {
      i += (isOneOf(a, OPTIONS_WITH_VALUE) || a.startsWith("--add")) ? 2 : 1;
    } else if (!ideLauncherSeen && isOneOf(a, IDE_LAUNCHERS)) {
      ideLauncherSeen = true;
      i++;
    } else {
      mainIndex = i;
      break;
    }
  }
  if (mainIndex < 0) return launcher;

  XStringImpl<char> name = getFileName(args[mainIndex]);
  bool own;
  if (args[mainIndex - 1] == "-jar") {
    own = name == "tessaro.jar";
    name = name.cutPostfix(".jar");
  } else {
    if (name.indexOf("com.sun.enterprise.glassfish.bootstrap.ASMain") >= 0) return "GlassFish";
    if (name.indexOf("org.apache.catalina.startup.Bootstrap") >= 0) return "Tomcat";
    if (name.indexOf("org.eclipse.jetty.start.Main") >= 0) return "Jetty";
    own = name == "com.tessaro.Main";
    int lastDot = -1;
    for (int i = 0; i < name.length; i++) {
      if (name.text[i] == '.') lastDot = i;
    }
    if (lastDot >= 0) name = name.substring(lastDot + 1, name.length);
  }
  if (own && ownProcess) {
    for (int i = mainIndex + 1; i < args.length; i++) {
      if (args[i] == "-sharing") return "profiler-shsrv";
    }
    return "profiler-ui";
  }
  return name;
}
