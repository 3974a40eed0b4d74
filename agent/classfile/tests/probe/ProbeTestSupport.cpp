// Test support for the probe instrumentation; see ProbeTestSupport.h.
#include "ProbeTestSupport.h"

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "agent/classfile/tests/RunCommand.h"
#include "classfile/ClassFile.h"
#include "classfile/ProbeInstrumentation.h"
#include "db/DB.h"
#include "foundation/DataInput.h"
#include "foundation/DataOutput.h"
#include "foundation/LockHolder.h"

namespace fs = std::filesystem;

namespace kpxtest {

CallbackParameter param(CallbackParameterKind kind, const std::string& type, int index, bool out) {
  CallbackParameter p;
  p.kind = kind;
  p.type = XStringImpl<char>(type.c_str());
  p.index = index;
  p.out = out;
  return p;
}

static XVectorSafe<CallbackParameter>* listOf(const std::string& descriptor, const std::vector<CallbackParameter>& in) {
  if (descriptor.empty()) return nullptr;
  auto* list = new XVectorSafe<CallbackParameter>();
  for (const CallbackParameter& p : in) list->push(p);
  return list;
}

Probe makeProbe(const ProbeSpec& spec) {
  Probe probe;
  std::string dotted = spec.className;
  for (char& c : dotted) c = c == '/' ? '.' : c;
  probe.top = std::make_unique<TopProbe>(XStringImpl<char>(dotted.c_str()), PROBE_ACTIVITY_MODE_ON);
  XVectorSafe<XStringImpl<char> > exceptions;
  for (const std::string& e : spec.callbackExceptions) exceptions.push(XStringImpl<char>(e.c_str()));
  probe.descriptor = std::make_unique<ProbeDescriptor>(
      XStringImpl<char>(spec.className.c_str()), XStringImpl<char>(spec.onEnter.c_str()),
      XStringImpl<char>(spec.onReturn.c_str()), XStringImpl<char>(spec.onException.c_str()),
      listOf(spec.onEnter, spec.enterParameters), listOf(spec.onReturn, spec.returnParameters),
      listOf(spec.onException, spec.exceptionParameters), spec.onEnterResultUsed, spec.methodTimeUsed, spec.discard,
      XStringImpl<char>(spec.callbackReturnType.c_str()), XStringImpl<char>(spec.instanceOf.c_str()), &exceptions,
      probe.top.get(), spec.hasOnExit);
  for (const std::string& m : spec.methods) {
    bool exclude = !m.empty() && m[0] == '-';
    std::string name = exclude ? m.substr(1) : m;
    probe.descriptor->addMethodPattern(XStringImpl<char>("*"), XStringImpl<char>(name.c_str()), XStringImpl<char>("*"),
                                       XStringImpl<char>("*"), XStringImpl<char>(""), XStringImpl<char>(""), exclude);
  }
  return probe;
}

std::vector<unsigned char> readFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFileBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::vector<unsigned char> fixtureClass(const std::string& internalName) {
  return readFileBytes(std::string(KPX_PROBE_FIXTURES) + "/classes/" + internalName + ".class");
}

std::unique_ptr<ClassFile> parseClass(const std::vector<unsigned char>& bytes) {
  XVector<unsigned char, 10> v(bytes.empty() ? 1 : static_cast<int>(bytes.size()));
  for (unsigned char b : bytes) v.push(b);
  DataInput in(v);
  return std::make_unique<ClassFile>(in);
}

std::vector<unsigned char> writeClass(ClassFile& cls) {
  XVector<unsigned char, 10> v;
  DataOutput out(v);
  cls.writeClass(out);
  return std::vector<unsigned char>(v.items, v.items + v.length);
}

void ensureDatabase() {
  if (ourDB == nullptr) DB::createAndInitializeDB(3600);
}

std::vector<unsigned char> instrument(const std::vector<unsigned char>& bytes, const ProbeDescriptor* probe,
                                      bool* changed) {
  ensureDatabase();
  std::unique_ptr<ClassFile> cls = parseClass(bytes);
  XVector<int, 10> including;
  XVector<int, 10> excluding;
  for (int i = 0; i < probe->excludePatterns.length; i++) (probe->excludePatterns[i] ? excluding : including).push(i);
  LockHolder lock(&ourLock, "ProbeTestSupport:1");
  *changed = instrumentClassByProbeDescriptor(probe, &including, &excluding, cls.get());
  return writeClass(*cls);
}

std::string runJava(const std::string& classPath, const std::string& arguments, int* status) {
  std::string command = "timeout -k 5 40 " + std::string(KPX_JAVA) +
                        " -Xverify:all -XX:-UsePerfData -Xshare:auto -cp " + classPath + " " + arguments + " 2>&1";
  return kpxtest::runCommand(command, status);
}

std::string freshDirectory(const std::string& name) {
  fs::path dir = fs::path(KPX_PROBE_FIXTURES) / "runs" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string();
}

}  // namespace kpxtest
