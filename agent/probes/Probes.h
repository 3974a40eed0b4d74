// The probe registry: registered descriptors, the probe class path, the
// class-name prefixes probes leave alone, the method filter and the
// top-probe records. Changed by start-up and by natives on Java threads,
// read by the class-load hook under ourLock; every change takes ourLock.
#pragma once

#include <jni.h>

#include "foundation/LockHolder.h"
#include "foundation/XString.h"
#include "foundation/XVector.h"
#include "probes/ProbeCreationResult.h"
#include "probes/ProbeDescriptor.h"
#include "probes/TopProbe.h"
#include "startup/ProbeActivity.h"

class ClassNameFilter;
class MethodInfo;

class Probes {
 public:
  // Registered descriptors in registration order; owned.
  static XVector<ProbeDescriptor*, 10> ourProbeDescriptors;
  // Directories and archives searched for probe classes, in order.
  static XVectorSafe<XStringImpl<char> > ourProbeClassPathElements;
  // The loader each element was added to (PROBE_CLASS_HOME), parallel to the
  // elements; an element without one counts as unknown.
  static XVector<int, 10> ourProbeClassPathHomes;
  // Appends an element with its loader; the caller holds ourLock once Java
  // threads may search.
  static void appendClassPathElement(const XStringImpl<char>& element, PROBE_CLASS_HOME home);
  // Dotted prefixes probes do not instrument, and exemptions from them.
  static XVectorSafe<XStringImpl<char> > ourIgnoredPrefixes;
  static XVectorSafe<XStringImpl<char> > ourIncludedPrefixes;
  // From "bci_filter.txt"; created once, never freed.
  static ClassNameFilter* ourBCIFilter;
  // In creation order; owned, never shrinks.
  static XVector<TopProbe*, 10> ourTopProbes;
  // The newest record, head of the chain of `TopProbe::previous`; published
  // after the record is complete, for lookups without ourLock.
  static TopProbe* ourNewestTopProbe;

  // Takes the result's new descriptors over unless it holds an error;
  // duplicates of registered class names are recorded as errors.
  static void addProbes(ProbeCreationResult* result);
  // Unregisters the class `name` and its nested classes; true when some
  // descriptor now waits for a retransformation pass.
  static bool removeProbes(const XStringImpl<char>& name, XVectorSafe<XStringImpl<char> >* removed);
  // Whether a probe pattern with this class pattern may instrument the class
  // `name` (dotted). The caller holds ourLock while the registry may change.
  static bool isProbeApplicable(const XStringImpl<char>& name, const XStringImpl<char>& classPattern);
  static void readIgnoredPrefixesAndBCIFilter();

  // Parses one class file into a descriptor or errors in `result`.
  static void createProbeDescriptor(const XVector<unsigned char, 10>* bytes, PROBE_STATUS status,
                                    ProbeCreationResult* result, XStringImpl<char>* internalName);
  // Finds the named classes (dotted) and their nested classes on the probe
  // class path and parses them into `result`. With `absentBuiltIns`, a
  // built-in probe found nowhere is listed there instead of being an error:
  // the agent does not carry those classes.
  static void createProbeDescriptors(const XVectorSafe<XStringImpl<char> >* names, PROBE_STATUS status,
                                     ProbeCreationResult* result,
                                     XVectorSafe<XStringImpl<char> >* absentBuiltIns = nullptr);
  // The same with one result per name (`results` parallel to `names`), in
  // one walk over the probe class path.
  static void createProbeDescriptorsEach(const XVectorSafe<XStringImpl<char> >* names, PROBE_STATUS status,
                                         const XVector<ProbeCreationResult*, 10>* results,
                                         XVectorSafe<XStringImpl<char> >* absentBuiltIns);

  // Refuses each descriptor from index `from` on whose class could not be
  // loaded where it will be: a class it must resolve (superclass,
  // interfaces, the types its callbacks name and throw, its catch clauses)
  // is neither on the probe class path it can see nor a resource of its
  // loader; or, on the system class loader, the program's class path holds
  // another class of the probe's name, which that loader would define in
  // its place. One error in `result` per fault; the refused
  // descriptors go to `refused` when given. Reads class files and resources
  // only: no class of the program is loaded. Calls Java: not under ourLock.
  static void checkProbeLinks(JNIEnv* env, const XVector<ProbeDescriptor*, 10>& descriptors, int from,
                              ProbeCreationResult* result, XVector<ProbeDescriptor*, 10>* refused = nullptr);

  // One warning per probebootclasspath= element that holds classes the
  // program's class path has too: the bootstrap loader, asked first, then
  // defines them for the program. Calls Java: not under ourLock.
  static void warnOfProgramClassesOnBootPath(JNIEnv* env);

  // `name` with '/' or '.', possibly nested; never null.
  static TopProbe* findOrCreateTopProbe(const XStringImpl<char>& name);
  // The top probes keep no event table of a database that is gone. Under
  // ourLock.
  static void forgetEventTables(const LockHolder& lock);
  static void getTopProbeClasses(XVectorSafe<XStringImpl<char> >* out, PROBE_ACTIVITY_MODE mode);
  // The record of exactly this dotted name, or null; takes no lock (it is
  // asked per event from Java).
  static const TopProbe* findTopProbeWithoutLock(const XStringImpl<char>& name);

  // Retransforms the loaded classes that newly added or removed probes
  // apply to and brings the statuses up to date; on attach it also tags
  // the classes no probe selects in the before-attach environment. Empty
  // on success, else the failure text.
  static XStringImpl<char> retransformClassesForChangedProbes(JNIEnv* env, const XStringImpl<char>& reason,
                                                              bool onAttach);
  // At VM init: retransforms every loaded class that a registered probe
  // applies to, as an attach does; the load hook passed over the classes
  // of the VM's first phase. Nothing (no line) without such a probe. Empty
  // on success, else the failure lines.
  static XStringImpl<char> retransformClassesAtStart(JNIEnv* env);
  // Retransforms the loaded probe classes of the descriptors (every class
  // object of each name), so that the hook applies their activity modes.
  // Descriptors may have been collected under ourLock before: those
  // deleted since are skipped, never read.
  static XStringImpl<char> retransformProbes(JNIEnv* env, const XVector<ProbeDescriptor*, 10>* descriptors);
  // Stores the modes of the named top probes (dotted names; unknown ones
  // ignored) and retransforms the probe classes of those that changed.
  static XStringImpl<char> changeProbeActivityModes(JNIEnv* env, const XVectorSafe<XStringImpl<char> >* names,
                                                    const XVector<PROBE_ACTIVITY_MODE, 10>* modes);
};

// The parameter list of one callback, checked against the probe rules; null
// for a null callback or when `result` holds an error afterwards.
XVectorSafe<CallbackParameter>* createCallbackParameters(const XStringImpl<char>& className, const MethodInfo* callback,
                                                         const MethodInfo* onEnter, XStringImpl<char>& instanceOf,
                                                         bool hasInstanceOf, ProbeCreationResult* result,
                                                         bool discard);

// Byte comparison of `count` bytes in which '/' and '.' are equal.
bool equalAsClassNames(const char* a, const char* b, int count);

// The built-in list of "probe_ignored_prefixes.txt".
extern const char* const ourDefaultIgnoredPrefixes;
