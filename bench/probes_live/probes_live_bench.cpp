// Object maps, the class-loading probe and the retransformation of Auto
// probes at a CPU start in a JVM: runs ProbesLive under the agent with the
// Class Loading probe registered; the program measures both peers of each
// in the same run and prints the ratios.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::string rounds = argc > 1 ? argv[1] : "21";
  char home[] = "/tmp/kpx-probes-bench-XXXXXX";
  if (mkdtemp(home) == nullptr) return 1;
  setenv("TESSARO_HOME", home, 1);
  std::string agent = std::string("-agentpath:") + KPX_AGENT_LIBRARY + "=_no_java_version_check,logdir=" + home +
                      ",tmpdir=" + home + ",probe_disable=com.tessaro.probes.builtin.*,probe_on=.ClassLoading";
  std::vector<std::string> command = {KPX_JAVA, agent, "-cp", KPX_BENCH_CLASSES, "ProbesLive", rounds};
  std::string line;
  for (const std::string& part : command) line += "'" + part + "' ";
  int status = system((line + "2>/dev/null").c_str());
  system((std::string("rm -rf '") + home + "'").c_str());
  return status == 0 ? 0 : 1;
}
