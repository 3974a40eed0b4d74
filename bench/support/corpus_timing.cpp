#include "bench/support/corpus_timing.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "agent/classfile/tests/JmodReader.h"
#include "foundation/Logger.h"

namespace kpxbench {

namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::string quietLogging() {
  char logDirectory[] = "/tmp/kpxbenchXXXXXX";
  if (mkdtemp(logDirectory) == nullptr) return "";
  static std::string directory;
  directory = logDirectory;
  Logger::ourCustomLogDirectory = directory.c_str();
  Logger::ourQuiet = true;
  return directory;
}

std::vector<CorpusSample> readCorpus(const std::string& jmods) {
  std::vector<CorpusSample> samples;
  for (const std::string& path : kpxtest::jmodFiles(jmods)) {
    std::string error = kpxtest::forEachJmodClass(
        path, [&](const std::string& entry, const std::vector<unsigned char>& bytes) {
          if (entry.size() >= 17 && entry.compare(entry.size() - 17, 17, "module-info.class") == 0) return;
          samples.push_back({entry, bytes});
        });
    if (!error.empty()) std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
  }
  return samples;
}

void timeCorpus(std::vector<CorpusSample>& samples, int rounds, const CorpusPass& pass,
                const std::function<void(bool plainOk, bool editedOk)>& firstRound) {
  for (int round = 0; round < rounds; round++) {
    for (CorpusSample& s : samples) {
      auto start = std::chrono::steady_clock::now();
      bool plainOk = pass(s.bytes, false);
      auto middle = std::chrono::steady_clock::now();
      bool editedOk = pass(s.bytes, true);
      auto end = std::chrono::steady_clock::now();
      s.plain = std::min(s.plain, seconds(middle - start));
      s.edited = std::min(s.edited, seconds(end - middle));
      if (round == 0) firstRound(plainOk, editedOk);
    }
  }
}

CorpusTotals corpusTotals(const std::vector<CorpusSample>& samples) {
  CorpusTotals totals;
  for (const CorpusSample& s : samples) {
    totals.plain += s.plain;
    totals.edited += s.edited;
    totals.ratios.push_back(s.edited / s.plain);
  }
  return totals;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

std::vector<const CorpusSample*> namedSamples(const std::vector<CorpusSample>& samples,
                                              const std::vector<std::string>& fragments) {
  std::vector<const CorpusSample*> named;
  for (const CorpusSample& s : samples) {
    for (const std::string& fragment : fragments) {
      if (s.name.find(fragment) != std::string::npos) {
        named.push_back(&s);
        break;
      }
    }
  }
  return named;
}

void printSample(const CorpusSample& s) {
  std::printf("%s (%zu bytes): %.2f ms vs %.2f ms, ratio %.2fx\n", s.name.c_str(), s.bytes.size(), s.edited * 1e3,
              s.plain * 1e3, s.edited / s.plain);
}

}  // namespace kpxbench
