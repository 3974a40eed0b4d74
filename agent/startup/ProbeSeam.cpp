// The probe seam; see ProbeSeam.h.
#include "startup/ProbeSeam.h"

#include "foundation/LockHolder.h"
#include "foundation/Logger.h"
#include "probes/ClassLoadingProbe.h"
#include "probes/JavaObjectMap.h"
#include "probes/Probes.h"
#include "probes/RegistryLock.h"
#include "startup/Options.h"
#include "startup/ProbeActivity.h"

void probesAppendClassPathElement(const XStringImpl<char>& element, bool boot) {
  Probes::appendClassPathElement(element, boot ? PROBE_CLASS_HOME_BOOT : PROBE_CLASS_HOME_SYSTEM);
}

void probesReadIgnoredPrefixesAndBCIFilter() { Probes::readIgnoredPrefixesAndBCIFilter(); }

namespace {

// The top probes registered at start, listed once those that cannot link
// are taken back. Records are never deleted.
XVector<TopProbe*, 10> ourStartupTopProbes;

}  // namespace

void probesForgetLoadSettings() {
  LockHolder lock(&ourLock, "ProbeSeam:forget");
  Probes::ourProbeClassPathElements.clear();
  Probes::ourProbeClassPathHomes.clear();
  Probes::ourIgnoredPrefixes.clear();
  Probes::ourIncludedPrefixes.clear();
  ourStartupTopProbes.clear();
  // Probes registered but not yet applied to the loaded classes: the next
  // attach registers its own afresh, as a first one would.
  XVector<ProbeDescriptor*, 10>& registered = Probes::ourProbeDescriptors;
  for (int i = registered.length - 1; i >= 0; i--) {
    ProbeDescriptor* descriptor = registered.items[i];
    if (descriptor->status != PROBE_STATUS_ADDED) continue;
    registered.removeRange(i, i + 1);
    delete descriptor;
  }
}

namespace {

// Start-up probes refused at registration; told together with those
// refused when the JVM can first look up the classes they link against.
int ourStartupProbesRefused = 0;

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
  ourStartupTopProbes.clear();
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
      ourStartupTopProbes.push(result->registeredTopProbes.items[t]);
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
  ourStartupProbesRefused = refused;
}

namespace {

// Takes back the registered probes whose classes cannot be loaded; their
// top probes' names go to `names`.
void refuseProbesThatCannotLink(JNIEnv* jni, const XVector<ProbeDescriptor*, 10>& registered,
                                XVectorSafe<XStringImpl<char> >& names) {
  // Holds errors only: the descriptors stay the registry's.
  ProbeCreationResult result;
  XVector<ProbeDescriptor*, 10> refused;
  Probes::checkProbeLinks(jni, registered, 0, &result, &refused);
  if (result.isOK()) return;
  Logger::message(result.getAllErrors());
  for (int r = 0; r < refused.length; r++) {
    const XStringImpl<char>& name = refused.items[r]->topProbe->name;
    bool listed = false;
    for (int n = 0; n < names.length && !listed; n++) listed = names.items[n] == name;
    if (!listed) names.push(name);
  }
  XVectorSafe<XStringImpl<char> > removed;
  bool retransform = false;
  for (int n = 0; n < names.length; n++) {
    if (Probes::removeProbes(names.items[n], &removed)) retransform = true;
  }
  Logger::message(XStringImpl<char>("Probes refused, their classes cannot be loaded: ") + joinArray(&names, ", "));
  if (retransform) Probes::retransformClassesForChangedProbes(jni, "refused probes", false);
}

// The start-up probes that stay registered, listed once.
void logStartupProbes(const XVectorSafe<XStringImpl<char> >& refused) {
  ProbeCreationResult summary;
  for (int t = 0; t < ourStartupTopProbes.length; t++) {
    TopProbe* top = ourStartupTopProbes.items[t];
    bool taken = false;
    for (int r = 0; r < refused.length && !taken; r++) taken = refused.items[r] == top->name;
    if (!taken) summary.registeredTopProbes.push(top);
  }
  ourStartupTopProbes.clear();
  if (summary.registeredTopProbes.length > 0) summary.logRegisteredProbeClasses();
}

}  // namespace

void probesCheckStartupProbes(JNIEnv* jni) {
  // Only the runtime archive otherwise, which holds the agent's own classes.
  if (ourOptions.probeBootClassPath.length > 0) Probes::warnOfProgramClassesOnBootPath(jni);
  XVector<ProbeDescriptor*, 10> registered;
  {
    LockHolder lock(&ourLock, PROBES_LOCK_PLACE("ProbeSeam"));
    for (int d = 0; d < Probes::ourProbeDescriptors.length; d++) {
      ProbeDescriptor* descriptor = Probes::ourProbeDescriptors.items[d];
      if (descriptor->linkedClasses.length > 0) registered.push(descriptor);
    }
  }
  int refusedBefore = ourStartupProbesRefused;
  ourStartupProbesRefused = 0;
  XVectorSafe<XStringImpl<char> > refused;
  if (registered.length > 0) refuseProbesThatCannotLink(jni, registered, refused);
  logStartupProbes(refused);
  if (refusedBefore + refused.length > 0) tellProbesRefused(refusedBefore + refused.length);
}

// Its failure text is already in the log.
void probesRetransformAfterAttach(JNIEnv* jni) {
  Probes::retransformClassesForChangedProbes(jni, "apply probes after attach", true);
}

// Its failure lines are already in the log.
void probesRetransformAtStart(JNIEnv* jni) { Probes::retransformClassesAtStart(jni); }

void probesOnClassLoad(JNIEnv* jni, jclass klass) { ClassLoadingProbe::onClassLoad(NoLock(), jni, klass); }
void probesMarkClassesLoadedBefore(JNIEnv* jni) { ClassLoadingProbe::markClassesLoadedBefore(jni); }

void probesOnClassUnload(jlong tag) { ClassLoadingProbe::onClassUnload(tag); }

void probesOnObjectFree(jlong tag) { JavaObjectMap::onObjectFree(tag); }
