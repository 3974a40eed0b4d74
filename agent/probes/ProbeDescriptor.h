// The parsed form of one probe class: its method patterns, the type its
// instances are restricted to, its callbacks with their parameter lists and
// the flags the instrumentation needs. Built only by probe class parsing;
// owned by a ProbeCreationResult until the registry takes it over.
#pragma once

#include "foundation/XString.h"
#include "foundation/XVector.h"
#include "probes/CallbackParameter.h"

class TopProbe;

enum PROBE_STATUS : int {
  // Nothing pending for classes already loaded.
  PROBE_STATUS_APPLIED = 0,
  // Registered while target classes may be loaded: they still need retransforming.
  PROBE_STATUS_ADDED = 1,
  // Unregistered after being applied; deleted by the next retransformation pass.
  PROBE_STATUS_REMOVED = 2,
};

// The loader that defines a probe's class, and so which loaders can
// resolve the calls woven to it.
enum PROBE_CLASS_HOME : int {
  // Not known (classes handed over as bytes): woven wherever it matches.
  PROBE_CLASS_HOME_UNKNOWN = 0,
  // The bootstrap loader (the runtime archive, probebootclasspath=): seen by
  // every loader.
  PROBE_CLASS_HOME_BOOT = 1,
  // The system class loader (probeclasspath=, addProbePath): seen by it and
  // the loaders that delegate to it.
  PROBE_CLASS_HOME_SYSTEM = 2,
};

class ProbeDescriptor {
 public:
  // One entry per method pattern, at the same position in all seven lists.
  XVectorSafe<XStringImpl<char> > classPatterns;
  XVectorSafe<XStringImpl<char> > methodPatterns;
  XVectorSafe<XStringImpl<char> > parameterPatterns;
  XVectorSafe<XStringImpl<char> > returnTypePatterns;
  // Descriptor form ("Lcom/x/A;"), empty for none.
  XVectorSafe<XStringImpl<char> > classAnnotationPatterns;
  XVectorSafe<XStringImpl<char> > methodAnnotationPatterns;
  XVector<bool, 10> excludePatterns;
  bool cpuTracingSupport;
  // Internal name (slashes).
  XStringImpl<char> className;
  XStringImpl<char> instanceOfClass;
  // Dotted names the retransformation pass selects loaded classes by.
  XVectorSafe<XStringImpl<char> > instanceOfClasses;
  XStringImpl<char> callbackReturnType;
  XVectorSafe<XStringImpl<char> > callbackExceptions;
  // Parallel to callbackExceptions once the link check has read their
  // class files: the supertypes of each (internal names, nearest first,
  // each followed by a blank), as far as they could be read. Changed
  // under ourLock.
  XVectorSafe<XStringImpl<char> > callbackExceptionSupertypes;
  XVectorSafe<CallbackParameter>* onEnterParameters;
  XStringImpl<char> onEnterDescriptor;
  XVectorSafe<CallbackParameter>* onReturnParameters;
  XStringImpl<char> onReturnDescriptor;
  XVectorSafe<CallbackParameter>* onExceptionParameters;
  XStringImpl<char> onExceptionDescriptor;
  int status;
  TopProbe* topProbe;
  bool discardThrownException;
  bool hasOnExit;
  bool onEnterResultUsed;
  bool methodTimeUsed;
  // Where the probe class was found; set by the class path search.
  PROBE_CLASS_HOME classHome;
  // The class file as registered: the loader must define this one, whatever
  // its file holds by the time it loads.
  XVector<unsigned char, 10> classBytes;
  // Classes the probe class must resolve to link (superclass, interfaces,
  // the types its callbacks name and throw, the types its catch clauses
  // name), internal names, with what names each (parallel); checked before
  // the probe is taken.
  XVectorSafe<XStringImpl<char> > linkedClasses;
  XVectorSafe<XStringImpl<char> > linkedRoles;

  // Takes the three lists over; reads callbackExceptions; lists itself in
  // topProbe's descriptors.
  ProbeDescriptor(const XStringImpl<char>& className, const XStringImpl<char>& onEnterDescriptor,
                  const XStringImpl<char>& onReturnDescriptor, const XStringImpl<char>& onExceptionDescriptor,
                  XVectorSafe<CallbackParameter>* onEnterParameters, XVectorSafe<CallbackParameter>* onReturnParameters,
                  XVectorSafe<CallbackParameter>* onExceptionParameters, bool onEnterResultUsed, bool methodTimeUsed,
                  bool discardThrownException, const XStringImpl<char>& callbackReturnType,
                  const XStringImpl<char>& instanceOfClass, const XVectorSafe<XStringImpl<char> >* callbackExceptions,
                  TopProbe* topProbe, bool hasOnExit);
  ~ProbeDescriptor();

  ProbeDescriptor(const ProbeDescriptor&) = delete;
  ProbeDescriptor& operator=(const ProbeDescriptor&) = delete;

  // Appends one validated pattern; the annotation parts go in descriptor form.
  void addMethodPattern(const XStringImpl<char>& classPattern, const XStringImpl<char>& methodPattern,
                        const XStringImpl<char>& parameterPattern, const XStringImpl<char>& returnTypePattern,
                        const XStringImpl<char>& classAnnotation, const XStringImpl<char>& methodAnnotation,
                        bool exclude);

  const XStringImpl<char>& getCallbackReturnType() const { return callbackReturnType; }

  // Whether a method that declares `declared` (internal names) may throw
  // every exception the callbacks declare, as Java has it: each is
  // unchecked, or the method declares it or one of its supertypes.
  bool callbackExceptionsMayBeThrownBy(const XVectorSafe<XStringImpl<char> >& declared) const;
};

// "java.lang.Object" gives "Ljava/lang/Object;"; an empty name gives empty.
XStringImpl<char> className2signature(const XStringImpl<char>& name);
