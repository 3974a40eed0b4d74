// The probe activity list after an applying parse: built-in probes and
// their modes, attach mode, and the probe items with and without wildcards.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "startup/tests/OptionsTestSupport.h"

namespace {

using kpxtest::str;
using kpxtest::xs;
using List = std::vector<std::string>;

const List DEFAULT_LIST = {
    ".AsyncChannels:2", ".AwtEvents:1",      ".Cassandra:2",       ".CassandraLW:1",       ".ClassLoading:1",
    ".Databases:2",     ".DatabasesLW:1",    ".DirectoryStreams:2", ".Files:2",            ".FilesLW:1",
    ".HBase:2",         ".HBaseLW:1",        ".JNDI:2",            ".JPA_DataNucleus:2",   ".JPA_EclipseLink:2",
    ".JPA_Hibernate:2", ".JPA_OpenJPA:2",    ".JUnitTests:1",      ".MongoDB:2",           ".MongoDBLW:1",
    ".Processes:1",     ".Servlets:2",       ".ServletsLW:1",      ".Sockets:2",           ".SocketsLW:1",
    ".Sync:0",          ".TestNG:1",         ".Threads:1",         ".AgentLoadingSupport:1",
};

List without(List list, const List& names) {
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const std::string& entry) {
                              std::string name = entry.substr(0, entry.rfind(':'));
                              return std::find(names.begin(), names.end(), name) != names.end();
                            }),
             list.end());
  return list;
}

// Every entry except the support probe gets `mode` when `selected` says so.
List withMode(List list, char mode, const std::function<bool(const std::string&)>& selected) {
  for (std::string& entry : list) {
    std::string name = entry.substr(0, entry.rfind(':'));
    if (name != ".AgentLoadingSupport" && selected(name)) entry.back() = mode;
  }
  return list;
}

List plus(List list, const List& more) {
  list.insert(list.end(), more.begin(), more.end());
  return list;
}

class ProbeActivity : public kpxtest::AgentGlobalsTest {
 protected:
  static List applied(const std::string& line, long capabilities = 0xc0140) {
    kpxtest::AgentGlobalsTest::reset();
    std::unique_ptr<Options> options = kpxtest::plainOptions();
    bool help = false;
    EXPECT_EQ(str(options->parseOptions(xs(line), &capabilities, &help, true)), "") << line;
    return kpxtest::probeList();
  }
};

TEST_F(ProbeActivity, DefaultListAndAttachMode) {
  EXPECT_EQ(applied(""), DEFAULT_LIST);
  EXPECT_EQ(applied("", 0xc0540), without(DEFAULT_LIST, {".JUnitTests", ".TestNG"}));
  // Attach mode removes them before the items: an item can bring one back.
  EXPECT_EQ(applied("probe_on=.TestNG", 0xc0540),
            plus(without(DEFAULT_LIST, {".JUnitTests", ".TestNG"}), {".TestNG:1"}));

  int count = 0;
  for (const char* const* name = ourBuiltInProbes; *name != nullptr; name++) count++;
  EXPECT_EQ(count, 28);
}

TEST_F(ProbeActivity, ProbeItems) {
  const List supportOnly = {".AgentLoadingSupport:1"};
  struct Case {
    const char* line;
    List expected;
  } cases[] = {
      {"probe_off=*", withMode(DEFAULT_LIST, '0', [](const std::string&) { return true; })},
      {"probe_auto=*", withMode(DEFAULT_LIST, '2', [](const std::string&) { return true; })},
      {"probe_disable=*", supportOnly},
      {"probe_disable=.*", supportOnly},
      {"builtinprobes=none", supportOnly},
      {"probe_disable=com.tessaro.*", supportOnly},
      {"probe_on=demo.MyProbe", plus(DEFAULT_LIST, {"demo.MyProbe:1"})},
      {"probe_auto=demo.MyProbe", plus(DEFAULT_LIST, {"demo.MyProbe:2"})},
      {"probe_off=demo.MyProbe", plus(DEFAULT_LIST, {"demo.MyProbe:0"})},
      {"probe_disable=demo.MyProbe", DEFAULT_LIST},
      // A wildcard only touches what is there; it adds nothing.
      {"probe_on=demo.*", DEFAULT_LIST},
      {"probe_off=.Servlets", withMode(DEFAULT_LIST, '0', [](const std::string& n) { return n == ".Servlets"; })},
      {"probe_off=com.tessaro.probes.builtin.Servlets",
       withMode(DEFAULT_LIST, '0', [](const std::string& n) { return n == ".Servlets"; })},
      {"probe_on=.Sync", withMode(DEFAULT_LIST, '1', [](const std::string& n) { return n == ".Sync"; })},
      {"probe_on=Sync", plus(DEFAULT_LIST, {"Sync:1"})},
      {"probe_auto=*LW", withMode(DEFAULT_LIST, '2', [](const std::string& n) { return n.size() > 2 && n.substr(n.size() - 2) == "LW"; })},
      {"probe_off=.J*", withMode(DEFAULT_LIST, '0', [](const std::string& n) { return n.rfind(".J", 0) == 0; })},
      {"probe_disable=.JPA_*", without(DEFAULT_LIST, {".JPA_DataNucleus", ".JPA_EclipseLink", ".JPA_Hibernate",
                                                      ".JPA_OpenJPA"})},
      // Patterns are case-sensitive.
      {"probe_disable=.jpa_*", DEFAULT_LIST},
      // Without a wildcard the support probe is an ordinary name.
      {"probe_disable=com.tessaro.probes.builtin.AgentLoadingSupport", without(DEFAULT_LIST, {".AgentLoadingSupport"})},
      {"probe_off=.AgentLoadingSupport",
       plus(without(DEFAULT_LIST, {".AgentLoadingSupport"}), {".AgentLoadingSupport:0"})},
      {"probe_off=*Support", DEFAULT_LIST},
      // Only the built-in package's support probes are spared.
      {"probe_on=demo.MySupport,probe_off=*Support", plus(DEFAULT_LIST, {"demo.MySupport:0"})},
      // A removal and a later plain probe_on put the probe back at the end.
      {"probe_disable=.Servlets,probe_on=.Servlets", plus(without(DEFAULT_LIST, {".Servlets"}), {".Servlets:1"})},
      {"probe_off=.Files,probe_auto=.Files", DEFAULT_LIST},
      {"probe=classloading,probe_off=.ClassLoading",
       withMode(DEFAULT_LIST, '0', [](const std::string& n) { return n == ".ClassLoading"; })},
      {"noprobe=classloading", without(DEFAULT_LIST, {".ClassLoading"})},
      {"noprobe=Servlets", without(DEFAULT_LIST, {".Servlets"})},
      {"probe=demo.P", plus(DEFAULT_LIST, {"demo.P:1"})},
      // disableall removes the table's probes where it stands in the line.
      {"disableall", supportOnly},
      {"probe_on=demo.A,disableall,probe_on=.Sync", {".AgentLoadingSupport:1", "demo.A:1", ".Sync:1"}},
      {"disableall,probe_auto=*", supportOnly},
      {"probe_on=", plus(DEFAULT_LIST, {":1"})},
      {"probe_disable=", DEFAULT_LIST},
      {"probe_on=KPXQUOTED2e53796e63", withMode(DEFAULT_LIST, '1', [](const std::string& n) { return n == ".Sync"; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(applied(c.line), c.expected);
  }
}

TEST_F(ProbeActivity, ErrorsKeepEarlierProbeChanges) {
  std::unique_ptr<Options> options = kpxtest::plainOptions();
  long capabilities = 0xc0140;
  bool help = false;
  EXPECT_EQ(str(options->parseOptions("probe_disable=.Sync,bogus,probe_disable=*", &capabilities, &help, true)), "bogus");
  EXPECT_EQ(kpxtest::probeList(), without(DEFAULT_LIST, {".Sync"}));
}

TEST_F(ProbeActivity, ValidatingLeavesTheListAlone) {
  for (const char* line : {"", "probe_on=demo.X", "disableall", "builtinprobes=none"}) {
    std::unique_ptr<Options> options = kpxtest::plainOptions();
    long capabilities = 0xc0140;
    bool help = false;
    EXPECT_EQ(str(options->parseOptions(line, &capabilities, &help, false)), "") << line;
    EXPECT_TRUE(kpxtest::probeList().empty()) << line;
  }
}

TEST_F(ProbeActivity, DirectEditing) {
  Options::addProbe("a.B");
  Options::setProbeActivityMode("a.B", PROBE_ACTIVITY_MODE_OFF);
  Options::addProbe("a.B");  // back to on, not added twice
  Options::addProbe("a.C");
  Options::setProbeActivityMode("a.*", PROBE_ACTIVITY_MODE_AUTO);
  EXPECT_EQ(kpxtest::probeList(), (List{"a.B:2", "a.C:2"}));
  Options::removeProbe("a.X");
  Options::removeProbe("a.*");  // exact names only
  EXPECT_EQ(kpxtest::probeList(), (List{"a.B:2", "a.C:2"}));
  Options::setProbeActivityMode("*", PROBE_ACTIVITY_MODE_DISABLE);
  EXPECT_TRUE(kpxtest::probeList().empty());

  Options::addBuiltInProbes();
  Options::addProbe(AGENT_LOADING_SUPPORT_PROBE);
  EXPECT_EQ(kpxtest::probeList(), DEFAULT_LIST);
  Options::removeBuiltInProbes();
  EXPECT_EQ(kpxtest::probeList(), List{".AgentLoadingSupport:1"});
  EXPECT_EQ(ourProbe2ActivityMode.probeModes.length, ourProbe2ActivityMode.probeNames.length);
}

TEST(ExpandShortProbeName, Names) {
  struct Case {
    const char* name;
    const char* expanded;
  } cases[] = {
      {".Servlets", "com.tessaro.probes.builtin.Servlets"},
      {".*", "com.tessaro.probes.builtin.*"},
      {".", "com.tessaro.probes.builtin."},
      {"Servlets", "Servlets"},
      {"demo.Probe", "demo.Probe"},
      {"", ""},
      {"*", "*"},
  };
  for (const Case& c : cases) EXPECT_EQ(str(expandShortProbeName(c.name)), c.expanded) << c.name;
}

}  // namespace
