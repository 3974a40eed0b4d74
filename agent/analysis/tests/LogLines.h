// The agent log's lines as texts: the uptime prefix removed and the memory
// figures of Logger::messageWithStats ("[m: V R] ") recognised and removed.
#pragma once

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

namespace logtest {

struct LogLine {
  std::string text;
  bool withStats = false;
};

inline bool isFigure(const std::string& s) {
  if (s == "?") return true;
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

inline std::vector<LogLine> logLines(const std::string& log) {
  std::vector<LogLine> lines;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    LogLine out;
    size_t colon = line.find(": ");
    out.text = colon == std::string::npos ? line : line.substr(colon + 2);
    size_t close = out.text.find("] ");
    if (out.text.rfind("[m: ", 0) == 0 && close != std::string::npos) {
      std::string figures = out.text.substr(4, close - 4);
      size_t space = figures.find(' ');
      if (space != std::string::npos && isFigure(figures.substr(0, space)) && isFigure(figures.substr(space + 1))) {
        out.withStats = true;
        out.text = out.text.substr(close + 2);
      }
    }
    lines.push_back(out);
  }
  return lines;
}

inline std::vector<std::string> logTexts(const std::string& log) {
  std::vector<std::string> texts;
  for (const LogLine& line : logLines(log)) texts.push_back(line.text);
  return texts;
}

}  // namespace logtest
