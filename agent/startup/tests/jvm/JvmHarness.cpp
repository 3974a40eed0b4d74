// JVM test support; see JvmHarness.h.
#include "agent/startup/tests/jvm/JvmHarness.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kpxtest {

namespace {

// Scratch directories are removed when the test program ends, unless
// KPX_KEEP_SCRATCH is set (to look at a failed run).
class ScratchCleaner {
 public:
  ~ScratchCleaner() {
    if (getenv("KPX_KEEP_SCRATCH") != nullptr) return;
    for (const std::string& directory : directories) {
      std::error_code ignored;
      std::filesystem::remove_all(directory, ignored);
    }
  }
  std::vector<std::string> directories;
};

ScratchCleaner ourScratches;

long nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

std::string javaOf(const std::string& java) { return java.empty() ? std::string(KPX_JAVA) : java; }

std::vector<std::string> commandLine(const JvmRun& run, const std::string& scratch) {
  std::vector<std::string> argv = run.launcher;
  argv.push_back(javaOf(run.java));
  if (run.withAgent) {
    std::string options = run.agentOptions;
    if (!run.rawAgentOptions) {
      options = privateAgentOptions(scratch, run.agentOptions);
    }
    argv.push_back(std::string("-agentpath:") + KPX_AGENT_LIBRARY + (options.empty() ? "" : "=" + options));
  }
  for (const std::string& argument : run.jvmArguments) argv.push_back(argument);
  argv.push_back("-cp");
  argv.push_back(run.classPath.empty() ? KPX_TEST_CLASSES : run.classPath);
  argv.push_back(run.mainClass);
  for (const std::string& argument : run.arguments) argv.push_back(argument);
  return argv;
}

// Forks the program with stdout and stderr into files; stdin from `input`
// (or /dev/null when -1); a file-size limit in bytes when not 0, as a
// shell's ulimit -f sets it.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment, const std::string& home,
            const std::string& outPath, const std::string& errPath, int input, const std::string& directory = "",
            long fileSizeLimit = 0) {
  pid_t pid = fork();
  // A group of its own: a test that stops the JVM leaves it stopped in a
  // group no other process's exit can orphan, which would send it SIGHUP.
  if (pid > 0) setpgid(pid, pid);
  if (pid != 0) return pid;
  setpgid(0, 0);
  if (!directory.empty() && chdir(directory.c_str()) != 0) _exit(126);
  struct rlimit limit = {static_cast<rlim_t>(fileSizeLimit), static_cast<rlim_t>(fileSizeLimit)};
  if (fileSizeLimit > 0 && setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
  int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err = errPath == outPath ? out : open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int in = input >= 0 ? input : open("/dev/null", O_RDONLY);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  if (!home.empty()) setenv("TESSARO_HOME", home.c_str(), 1);
  unsetenv("KPX_STARTUP_OPTIONS_PRE");
  unsetenv("KPX_STARTUP_OPTIONS_POST");
  unsetenv("JAVA_TOOL_OPTIONS");
  for (const std::string& entry : environment) putenv(strdup(entry.c_str()));
  std::vector<char*> args;
  for (const std::string& argument : argv) args.push_back(const_cast<char*>(argument.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

// Waits until the end or the deadline (then kills); the exit code, or
// 128 + signal.
int await(pid_t pid, long deadlineMs, bool* timedOut) {
  *timedOut = false;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0) return -1;
    if (nowMs() > deadlineMs) {
      *timedOut = true;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(5000);
  }
}

}  // namespace

std::string makeScratch() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/kpxjvm-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back(0);
  if (mkdtemp(buffer.data()) == nullptr) return "";
  std::string scratch(buffer.data());
  ourScratches.directories.push_back(scratch);
  for (const char* sub : {"/home", "/log", "/tmp"}) mkdir((scratch + sub).c_str(), 0700);
  return scratch;
}

std::string readFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string readLogs(const std::string& directory) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(directory.c_str())) {
    while (struct dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& name : names) text += readFileText(directory + "/" + name);
  return text;
}

bool containsInOrder(const std::string& text, const std::vector<std::string>& parts, std::string* missing) {
  size_t from = 0;
  for (const std::string& part : parts) {
    size_t at = text.find(part, from);
    if (at == std::string::npos) {
      if (missing != nullptr) *missing = part;
      return false;
    }
    from = at + part.size();
  }
  return true;
}

int runTool(const std::vector<std::string>& argv, std::string* output) {
  std::string scratch = makeScratch();
  std::string path = scratch + "/tool.out";
  pid_t pid = spawn(argv, {}, "", path, path, -1);
  bool timedOut = false;
  int code = await(pid, nowMs() + 60000, &timedOut);
  if (output != nullptr) *output = readFileText(path);
  return code;
}

std::string attachAgent(const JvmProcess& process, const std::string& options) {
  std::string output;
  runTool({jdkTool(process.java(), "jcmd"), std::to_string(process.pid()), "JVMTI.agent_load",
           KPX_AGENT_LIBRARY, "\"" + options + "\""},
          &output);
  return output;
}

std::string javaVmVersion(const std::string& java) {
  std::string out;
  runTool({javaOf(java), "-XshowSettings:properties", "-version"}, &out);
  std::string key = "java.vm.version = ";
  size_t at = out.find(key);
  if (at == std::string::npos) return "";
  size_t end = out.find('\n', at);
  return out.substr(at + key.size(), end - at - key.size());
}

std::string java25() {
  std::string java = std::string(KPX_JAVA25_HOME) + "/bin/java";
  return access(java.c_str(), X_OK) == 0 ? java : "";
}

std::string javaMissingReason(const std::string& what) {
  return what + ": no JDK at " + KPX_JAVA25_HOME + " (set KPX_JAVA25_HOME when configuring)";
}

std::string jdkTool(const std::string& java, const std::string& tool) {
  std::string path = javaOf(java);
  size_t slash = path.rfind('/');
  return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + tool;
}

int jdkHeapDump(const JvmProcess& process, const std::string& path, std::string* output) {
  return runTool({jdkTool(process.java(), "jcmd"), std::to_string(process.pid()), "GC.heap_dump", path}, output);
}

JvmProcess::JvmProcess(const JvmRun& run) : myRun(run) {
  myResult.scratch = run.scratch.empty() ? makeScratch() : run.scratch;
  int fds[2];
  // Close-on-exec, so that the program's own copy of the write end does not
  // keep its standard input open once the test closes it.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  myStartMs = nowMs();
  myPid = spawn(commandLine(run, myResult.scratch), run.environment, myResult.scratch + "/home",
                myResult.scratch + "/stdout", myResult.scratch + "/stderr", fds[0], run.workingDirectory,
                run.fileSizeLimit);
  close(fds[0]);
  myStdin = fds[1];
}

JvmProcess::~JvmProcess() {
  if (myPid > 0) {
    kill(myPid, SIGKILL);
    waitpid(myPid, nullptr, 0);
  }
  if (myStdin >= 0) close(myStdin);
}

std::string JvmProcess::java() const { return javaOf(myRun.java); }

bool JvmProcess::waitForOutput(const std::string& text, int timeoutSeconds) {
  long deadline = nowMs() + timeoutSeconds * 1000L;
  while (nowMs() < deadline) {
    if (readFileText(myResult.scratch + "/stdout").find(text) != std::string::npos) return true;
    usleep(20000);
  }
  return false;
}

void JvmProcess::writeLine(const std::string& line) {
  // A program that has ended already closed its input: the write fails
  // (EPIPE) and the test goes on to read the program's end, instead of
  // the test process dying of SIGPIPE without a word.
  static const bool pipeSignalIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)pipeSignalIgnored;
  std::string text = line + "\n";
  if (myStdin >= 0 && write(myStdin, text.data(), text.size()) < 0) {
    close(myStdin);
    myStdin = -1;
  }
}

JvmResult JvmProcess::finish() {
  if (myStdin >= 0) {
    close(myStdin);
    myStdin = -1;
  }
  if (myPid > 0) {
    myResult.exitCode = await(myPid, myStartMs + myRun.timeoutSeconds * 1000L, &myResult.timedOut);
    myPid = -1;
  }
  myResult.out = readFileText(myResult.scratch + "/stdout");
  myResult.err = readFileText(myResult.scratch + "/stderr");
  myResult.log = readLogs(myResult.logDir());
  return myResult;
}

JvmResult runJvm(const JvmRun& run) {
  JvmProcess process(run);
  return process.finish();
}

std::string privateAgentOptions(const std::string& scratch, const std::string& options) {
  return "_no_java_version_check,logdir=" + scratch + "/log,tmpdir=" + scratch + "/tmp" +
         (options.empty() ? "" : "," + options);
}

}  // namespace kpxtest
