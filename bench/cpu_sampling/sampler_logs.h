// Reading the agent's logs of a benchmark run: the signal-based sampler's
// statistics, for both CPU sampling benchmarks.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

// Every log file of the directory, concatenated.
inline std::string readLogDirectory(const std::string& dir) {
  std::string text;
  FILE* pipe = popen(("cat " + dir + "/*.log 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) text.append(buffer, n);
  pclose(pipe);
  return text;
}

// A counter of the signal-based sampler's statistics in a log; 0 when not
// listed, -1 without statistics.
inline long samplerStatistic(const std::string& log, const std::string& name) {
  size_t at = log.find("async_sampling: statistics:");
  if (at == std::string::npos) return -1;
  size_t line = log.find("\n  " + name + ": ", at);
  return line == std::string::npos ? 0 : std::atol(log.c_str() + line + 5 + name.size());
}
