// The class-file load hook's cost (not run by ctest):
//   ./build/hook_bench [runs]
// 1. javac compiling a generated sample (some 2,400 loaded classes): plain
//    JVM, the agent with its defaults, the agent with disable_heap_sampling,
//    and a flight recording as the peer, interleaved; medians and ratios.
// 2. The agent's own statistics line of that compile (ms / processed).
// 3. The before-dumps of that compile replayed through the decision
//    procedure in this process (a JVM created here, the agent's code
//    attached), per class against parse + write alone: p50/p99/max.
// 4. One class defined through 10,000 fresh loaders: resident memory grown
//    between the 1,000th and the 10,000th loader, plain and with the agent.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <jni.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/java_run.h"
#include "classfile/ClassFile.h"
#include "classfile/ClassFileLoadHook.h"
#include "foundation/DataInput.h"
#include "foundation/DataOutput.h"
#include "foundation/KPXRuntimeException.h"
#include "foundation/LockHolder.h"
#include "foundation/XLock.h"
#include "startup/JvmtiUtils.h"

extern "C" jint Agent_OnAttach(JavaVM* vm, char* options, void* reserved);

namespace {

typedef jint (*CreateJavaVM)(JavaVM**, void**, void*);

double nowNs() { return kpxbench::nowMs() * 1e6; }

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> listFiles(const std::string& directory, const std::string& suffix) {
  std::vector<std::string> names;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      names.push_back(directory + "/" + name);
    }
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// Runs java with the arguments; the wall time in ms, stdout into *out.
double runJava(const std::vector<std::string>& arguments, const std::string& home, std::string* out) {
  kpxbench::JavaRun java = kpxbench::runJava(arguments, home, out != nullptr);
  if (out != nullptr) *out = java.out;
  if (!java.succeeded()) {
    fprintf(stderr, "run failed (status %d): %s\n", java.status, arguments.empty() ? "" : arguments[0].c_str());
    exit(1);
  }
  return java.ms;
}

using kpxbench::median;
using kpxbench::nowMs;

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(p * (values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

bool parseAndWrite(const std::string& bytes) {
  XVector<unsigned char, 10> in(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  try {
    DataInput input(in);
    ClassFile cf(input);
    if (cf.isBroken()) return false;
    XVector<unsigned char, 10> out(4096);
    DataOutput output(out);
    cf.writeClass(output);
    return true;
  } catch (const KPXRuntimeException&) {
    return false;
  }
}

void throughHook(const std::string& name, const std::string& bytes) {
  int newLength = 0;
  unsigned char* newBytes = nullptr;
  try {
    LockHolder lock(&ourLock, "hook_bench:1");
    classFileLoadHookHandlerImpl(name.c_str(), static_cast<int>(bytes.size()),
                                 reinterpret_cast<const unsigned char*>(bytes.data()), &newLength, &newBytes, true,
                                 false);
  } catch (const KPXRuntimeException&) {
  }
  if (newBytes != nullptr) deallocate(newBytes);
}

// The internal name of a class file, empty when the model cannot read it.
std::string internalName(const std::string& bytes) {
  XVector<unsigned char, 10> in(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  try {
    DataInput input(in);
    ClassFile cf(input);
    if (cf.isBroken()) return "";
    return cf.getSignature().text;
  } catch (const KPXRuntimeException&) {
    return "";
  }
}

bool startEmbeddedAgent(const std::string& scratch) {
  void* libjvm = dlopen(KPX_LIBJVM, RTLD_NOW | RTLD_GLOBAL);
  if (libjvm == nullptr) return false;
  CreateJavaVM create = reinterpret_cast<CreateJavaVM>(dlsym(libjvm, "JNI_CreateJavaVM"));
  if (create == nullptr) return false;
  JavaVM* vm = nullptr;
  jint created = JNI_ERR;
  std::thread([&] {
    JavaVMOption options[] = {{const_cast<char*>("-Xmx256m"), nullptr}};
    JavaVMInitArgs args;
    args.version = JNI_VERSION_1_8;
    args.nOptions = 1;
    args.options = options;
    args.ignoreUnrecognized = JNI_FALSE;
    JNIEnv* env = nullptr;
    created = create(&vm, reinterpret_cast<void**>(&env), &args);
    if (created == JNI_OK) vm->DetachCurrentThread();
  }).join();
  if (created != JNI_OK) return false;
  JNIEnv* env = nullptr;
  if (vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) return false;
  std::string options =
      "_no_java_version_check,quiet,logdir=" + scratch + "/replay-log,tmpdir=" + scratch + "/tmp";
  return Agent_OnAttach(vm, const_cast<char*>(options.c_str()), nullptr) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? atoi(argv[1]) : 5;
  if (runs < 1) runs = 1;
  char pattern[] = "/tmp/kpxhookbenchXXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  std::string scratch = pattern;
  std::string home = scratch + "/home";
  for (const char* sub : {"/home", "/log", "/tmp", "/out", "/replay-log", "/dump-log"}) {
    mkdir((scratch + sub).c_str(), 0700);
  }
  setenv("TESSARO_HOME", home.c_str(), 1);
  std::string agentPrefix = std::string("-agentpath:") + KPX_AGENT_LIBRARY + "=_no_java_version_check,quiet,tmpdir=" +
                            scratch + "/tmp,logdir=";
  std::vector<std::string> javac = {"-m", "jdk.compiler/com.sun.tools.javac.Main", "-d", scratch + "/out",
                                    std::string("@") + KPX_SAMPLE_FILES};
  auto with = [&](std::vector<std::string> first) {
    first.insert(first.end(), javac.begin(), javac.end());
    return first;
  };
  struct Config {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<double> ms;
  };
  std::vector<Config> configs = {
      {"plain", with({}), {}},
      {"agent, defaults", with({agentPrefix + scratch + "/log"}), {}},
      {"agent, disable_heap_sampling", with({agentPrefix + scratch + "/log,disable_heap_sampling"}), {}},
      {"-XX:StartFlightRecording", with({"-XX:StartFlightRecording"}), {}},
  };
  runJava(configs[1].arguments, home, nullptr);  // writes the runtime archive
  for (int i = 0; i < runs; i++) {
    for (Config& c : configs) c.ms.push_back(runJava(c.arguments, home, nullptr));
  }
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  double plainMs = median(configs[0].ms);
  double jfrMs = median(configs[3].ms);
  printf("javac on the generated sample, median of %d (load average %.2f)\n", runs, load[0]);
  printf("  %-32s %9s %9s %9s\n", "", "ms", "x plain", "x JFR");
  for (Config& c : configs) {
    double ms = median(c.ms);
    printf("  %-32s %9.0f %9.2f %9.2f\n", c.name, ms, ms / plainMs, ms / jfrMs);
  }

  std::string dumpDir = scratch + "/dump";
  runJava(with({agentPrefix + scratch + "/dump-log,_dump_classes=" + dumpDir}), home, nullptr);
  std::string log;
  for (const std::string& file : listFiles(scratch + "/log", ".log")) log += readAll(file);
  std::smatch match;
  std::string last;
  std::regex statistics("total classes: processed=([0-9]+) instrumented=([0-9]+) ([0-9]+)ms");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), statistics); it != std::sregex_iterator(); ++it) {
    last = it->str();
    match = *it;
  }
  if (!last.empty()) {
    double processed = std::stod(match[1].str());
    printf("  agent statistics (last line of the runs): %s = %.3f ms per class\n", last.c_str(),
           std::stod(match[3].str()) / processed);
  }

  std::vector<std::string> dumps = listFiles(dumpDir, "_before.class");
  if (!startEmbeddedAgent(scratch)) {
    fprintf(stderr, "cannot start the embedded JVM\n");
    return 1;
  }
  std::vector<double> ratios;
  std::vector<double> hookNs;
  std::string worst;
  double worstRatio = 0;
  for (const std::string& path : dumps) {
    std::string bytes = readAll(path);
    std::string name = internalName(bytes);
    if (name.empty()) continue;
    double bestPlain = 1e30, bestHook = 1e30;
    for (int round = 0; round < 3; round++) {
      double t0 = nowNs();
      parseAndWrite(bytes);
      double t1 = nowNs();
      throughHook(name, bytes);
      double t2 = nowNs();
      bestPlain = std::min(bestPlain, t1 - t0);
      bestHook = std::min(bestHook, t2 - t1);
    }
    ratios.push_back(bestHook / std::max(1.0, bestPlain));
    if (ratios.back() > worstRatio) {
      worstRatio = ratios.back();
      worst = name;
    }
    hookNs.push_back(bestHook);
  }
  if (!ratios.empty()) {
    printf("replay of %zu before-dumps through the decision procedure, per class, x (parse + write):\n",
           ratios.size());
    printf("  p50 %.2f  p99 %.2f  max %.2f   (hook time per class: p50 %.0f us, max %.0f us)\n",
           percentile(ratios, 0.5), percentile(ratios, 0.99), percentile(ratios, 1.0),
           percentile(hookNs, 0.5) / 1000, percentile(hookNs, 1.0) / 1000);
    printf("  highest ratio: %s\n", worst.c_str());
  }

  std::vector<std::string> loaders = {"-Xmx256m", "-cp", KPX_LOADERS_CLASSES, "Loaders"};
  std::vector<std::string> loadersAgent = loaders;
  loadersAgent.insert(loadersAgent.begin(), agentPrefix + scratch + "/log");
  for (int i = 0; i < 2; i++) {
    std::string out;
    runJava(i == 0 ? loaders : loadersAgent, home, &out);
    long at1000 = 0, at10000 = 0;
    if (sscanf(out.c_str(), "%ld %ld", &at1000, &at10000) == 2) {
      printf("  10,000 loaders, %-10s RSS after 1,000: %ld kB, after 10,000: %ld kB (%.0f bytes per loader)\n",
             i == 0 ? "plain:" : "agent:", at1000, at10000, (at10000 - at1000) * 1024.0 / 9000);
    }
  }
  std::string cleanup = "rm -rf '" + scratch + "'";
  if (system(cleanup.c_str()) != 0) return 1;
  fflush(stdout);
  _exit(0);
}
