// The outcome of one probe registration: the descriptors made, the error
// texts (each beginning "Error: "), the probe classes read and the nested
// classes they declare. A local object of the registering thread.
#pragma once

#include "foundation/XString.h"
#include "foundation/XVector.h"

class ProbeDescriptor;
class TopProbe;

class ProbeCreationResult {
 public:
  // In the order made; the first `handedOver` belong to the registry.
  XVector<ProbeDescriptor*, 10> descriptors;
  XVectorSafe<XStringImpl<char> > errors;
  // Dotted names.
  XVectorSafe<XStringImpl<char> > scannedClasses;
  XVectorSafe<XStringImpl<char> > innerClassNames;
  // How many descriptors Probes::addProbes has taken over. An error can be
  // recorded after the hand-over (a failed class definition), so the error
  // list cannot tell which descriptors this result still owns.
  int handedOver;
  // The top probes of the handed-over descriptors, noted by the registry
  // while it held ourLock: once it is released, an unregistration on
  // another thread may delete those descriptors. Records are never deleted.
  XVector<TopProbe*, 10> registeredTopProbes;

  ProbeCreationResult() : handedOver(0) {}
  // Destroys the descriptors the registry has not taken over.
  ~ProbeCreationResult();

  ProbeCreationResult(const ProbeCreationResult&) = delete;
  ProbeCreationResult& operator=(const ProbeCreationResult&) = delete;

  void addError(const XStringImpl<char>& text);
  void addError(const XStringImpl<char>& probeClass, const XStringImpl<char>& text);
  void addError(const XStringImpl<char>& probeClass, const XStringImpl<char>& method, const XStringImpl<char>& text);
  // parameterIndex counts from 0 and is shown counting from 1.
  void addError(const XStringImpl<char>& probeClass, const XStringImpl<char>& method, int parameterIndex,
                const XStringImpl<char>& text);

  bool isOK() const { return errors.length == 0; }
  XStringImpl<char> getAllErrors() const;
  XStringImpl<char> getScannedClasses() const;

  void logMissingInnerClassesWarning() const;
  void logRegisteredProbeClasses() const;

  // The built-in probe package "com/tessaro/probes/builtin/" shown as ".".
  static XStringImpl<char> getProbeClassSignatureForLog(const XStringImpl<char>& className);
};

// The entries joined by the separator; a null list is an assertion failure.
XStringImpl<char> joinArray(const XVectorSafe<XStringImpl<char> >* list, const char* separator = "\n");
