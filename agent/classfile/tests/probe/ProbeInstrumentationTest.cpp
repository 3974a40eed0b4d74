// Probe callbacks on javac-compiled fixtures: one row per probe, the target
// classes instrumented by it, run under -Xverify:all; what each callback
// received and each call's result are compared with the expected text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ProbeTestSupport.h"
#include "classfile/ClassFile.h"
#include "classfile/ProbeInstrumentation.h"

using namespace kpxtest;

namespace {

const char* const OBJ = "Ljava/lang/Object;";
const char* const THROWABLE = "Ljava/lang/Throwable;";

struct Row {
  const char* name;
  ProbeSpec spec;
  std::vector<std::string> classes;
  const char* calls;
  const char* expected;
  // The probe class itself is loaded inactive: its callbacks go neutral.
  bool neutral = false;
};

ProbeSpec spec(const char* className) {
  ProbeSpec s;
  s.className = className;
  return s;
}

std::vector<Row> rows() {
  std::vector<Row> out;
  {
    ProbeSpec s = spec("pp/EnterAll");
    s.onEnter =
        "(Ljava/lang/Object;JIDLjava/lang/Object;[Ljava/lang/Object;Ljava/lang/Object;Ljava/lang/String;"
        "Ljava/lang/String;Ljava/lang/String;Ljava/lang/Class;)V";
    s.enterParameters = {param(CPK_PARAM, OBJ, 1),        param(CPK_PARAM, "J", 2),
                         param(CPK_PARAM, "I", 1),        param(CPK_PARAM, "D", 1),
                         param(CPK_PARAM, OBJ, 9),        param(CPK_PARAMS, "[Ljava/lang/Object;"),
                         param(CPK_THIS, OBJ),            param(CPK_METHOD_NAME, "Ljava/lang/String;"),
                         param(CPK_METHOD_SIGNATURE, "Ljava/lang/String;"),
                         param(CPK_METHOD_PARAMETER_TYPES, "Ljava/lang/String;"),
                         param(CPK_CLASS_REF, "Ljava/lang/Class;")};
    s.methods = {"add", "mix", "hello", "dbl", "<init>"};
    out.push_back({"onEnter kinds", s, {"pt/Target"}, "add mix hello dbl ctor",
                   "onEnter p1=Integer:3 p2=4 p1i=3 p1d=0.0 p9=null params=[3, 4] this=null add (II)I (int, int) class pt.Target\n"
                   "add = Integer:7\n"
                   "onEnter p1=Integer:1 p2=0 p1i=1 p1d=0.0 p9=null params=[1] this=Target#0 <init> (I)V (int) class pt.Target\n"
                   "onEnter p1=Boolean:true p2=65 p1i=0 p1d=0.0 p9=null params=[true, A, 1.5, 2.5, 3, 4, 100, s] this=Target#1 mix (ZCFDBSJLjava/lang/String;)J (boolean, char, float, double, byte, short, long, java.lang.String) class pt.Target\n"
                   "mix = Long:172\n"
                   "onEnter p1=Integer:2 p2=0 p1i=2 p1d=0.0 p9=null params=[2] this=Target#0 <init> (I)V (int) class pt.Target\n"
                   "onEnter p1=String:w p2=0 p1i=0 p1d=0.0 p9=null params=[w] this=Target#2 hello (Ljava/lang/String;)V (java.lang.String) class pt.Target\n"
                   "hello w\n"
                   "hello = null\n"
                   "onEnter p1=Integer:8 p2=0 p1i=8 p1d=0.0 p9=null params=[8] this=Target#0 <init> (I)V (int) class pt.Target\n"
                   "onEnter p1=Float:1.25 p2=0 p1i=0 p1d=1.25 p9=null params=[1.25] this=Target#8 dbl (F)D (float) class pt.Target\n"
                   "dbl = Double:2.5\n"
                   "onEnter p1=Integer:5 p2=0 p1i=5 p1d=0.0 p9=null params=[5] this=Target#0 <init> (I)V (int) class pt.Target\n"
                   "onEnter p1=null p2=0 p1i=0 p1d=0.0 p9=null params=[] this=Target#5 <init> ()V () class pt.Target\n"
                   "ctor = Integer:5\n"});
  }
  {
    ProbeSpec s = spec("pp/OutParams");
    s.onEnter = "([Ljava/lang/Object;)V";
    s.enterParameters = {param(CPK_PARAMS, "[Ljava/lang/Object;", -1, true)};
    s.methods = {"add", "out", "str"};
    out.push_back({"onEnter out params", s, {"pt/Target"}, "add out str",
                   "onEnter [3, 4]\n"
                   "add = Integer:207\n"
                   "onEnter [1, a, 2]\n"
                   "out 101 a# 1002\n"
                   "out = null\n"
                   "onEnter [x]\n"
                   "str = String:x#!\n"});
  }
  {
    ProbeSpec s = spec("pp/ReturnObserve");
    s.onEnter = "()I";
    s.onReturn = "(Ljava/lang/Object;IJIJLjava/lang/Object;Ljava/lang/Throwable;)V";
    s.returnParameters = {param(CPK_RETURN_VALUE, OBJ),       param(CPK_PARAM, "I", 1),
                          param(CPK_PARAM, "J", 2),           param(CPK_ON_ENTER_RESULT, "I"),
                          param(CPK_METHOD_TIME_MS, "J"),     param(CPK_THIS, OBJ),
                          param(CPK_THROWN_EXCEPTION, THROWABLE)};
    s.onEnterResultUsed = true;
    s.methodTimeUsed = true;
    s.methods = {"add", "reassign", "inc", "hello", "str", "dbl", "three", "sw"};
    out.push_back({"onReturn kinds", s, {"pt/Target"}, "add reassign inc hello str dbl three sw",
                   "onEnter\n"
                   "onReturn rv=Integer:7 p1=3 p2=4 entered=42 ms=7 this=null none=null\n"
                   "add = Integer:7\n"
                   "onEnter\n"
                   "onReturn rv=Integer:21 p1=5 p2=10 entered=42 ms=7 this=Target#3 none=null\n"
                   "reassign = Integer:21\n"
                   "onEnter\n"
                   "onReturn rv=Integer:8 p1=7 p2=0 entered=42 ms=7 this=Target#4 none=null\n"
                   "inc = Integer:8\n"
                   "onEnter\n"
                   "hello w\n"
                   "onReturn rv=null p1=0 p2=0 entered=42 ms=7 this=Target#2 none=null\n"
                   "hello = null\n"
                   "onEnter\n"
                   "onReturn rv=String:x! p1=0 p2=0 entered=42 ms=7 this=Target#7 none=null\n"
                   "str = String:x!\n"
                   "onEnter\n"
                   "onReturn rv=Double:2.5 p1=0 p2=0 entered=42 ms=7 this=Target#8 none=null\n"
                   "dbl = Double:2.5\n"
                   "onEnter\n"
                   "onReturn rv=Integer:10 p1=0 p2=0 entered=42 ms=7 this=Target#9 none=null\n"
                   "onEnter\n"
                   "onReturn rv=Integer:11 p1=1 p2=0 entered=42 ms=7 this=Target#9 none=null\n"
                   "onEnter\n"
                   "onReturn rv=Integer:12 p1=2 p2=0 entered=42 ms=7 this=Target#9 none=null\n"
                   "three = String:10,11,12\n"
                   "onEnter\n"
                   "onReturn rv=Integer:101 p1=1 p2=0 entered=42 ms=7 this=Target#9 none=null\n"
                   "onEnter\n"
                   "onReturn rv=Integer:10 p1=7 p2=0 entered=42 ms=7 this=Target#9 none=null\n"
                   "sw = String:101,10\n"});
  }
  {
    ProbeSpec s = spec("pp/ReturnReplace");
    s.onReturn = "(IJ)I";
    s.returnParameters = {param(CPK_RETURN_VALUE, "I"), param(CPK_RETURN_VALUE, "J")};
    s.callbackReturnType = "I";
    out.push_back({"onReturn replaces the value", s, {"pt/Target"}, "add inc three str fail0",
                   "onReturn rv=7 wide=7\n"
                   "add = Integer:70\n"
                   "onReturn rv=8 wide=8\n"
                   "inc = Integer:80\n"
                   "onReturn rv=10 wide=10\n"
                   "onReturn rv=11 wide=11\n"
                   "onReturn rv=12 wide=12\n"
                   "three = String:100,110,120\n"
                   "str = String:x!\n"
                   "onReturn rv=3 wide=3\n"
                   "fail0 = Integer:30\n"});
  }
  {
    ProbeSpec s = spec("pp/ExceptionObserve");
    s.onException = "(Ljava/lang/Throwable;Ljava/lang/Object;Ljava/lang/Object;Ljava/lang/Object;)V";
    s.exceptionParameters = {param(CPK_THROWN_EXCEPTION, THROWABLE), param(CPK_PARAM, OBJ, 1), param(CPK_THIS, OBJ),
                             param(CPK_RETURN_VALUE, OBJ)};
    s.methods = {"fail", "<init>"};
    out.push_back({"onUncaughtException rethrows", s, {"pt/Target"}, "fail1 fail0 ctorString ctorNull",
                   "onUncaughtException IllegalStateException:boom1 p1=Integer:1 this=Target#6 rv=null\n"
                   "fail1 = threw IllegalStateException:boom1\n"
                   "fail0 = Integer:3\n"
                   "ctorString = Integer:3\n"
                   "onUncaughtException IllegalArgumentException:null name p1=null this=Target#0 rv=null\n"
                   "ctorNull = threw IllegalArgumentException:null name\n"});
  }
  {
    ProbeSpec s = spec("pp/ExceptionDiscard");
    s.onException = "(Ljava/lang/Throwable;)I";
    s.exceptionParameters = {param(CPK_THROWN_EXCEPTION, THROWABLE)};
    s.onReturn = "(I)I";
    s.returnParameters = {param(CPK_RETURN_VALUE, "I")};
    s.callbackReturnType = "I";
    s.discard = true;
    s.methods = {"fail"};
    out.push_back({"onUncaughtException discards", s, {"pt/Target"}, "fail1 fail0",
                   "onUncaughtException IllegalStateException:boom1\n"
                   "fail1 = Integer:-1\n"
                   "fail0 = Integer:3\n"});
  }
  {
    ProbeSpec s = spec("pp/ExitBoth");
    s.onReturn = s.onException = "(Ljava/lang/Object;Ljava/lang/Throwable;J)V";
    s.returnParameters = s.exceptionParameters = {param(CPK_RETURN_VALUE, OBJ), param(CPK_THROWN_EXCEPTION, THROWABLE),
                                                  param(CPK_METHOD_TIME_MS, "J")};
    s.hasOnExit = true;
    s.methodTimeUsed = true;
    s.methods = {"fail", "add", "hello"};
    out.push_back({"onExit on both paths", s, {"pt/Target"}, "fail1 fail0 add hello",
                   "onExit rv=null t=IllegalStateException:boom1 ms=7\n"
                   "fail1 = threw IllegalStateException:boom1\n"
                   "onExit rv=Integer:3 t=null ms=7\n"
                   "fail0 = Integer:3\n"
                   "onExit rv=Integer:7 t=null ms=7\n"
                   "add = Integer:7\n"
                   "hello w\n"
                   "onExit rv=null t=null ms=7\n"
                   "hello = null\n"});
  }
  {
    ProbeSpec s = spec("pp/InstanceOfProbe");
    s.onEnter = "(Ljava/lang/Object;)V";
    s.enterParameters = {param(CPK_THIS, OBJ)};
    s.onReturn = "(Ljava/lang/Object;Ljava/lang/Object;)V";
    s.returnParameters = {param(CPK_RETURN_VALUE, OBJ), param(CPK_THIS, OBJ)};
    s.instanceOf = "java/lang/Runnable";
    s.methods = {"twice"};
    out.push_back({"instance-of test at run time", s, {"pt/Sub"}, "sub sub2",
                   "sub = Integer:6\n"
                   "onEnter Sub2\n"
                   "onReturn Integer:8 Sub2\n"
                   "sub2 = Integer:8\n"});
  }
  {
    ProbeSpec s = spec("pp/InstanceOfDiscard");
    s.onException = "(Ljava/lang/Throwable;)I";
    s.exceptionParameters = {param(CPK_THROWN_EXCEPTION, THROWABLE)};
    s.callbackReturnType = "I";
    s.discard = true;
    s.instanceOf = "java/lang/Runnable";
    s.methods = {"boom"};
    out.push_back({"instance-of test in a discarding handler", s, {"pt/Sub"}, "subBoom sub2Boom",
                   "subBoom = threw IllegalStateException:sub1\n"
                   "onUncaughtException IllegalStateException:sub2\n"
                   "sub2Boom = Integer:77\n"});
  }
  {
    ProbeSpec s = spec("pp/ClassRefProbe");
    s.onEnter = "(Ljava/lang/Class;Ljava/lang/String;)V";
    s.enterParameters = {param(CPK_CLASS_REF, "Ljava/lang/Class;"), param(CPK_METHOD_NAME, "Ljava/lang/String;")};
    out.push_back({"ClassRef in a version 48 class", s, {"pt/Old"}, "old",
                   "onEnter class pt.Old name\n"
                   "old = String:old\n"});
  }
  {
    ProbeSpec s = spec("pp/Neutral");
    s.onEnter = "()I";
    s.onReturn = "(I)I";
    s.returnParameters = {param(CPK_RETURN_VALUE, "I")};
    s.onException = "(Ljava/lang/Throwable;)I";
    s.exceptionParameters = {param(CPK_THROWN_EXCEPTION, THROWABLE)};
    s.callbackReturnType = "I";
    s.discard = true;
    s.methods = {"add", "fail"};
    Row row{"inactive probe: neutral callbacks", s, {"pt/Target", "pp/Neutral"}, "add fail1 fail0",
                   "add = Integer:7\n"
                   "fail1 = threw IllegalStateException:boom1\n"
                   "fail0 = Integer:3\n"};
    row.neutral = true;
    out.push_back(row);
  }
  {
    ProbeSpec s = spec("pp/NeutralExit");
    s.onReturn = s.onException = "(ILjava/lang/Throwable;)I";
    s.returnParameters = s.exceptionParameters = {param(CPK_RETURN_VALUE, "I"), param(CPK_THROWN_EXCEPTION, THROWABLE)};
    s.callbackReturnType = "I";
    s.discard = true;
    s.hasOnExit = true;
    s.methods = {"add", "fail"};
    Row row{"inactive probe: neutral onExit", s, {"pt/Target", "pp/NeutralExit"}, "add fail1 fail0",
                   "add = Integer:7\n"
                   "fail1 = threw IllegalStateException:boom1\n"
                   "fail0 = Integer:3\n"};
    row.neutral = true;
    out.push_back(row);
  }
  {
    ProbeSpec s = spec("pp/NeutralEnters");
    Row row{"inactive probe: neutral onEnter values", s, {"pp/NeutralEnters"}, "enters",
                   "enters = String:-1 -1 -1 -1 false 0 0.0 0.0 null null\n"};
    row.neutral = true;
    out.push_back(row);
  }
  return out;
}

class ProbeRun : public testing::TestWithParam<Row> {};

TEST_P(ProbeRun, CallbacksReceiveWhatTheirKindsSay) {
  const Row& row = GetParam();
  Probe probe = makeProbe(row.spec);
  std::string name = row.name;
  for (char& c : name) c = isalnum(static_cast<unsigned char>(c)) ? c : '_';
  std::string dir = freshDirectory(name);
  for (const std::string& cls : row.classes) {
    std::vector<unsigned char> bytes = fixtureClass(cls);
    if (cls == "pt/Old") bytes[7] = 48;  // major version 48
    std::vector<unsigned char> out;
    if (cls == row.spec.className) {
      std::unique_ptr<ClassFile> probeClass = parseClass(bytes);
      makeProbeCallbackMethodsEmpty(probe.descriptor.get(), probeClass.get());
      out = writeClass(*probeClass);
    } else {
      bool changed = false;
      out = instrument(bytes, probe.descriptor.get(), &changed);
      EXPECT_TRUE(changed) << cls;
      if (cls == "pt/Old") {
        EXPECT_EQ(out[7], 49);
      }
    }
    writeFileBytes(dir + "/" + cls + ".class", out);
  }
  int status;
  std::string output = runJava(dir + ":" + KPX_PROBE_FIXTURES + "/classes", std::string("pt.Main ") + row.calls, &status);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, row.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, ProbeRun, testing::ValuesIn(rows()), [](const testing::TestParamInfo<Row>& info) {
  std::string name = info.param.name;
  for (char& c : name) c = isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
});

}  // namespace
