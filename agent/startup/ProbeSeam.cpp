// The probe seam; see ProbeSeam.h.
#include "startup/ProbeSeam.h"

#include "foundation/Logger.h"
#include "probes/ClassLoadingProbe.h"
#include "probes/JavaObjectMap.h"
#include "probes/Probes.h"
#include "startup/ProbeActivity.h"

void probesAppendClassPathElement(const XStringImpl<char>& element) {
  Probes::ourProbeClassPathElements.push(element);
}

void probesReadIgnoredPrefixesAndBCIFilter() { Probes::readIgnoredPrefixesAndBCIFilter(); }

namespace {

// The reasons are only in the log, which a user may never open.
void tellProbesRefused(int refused) {
  XStringImpl<char> line;
  line.appendLong(refused);
  line = line + (refused == 1 ? " probe refused" : " probes refused");
  XStringImpl<char> logFile = Logger::openLogFilePath();
  Logger::printNotice(logFile.length > 0 ? line + ", see the log file: " + logFile
                                         : line + ", see the \"Error:\" lines above");
}

}  // namespace

void probesRegisterStartupProbes(int status) {
  const XVectorSafe<XStringImpl<char> >& names = ourProbe2ActivityMode.probeNames;
  // One probe's faults must not keep the others out, so each gets a result
  // of its own; the summary line covers them all.
  XVector<ProbeCreationResult*, 10> results;
  struct Owner {
    XVector<ProbeCreationResult*, 10>& results;
    ~Owner() {
      for (int i = 0; i < results.length; i++) delete results.items[i];
    }
  } owner{results};
  for (int i = 0; i < names.length; i++) results.push(new ProbeCreationResult());
  XVectorSafe<XStringImpl<char> > absent;
  Probes::createProbeDescriptorsEach(&names, static_cast<PROBE_STATUS>(status), &results, &absent);
  ProbeCreationResult summary;
  int refused = 0;
  for (int i = 0; i < results.length; i++) {
    ProbeCreationResult* result = results.items[i];
    if (result->isOK()) Probes::addProbes(result);
    XStringImpl<char> errors = result->getAllErrors();
    if (errors.length > 0) Logger::message(errors);
    if (!result->isOK()) {
      refused++;
      continue;
    }
    for (int t = 0; t < result->registeredTopProbes.length; t++) {
      summary.registeredTopProbes.push(result->registeredTopProbes.items[t]);
    }
  }
  if (absent.length > 0) {
    XStringImpl<char> line("Built-in probes not part of this agent, left out:");
    for (int i = 0; i < absent.length; i++) {
      line.append(i == 0 ? " " : ", ");
      // Every one is in the built-in package: shown as ".Name".
      const XStringImpl<char>& name = absent.items[i];
      line.append(name.substring(static_cast<int>(sizeof(BUILTIN_PROBE_PACKAGE) - 1), name.length));
    }
    Logger::message(line);
  }
  if (summary.registeredTopProbes.length > 0) summary.logRegisteredProbeClasses();
  if (refused > 0) tellProbesRefused(refused);
}

// Its failure text is already in the log.
void probesRetransformAfterAttach(JNIEnv* jni) {
  Probes::retransformClassesForChangedProbes(jni, "apply probes after attach", true);
}

void probesOnClassPrepare(JNIEnv* jni, jclass klass) { ClassLoadingProbe::onClassPrepare(NoLock(), jni, klass); }

void probesOnClassUnload(jlong tag) { ClassLoadingProbe::onClassUnload(tag); }

void probesOnObjectFree(jlong tag) { JavaObjectMap::onObjectFree(tag); }
