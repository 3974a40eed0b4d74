// The probe activity list and its editing by options; see ProbeActivity.h.
#include "startup/ProbeActivity.h"

#include <new>

#include "startup/Options.h"

// Never destroyed, like the options it comes from.
namespace {
alignas(ProbeActivityList) unsigned char ourProbeActivityStorage[sizeof(ProbeActivityList)];
}
ProbeActivityList& ourProbe2ActivityMode = *new (ourProbeActivityStorage) ProbeActivityList();

const char* const ourBuiltInProbes[] = {
    BUILTIN_PROBE_PACKAGE ".AsyncChannels",   BUILTIN_PROBE_PACKAGE ".AwtEvents",
    BUILTIN_PROBE_PACKAGE ".Cassandra",       BUILTIN_PROBE_PACKAGE ".CassandraLW",
    BUILTIN_PROBE_PACKAGE ".ClassLoading",    BUILTIN_PROBE_PACKAGE ".Databases",
    BUILTIN_PROBE_PACKAGE ".DatabasesLW",     BUILTIN_PROBE_PACKAGE ".DirectoryStreams",
    BUILTIN_PROBE_PACKAGE ".Files",           BUILTIN_PROBE_PACKAGE ".FilesLW",
    BUILTIN_PROBE_PACKAGE ".HBase",           BUILTIN_PROBE_PACKAGE ".HBaseLW",
    BUILTIN_PROBE_PACKAGE ".JNDI",            BUILTIN_PROBE_PACKAGE ".JPA_DataNucleus",
    BUILTIN_PROBE_PACKAGE ".JPA_EclipseLink", BUILTIN_PROBE_PACKAGE ".JPA_Hibernate",
    BUILTIN_PROBE_PACKAGE ".JPA_OpenJPA",     BUILTIN_PROBE_PACKAGE ".JUnitTests",
    BUILTIN_PROBE_PACKAGE ".MongoDB",         BUILTIN_PROBE_PACKAGE ".MongoDBLW",
    BUILTIN_PROBE_PACKAGE ".Processes",       BUILTIN_PROBE_PACKAGE ".Servlets",
    BUILTIN_PROBE_PACKAGE ".ServletsLW",      BUILTIN_PROBE_PACKAGE ".Sockets",
    BUILTIN_PROBE_PACKAGE ".SocketsLW",       BUILTIN_PROBE_PACKAGE ".Sync",
    BUILTIN_PROBE_PACKAGE ".TestNG",          BUILTIN_PROBE_PACKAGE ".Threads",
    nullptr,
};

namespace {

// Built-in probes whose default mode is auto, in the order they are set.
const char* const AUTO_BY_DEFAULT[] = {
    ".AsyncChannels", ".Databases",       ".DirectoryStreams", ".MongoDB",         ".Cassandra",
    ".HBase",         ".JPA_Hibernate",   ".JPA_EclipseLink",  ".JPA_OpenJPA",     ".JPA_DataNucleus",
    ".Files",         ".JNDI",            ".Servlets",         ".Sockets",         nullptr,
};

int indexOfProbe(const XStringImpl<char>& name) {
  XVectorSafe<XStringImpl<char> >& names = ourProbe2ActivityMode.probeNames;
  for (int i = 0; i < names.length; i++) {
    if (names[i].length == name.length && std::memcmp(names[i].text, name.text, name.length) == 0) return i;
  }
  return -1;
}

// Support probes keep the agent itself working: wildcards leave them alone.
bool isBuiltInSupportProbe(const XStringImpl<char>& name) {
  return name.startsWith(BUILTIN_PROBE_PACKAGE ".") && XStringImpl<char>::endsWith(name.text, "Support");
}

}  // namespace

XStringImpl<char> expandShortProbeName(const XStringImpl<char>& name) {
  if (name.startsWith(".")) return XStringImpl<char>(BUILTIN_PROBE_PACKAGE) + name;
  return name;
}

void Options::addProbe(const XStringImpl<char>& name) {
  int index = indexOfProbe(name);
  if (index >= 0) {
    ourProbe2ActivityMode.probeModes.set(index, PROBE_ACTIVITY_MODE_ON);
    return;
  }
  ourProbe2ActivityMode.probeNames.push(name);
  ourProbe2ActivityMode.probeModes.push(PROBE_ACTIVITY_MODE_ON);
}

void Options::removeProbe(const XStringImpl<char>& name) {
  int index = indexOfProbe(name);
  if (index < 0) return;
  ourProbe2ActivityMode.probeNames.removeRange(index, index + 1);
  ourProbe2ActivityMode.probeModes.removeRange(index, index + 1);
}

void Options::setProbeActivityMode(const XStringImpl<char>& pattern, PROBE_ACTIVITY_MODE mode) {
  bool wildcard = pattern.indexOf("*") >= 0;
  if (!wildcard && mode != PROBE_ACTIVITY_MODE_DISABLE) addProbe(pattern);
  XVectorSafe<XStringImpl<char> >& names = ourProbe2ActivityMode.probeNames;
  XVectorSafe<XStringImpl<char> > removed;
  for (int i = 0; i < names.length; i++) {
    if (wildcard && isBuiltInSupportProbe(names[i])) continue;
    if (!wildcardMatch(pattern.text, names[i].text)) continue;
    if (mode == PROBE_ACTIVITY_MODE_DISABLE) {
      removed.push(names[i]);
    } else {
      ourProbe2ActivityMode.probeModes.set(i, mode);
    }
  }
  for (int i = 0; i < removed.length; i++) removeProbe(removed[i]);
}

void Options::addBuiltInProbes() {
  for (const char* const* name = ourBuiltInProbes; *name != nullptr; name++) addProbe(*name);
  for (const char* const* name = AUTO_BY_DEFAULT; *name != nullptr; name++) {
    setProbeActivityMode(expandShortProbeName(*name), PROBE_ACTIVITY_MODE_AUTO);
  }
  setProbeActivityMode(BUILTIN_PROBE_PACKAGE ".Sync", PROBE_ACTIVITY_MODE_OFF);
}

void Options::removeBuiltInProbes() {
  for (const char* const* name = ourBuiltInProbes; *name != nullptr; name++) removeProbe(*name);
}
