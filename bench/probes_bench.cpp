// Probes::isProbeApplicable for every class name of the JDK's modules
// against the class patterns of 30 probe classes, with the built-in
// ignored prefixes in force, next to the same number of bare wildcardMatch
// calls (the first step of the test alone), measured in the same run.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "JmodReader.h"
#include "probes/Probes.h"

namespace {

// Per probe class its class patterns: mostly exact names and package
// prefixes, a few with a leading or inner '*'.
const std::vector<std::vector<const char*> > PROBE_PATTERNS = {
    {"java.io.FileInputStream", "java.io.FileOutputStream"},
    {"java.io.RandomAccessFile"},
    {"java.net.Socket", "java.net.ServerSocket"},
    {"sun.nio.ch.SocketChannelImpl", "sun.nio.ch.ServerSocketChannelImpl"},
    {"java.sql.DriverManager", "java.sql.*"},
    {"javax.naming.InitialContext", "javax.naming.directory.*"},
    {"java.lang.Thread"},
    {"java.lang.ProcessBuilder", "java.lang.ProcessImpl"},
    {"java.nio.channels.FileChannel", "sun.nio.ch.FileChannelImpl"},
    {"java.nio.file.Files", "java.nio.file.*"},
    {"javax.servlet.*", "jakarta.servlet.*"},
    {"org.hibernate.*"},
    {"com.mongodb.*", "org.mongodb.*"},
    {"java.util.concurrent.*"},
    {"java.util.concurrent.locks.*", "java.util.concurrent.ThreadPoolExecutor"},
    {"javax.swing.*", "java.awt.EventQueue"},
    {"java.awt.*"},
    {"jdk.internal.net.http.*", "java.net.http.HttpClient"},
    {"com.sun.jndi.ldap.*"},
    {"javax.management.*"},
    {"java.rmi.*", "sun.rmi.transport.*"},
    {"org.junit.*", "junit.framework.TestCase"},
    {"org.testng.*"},
    {"com.datastax.driver.core.*"},
    {"org.apache.hadoop.hbase.client.*"},
    {"javax.persistence.*", "org.eclipse.persistence.*"},
    {"org.apache.openjpa.*", "org.datanucleus.*"},
    {"*"},
    {"*Servlet", "*.sql.*Statement"},
    {"java.util.logging.*", "java.util.logging.Logger"},
};

struct Timing {
  double nsPerCall;
  long matches;
};

template <class Call>
Timing measure(long calls, Call call) {
  double best = 1e300;
  long matches = 0;
  for (int run = 0; run < 7; run++) {
    auto start = std::chrono::steady_clock::now();
    matches = call();
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, ns);
  }
  return {best / static_cast<double>(calls), matches};
}

}  // namespace

int main(int argc, char** argv) {
  std::string jmods = argc > 1 ? argv[1] : "/usr/lib/jvm/java-17-openjdk-amd64/jmods";
  // The built-in ignored prefixes, not a user's settings file.
  setenv("TESSARO_HOME", "/nonexistent-kpx-bench-home", 1);

  std::vector<XStringImpl<char> > names;
  for (const std::string& file : kpxtest::jmodFiles(jmods)) {
    std::string error = kpxtest::forEachJmodClass(file, [&](const std::string& entry, const std::vector<unsigned char>&) {
      if (entry.rfind("classes/", 0) != 0 || entry.find("module-info") != std::string::npos) return;
      std::string name = entry.substr(8, entry.size() - 8 - 6);
      std::replace(name.begin(), name.end(), '/', '.');
      names.push_back(XStringImpl<char>(name.c_str()));
    });
    if (!error.empty()) std::fprintf(stderr, "%s: %s\n", file.c_str(), error.c_str());
  }
  if (names.empty()) {
    std::fprintf(stderr, "no classes found under %s\n", jmods.c_str());
    return 1;
  }

  Probes::readIgnoredPrefixesAndBCIFilter();
  XStringImpl<char> none;
  for (size_t i = 0; i < PROBE_PATTERNS.size(); i++) {
    XStringImpl<char> className = XStringImpl<char>("com/acme/probes/Probe") + XStringImpl<char>(static_cast<int>(i));
    ProbeCreationResult result;
    ProbeDescriptor* descriptor =
        new ProbeDescriptor(className, none, none, none, nullptr, nullptr, nullptr, false, false, false, none, none,
                            nullptr, Probes::findOrCreateTopProbe(className), false);
    for (const char* pattern : PROBE_PATTERNS[i]) descriptor->addMethodPattern(pattern, "*", "(*)", "*", none, none, false);
    result.descriptors.push(descriptor);
    Probes::addProbes(&result);
  }
  std::vector<const XStringImpl<char>*> patterns;
  for (int d = 0; d < Probes::ourProbeDescriptors.length; d++) {
    ProbeDescriptor* descriptor = Probes::ourProbeDescriptors[d];
    for (int p = 0; p < descriptor->classPatterns.length; p++) patterns.push_back(&descriptor->classPatterns[p]);
  }
  long calls = static_cast<long>(names.size()) * static_cast<long>(patterns.size());

  Timing applicable = measure(calls, [&] {
    long count = 0;
    for (const XStringImpl<char>& name : names) {
      for (const XStringImpl<char>* pattern : patterns) count += Probes::isProbeApplicable(name, *pattern);
    }
    return count;
  });
  Timing wildcard = measure(calls, [&] {
    long count = 0;
    for (const XStringImpl<char>& name : names) {
      for (const XStringImpl<char>* pattern : patterns) count += wildcardMatch(pattern->text, name.text);
    }
    return count;
  });

  std::printf("classes: %zu, probe classes: %zu, class patterns: %zu, calls per pass: %ld\n", names.size(),
              PROBE_PATTERNS.size(), patterns.size(), calls);
  std::printf("isProbeApplicable: %.1f ns/call (%ld applicable)\n", applicable.nsPerCall, applicable.matches);
  std::printf("wildcardMatch:     %.1f ns/call (%ld matching)\n", wildcard.nsPerCall, wildcard.matches);
  std::printf("ratio isProbeApplicable / wildcardMatch: %.2f (target at most 3)\n",
              applicable.nsPerCall / wildcard.nsPerCall);
  return 0;
}
