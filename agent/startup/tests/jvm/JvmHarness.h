// Test support for the agent inside a real JVM: runs `java` with the built
// agent on a test program compiled at build time, each run in a private
// scratch directory (TESSARO_HOME, log directory, temporary directory), with
// a time limit, and hands back the exit code, both output streams and the
// agent log. See agent/startup/tests/jvm_harness.cmake.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kpxtest {

struct JvmRun {
  // Options after "_no_java_version_check,logdir=<log>,tmpdir=<tmp>";
  // empty for none.
  std::string agentOptions;
  // The whole option text instead of the assembled one (no version check
  // option, no private directories) when set.
  bool rawAgentOptions = false;
  bool withAgent = true;
  std::vector<std::string> jvmArguments;
  std::string mainClass = "Hello";
  // The program's class path; empty: the test's compiled classes.
  std::string classPath;
  std::vector<std::string> arguments;
  // Extra environment entries NAME=value.
  std::vector<std::string> environment;
  int timeoutSeconds = 60;
  // The JVM's working directory; empty: the test's own.
  std::string workingDirectory;
  // Reuse this scratch directory (from an earlier result) instead of a new one.
  std::string scratch;
  // The program's file-size limit in bytes (RLIMIT_FSIZE); 0: unchanged.
  long fileSizeLimit = 0;
  // Words run in front of java (an absolute program path first), such as
  // "/usr/bin/unshare" and its options; empty: java itself.
  std::vector<std::string> launcher;
  // The java binary to run, such as java25(); empty: the build's JDK.
  std::string java;
};

struct JvmResult {
  int exitCode = -1;
  bool timedOut = false;
  std::string out;
  std::string err;
  std::string log;
  std::string scratch;
  std::string tmpDir() const { return scratch + "/tmp"; }
  std::string logDir() const { return scratch + "/log"; }
};

// A JVM started in the background (for attach tests): stdin is a pipe.
class JvmProcess {
 public:
  explicit JvmProcess(const JvmRun& run);
  ~JvmProcess();
  JvmProcess(const JvmProcess&) = delete;
  JvmProcess& operator=(const JvmProcess&) = delete;

  pid_t pid() const { return myPid; }
  // The java binary the process runs.
  std::string java() const;
  // True once standard output contains the text (polled up to the deadline).
  bool waitForOutput(const std::string& text, int timeoutSeconds);
  void writeLine(const std::string& line);
  // Closes stdin and waits for the end (killed at the run's time limit).
  JvmResult finish();

 private:
  JvmRun myRun;
  JvmResult myResult;
  pid_t myPid = -1;
  int myStdin = -1;
  long myStartMs = 0;
};

JvmResult runJvm(const JvmRun& run);

// A new private scratch directory with home/, log/ and tmp/.
std::string makeScratch();
// Runs a program to its end (time limit 60 s); output and error together.
int runTool(const std::vector<std::string>& argv, std::string* output);
// Loads the built agent into the running JVM with the jcmd of its own JDK;
// jcmd's output.
std::string attachAgent(const JvmProcess& process, const std::string& options);
// The agent options of a run in the scratch directory: no version check, its
// private log and temporary directories, then the options (may be empty).
std::string privateAgentOptions(const std::string& scratch, const std::string& options);
std::string readFileText(const std::string& path);
// Every *.log file of the directory, concatenated in name order.
std::string readLogs(const std::string& directory);
// True when the texts occur in the text in this order.
bool containsInOrder(const std::string& text, const std::vector<std::string>& parts, std::string* missing);
// java.vm.version of a java binary (empty: the build's JDK).
std::string javaVmVersion(const std::string& java = "");
// The java binary of the JDK 25 the build was configured with
// (KPX_JAVA25_HOME), or empty when that JDK is not present; a test that
// needs it skips with javaMissingReason(). What its JVM does otherwise:
// an attach prints three lines "WARNING: A JVM TI agent has been loaded
// dynamically ..." on standard error first (-XX:+EnableDynamicAgentLoading
// keeps them off), the "Sharing is only supported ..." line as on 17;
// -XX:LockingMode= is taken with a deprecation warning on standard error;
// its flight recorder keeps only some jdk.JavaExceptionThrow events.
std::string java25();
// The skip reason of a case whose JDK is missing.
std::string javaMissingReason(const std::string& what);
// A tool (such as "jcmd") beside a java binary (empty: the build's JDK).
std::string jdkTool(const std::string& java, const std::string& tool);
// The JDK's own heap dump of a running program into `path`, by the jcmd of
// its JDK; jcmd's exit code, its output in `output`.
int jdkHeapDump(const JvmProcess& process, const std::string& path, std::string* output);

}  // namespace kpxtest
