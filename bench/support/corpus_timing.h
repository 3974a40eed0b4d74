// Times an edit of every class in the JDK's modules against parse + write
// alone; shared by the class-file benchmarks.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kpxbench {

struct CorpusSample {
  std::string name;
  std::vector<unsigned char> bytes;
  double plain = 1e30;
  double edited = 1e30;
};

// Points the logger at a fresh temporary directory, quietly; the directory,
// empty when it cannot be made.
std::string quietLogging();

// Every class but module-info in the jmods directory; read errors go to stderr.
std::vector<CorpusSample> readCorpus(const std::string& jmods);

// One parse + write of the class, edited in between when asked; false when refused.
using CorpusPass = std::function<bool(const std::vector<unsigned char>& bytes, bool edit)>;

// Times plain and edited passes per class in alternating rounds, keeping
// each best time so that scheduler noise stays out of the ratios.
// firstRound sees each class's result in round 0 only.
void timeCorpus(std::vector<CorpusSample>& samples, int rounds, const CorpusPass& pass,
                const std::function<void(bool plainOk, bool editedOk)>& firstRound);

struct CorpusTotals {
  double plain = 0;
  double edited = 0;
  std::vector<double> ratios;  // edited / plain per class
};

CorpusTotals corpusTotals(const std::vector<CorpusSample>& samples);

double percentile(std::vector<double> values, double p);

// The samples whose entry names contain one of the fragments, in corpus order.
std::vector<const CorpusSample*> namedSamples(const std::vector<CorpusSample>& samples,
                                              const std::vector<std::string>& fragments);

// One line: name, size, edited and plain ms and their ratio.
void printSample(const CorpusSample& sample);

}  // namespace kpxbench
