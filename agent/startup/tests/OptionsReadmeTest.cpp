// The README's section "Options" against the parser's own words: each word
// the parser takes is listed there, and each option listed is one the parser
// takes, so that neither grows without the other. Internal options ("_...")
// stay out of the README, but for _no_java_version_check. The usage names
// that section.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "startup/OptionWords.h"
#include "startup/Options.h"
#include "startup/tests/OptionsTestSupport.h"

namespace {

std::string readmeSection(const std::string& heading) {
  std::ifstream file(KPX_README);
  std::stringstream text;
  text << file.rdbuf();
  std::string whole = text.str();
  size_t start = whole.find("\n## " + heading + "\n");
  if (start == std::string::npos) return "";
  return whole.substr(start, whole.find("\n## ", start + 1) - start);
}

// The options a bullet lists: the code spans that open it, separated by
// ", ", also across the bullet's continuation lines.
std::vector<std::string> listedOptions(const std::string& section) {
  std::vector<std::string> bullets;
  std::istringstream lines(section);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("- ", 0) == 0) {
      bullets.push_back(line.substr(2));
    } else if (line.rfind("  ", 0) == 0 && !bullets.empty()) {
      bullets.back() += " " + line.substr(2);
    }
  }
  std::vector<std::string> options;
  for (const std::string& bullet : bullets) {
    size_t at = 0;
    while (at < bullet.size() && bullet[at] == '`') {
      size_t end = bullet.find('`', at + 1);
      if (end == std::string::npos) break;
      options.push_back(bullet.substr(at + 1, end - at - 1));
      at = bullet.compare(end + 1, 3, ", `") == 0 ? end + 3 : bullet.size();
    }
  }
  return options;
}

TEST(OptionsReadmeTest, TheReadmeListsEveryOptionTheParserTakesAndNoOther) {
  std::string section = readmeSection("Options");
  ASSERT_NE(section, "") << "no section \"## Options\" in " << KPX_README;
  std::vector<std::string> listed = listedOptions(section);
  ASSERT_FALSE(listed.empty());
  std::set<int> covered;
  for (const std::string& option : listed) {
    int word = recogniseOption(kpxtest::xs(option));
    EXPECT_GE(word, 0) << "the README lists " << option << ", which the parser does not take";
    if (word >= 0) covered.insert(word);
    if (option[0] == '_') {
      EXPECT_EQ(option, "_no_java_version_check") << "an internal option in the README";
    }
  }
  for (int word = 0; word < optionWordCount(); word++) {
    EXPECT_EQ(covered.count(word), 1u) << "the parser takes " << optionWord(word).text
                                       << ", which the README's section \"Options\" does not list";
  }
}

// The options that the README says check their value: those between
// `marker` and the end of its sentence.
std::set<std::string> optionsNamedAfter(const std::string& text, const std::string& marker) {
  // The sentence as one line, whatever its wrapping.
  std::string section;
  for (char c : text) {
    bool blank = c == ' ' || c == '\n';
    if (!blank || section.empty() || section.back() != ' ') section += blank ? ' ' : c;
  }
  std::set<std::string> named;
  size_t at = section.find(marker);
  if (at == std::string::npos) return named;
  size_t end = section.find(". ", at);
  for (at = section.find('`', at); at < end; at = section.find('`', at)) {
    size_t close = section.find('`', at + 1);
    if (close == std::string::npos) break;
    named.insert(section.substr(at + 1, close - at - 1));
    at = close + 1;
  }
  return named;
}

// What a value follows: a key word itself ("port="), or the part up to
// "=" of whole items such as "exceptions=on"; empty for a bare word
// ("sampling") and the internal options.
std::string keyOf(const OptionWord& word) {
  std::string text = word.text;
  if (text[0] == '_') return "";
  if (!word.whole) return text;
  size_t equals = text.find('=');
  return equals == std::string::npos ? "" : text.substr(0, equals + 1);
}

// An option that takes a value either checks it and refuses a bad one, or
// takes any value; the README says which do the former, and the parser
// agrees on every one of them: the keys of whole items ("exceptions=")
// take only those items' values. A bare word takes no value at all.
TEST(OptionsReadmeTest, TheReadmeSaysWhichOptionsCheckTheirValue) {
  std::string section = readmeSection("Options");
  std::set<std::string> checked = optionsNamedAfter(section, "So does a value that one of these options cannot take:");
  ASSERT_FALSE(checked.empty()) << "no list of the options that check their value";
  std::set<std::string> keys;
  for (int word = 0; word < optionWordCount(); word++) {
    std::string key = keyOf(optionWord(word));
    if (!key.empty()) keys.insert(key);
  }
  for (const std::string& option : checked) {
    EXPECT_TRUE(keys.count(option) != 0 && option.back() == '=') << option << " takes no value";
  }
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    // Neither a number, nor a port, nor a host name, nor a word of a whole item.
    std::string error = kpxtest::str(Options::validateOptions(kpxtest::xs(key + "x:!")));
    if (checked.count(key) != 0) {
      EXPECT_NE(error, "") << "the README says it checks its value";
    } else {
      EXPECT_EQ(error, "") << "the README says it takes any value";
    }
  }
  for (int word = 0; word < optionWordCount(); word++) {
    const OptionWord& bare = optionWord(word);
    std::string text = bare.text;
    if (!bare.whole || text[0] == '_' || text.find('=') != std::string::npos) continue;
    EXPECT_NE(kpxtest::str(Options::validateOptions(kpxtest::xs(text + "=on"))), "") << text << " takes a value";
  }
}

TEST(OptionsReadmeTest, TheUsageNamesTheReadmeSection) {
  std::string where = ourStartupOptionsDocumentation;
  EXPECT_EQ(where, "README.md that comes with KPXAgent, section \"Options\"");
  EXPECT_NE(readmeSection("Options"), "");
}

}  // namespace
