// The dominator input file written from a storage and the output file read
// back into it: numbering, records, roots, the statistics line, bad roots
// and targets, write errors, and output files that do not fit the set.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "DominatorGraphs.h"
#include "LogLines.h"
#include "agent/foundation/tests/LogCapture.h"
#include "analysis/NewDominatorSupport.h"

namespace {

using dominatortest::readInts;
using dominatortest::scratchFile;
using dominatortest::writeInts;

struct Object {
  int index;
  std::vector<int> refs;
};

// A storage of n objects with the given references.
std::unique_ptr<ObjectStorage> storageWith(int n, const std::vector<Object>& objects) {
  std::unique_ptr<ObjectStorage> storage(new ObjectStorage(n));
  for (const Object& o : objects) {
    storage->refs.createRefs(o.index, static_cast<int>(o.refs.size()));
    for (size_t j = 0; j < o.refs.size(); j++) storage->refs.setRef(o.index, o.refs[j], static_cast<int>(j));
  }
  return storage;
}

std::vector<int> bits(int n, const std::vector<int>& members) {
  std::vector<int> words(static_cast<size_t>((n + 1) / 32 + 1), 0);
  for (int m : members) words[static_cast<size_t>(m >> 5)] |= 1 << (m & 31);
  return words;
}

TEST(NewDominatorSupportTest, InputFileRecords) {
  std::vector<int> wide;  // 200 references to 150 distinct objects 10..159
  for (int i = 0; i < 200; i++) wide.push_back(10 + i % 150);
  std::vector<int> wideIncluded = {1};
  for (int i = 10; i < 160; i++) wideIncluded.push_back(i);
  struct Case {
    const char* what;
    int n;
    std::vector<Object> objects;
    std::vector<int> included;
    std::vector<int> roots;
    std::vector<int> expected;  // the file; empty: checked separately
    const char* stats;
  } cases[] = {
      {"nothing included, no roots", 3, {}, {}, {}, {1, 0}, "all_refs=0 not_null_refs=0 written_refs=0"},
      {"null and repeated targets",
       5,
       {{1, {2, 0, 2, 3}}},
       {1, 2, 3},
       {1},
       {4, 2, 2, 3, 0, 0, 1, 1},
       "all_refs=4 not_null_refs=3 written_refs=2"},
      {"reference to a root is not written",
       4,
       {{1, {2}}, {2, {1, 3}}},
       {1, 2, 3},
       {1},
       {4, 1, 2, 1, 3, 0, 1, 1},
       "all_refs=3 not_null_refs=3 written_refs=2"},
      {"leaf objects are empty records",
       4,
       {{2, {3}}},
       {2, 3, 4},
       {2},
       {4, 1, 2, 0, 0, 1, 1},
       "all_refs=1 not_null_refs=1 written_refs=1"},
      {"root outside the set is node 0, roots repeat",
       4,
       {{1, {2}}},
       {1, 2},
       {1, 4, 1},
       {3, 1, 2, 0, 3, 1, 0, 1},
       "all_refs=1 not_null_refs=1 written_refs=1"},
      {"dense numbering",
       10,
       {{3, {7}}, {7, {9}}, {9, {3}}},
       {3, 7, 9},
       {3},
       {4, 1, 2, 1, 3, 0, 1, 1},
       "all_refs=3 not_null_refs=3 written_refs=2"},
      {"150 distinct of 200 references",
       200,
       {{1, wide}},
       wideIncluded,
       {1},
       {},
       "all_refs=200 not_null_refs=200 "
       "written_refs=150"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto storage = storageWith(c.n, c.objects);
    std::vector<int> included = bits(c.n, c.included);
    std::string path = scratchFile("in.bin");
    int nc = 0;
    std::string log = kpxtest::logAppendedBy([&] {
      nc = NewDominatorSupport::createInputFile(path.c_str(), storage.get(), included.data(), c.roots.data(),
                                                static_cast<int>(c.roots.size()));
    });
    std::vector<int> file = readInts(path);
    if (!c.expected.empty()) {
      EXPECT_EQ(file, c.expected);
      EXPECT_EQ(nc, c.expected[0]);
    } else {
      ASSERT_GE(file.size(), 153u);
      EXPECT_EQ(nc, 152);
      EXPECT_EQ(file[1], 150);
      std::vector<int> targets(file.begin() + 2, file.begin() + 152);
      std::sort(targets.begin(), targets.end());
      for (int k = 0; k < 150; k++) EXPECT_EQ(targets[static_cast<size_t>(k)], k + 2);
    }
    std::vector<std::string> texts = logtest::logTexts(log);
    std::string counts = "NewDominatorSupport::createInput: roots=" + std::to_string(c.roots.size());
    EXPECT_NE(std::find(texts.begin(), texts.end(), counts), texts.end()) << log;
    EXPECT_NE(log.find("\n  N=" + std::to_string(c.n + 1) + "\n  NC=" + std::to_string(nc) + "\n"), std::string::npos)
        << log;
    EXPECT_NE(std::find(texts.begin(), texts.end(), std::string("NewDominatorSupport::createInput: ") + c.stats),
              texts.end())
        << log;
    EXPECT_EQ(texts.back(), "NewDominatorSupport::createInput: done");
  }
}

TEST(NewDominatorSupportTest, BadRootsAndTargetsFailBeforeAnyWrite) {
  struct Case {
    const char* what;
    std::vector<Object> objects;
    std::vector<int> included;
    std::vector<int> roots;
    const char* report;
  } cases[] = {
      {"root past the storage", {}, {1}, {1, 6}, "op=p_vector::[] 6 6"},
      {"negative root", {}, {1}, {-1}, "op=p_vector::[] -1 6"},
      {"far root", {}, {1}, {1 << 30}, "op=p_vector::[] 1073741824 6"},
      {"target outside the set", {{1, {2}}}, {1}, {1}, "assertion failed"},
      {"target outside the set, wide object", {{1, std::vector<int>(130, 3)}}, {1}, {1}, "assertion failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto storage = storageWith(5, c.objects);
    std::vector<int> included = bits(5, c.included);
    std::string path = scratchFile("bad.bin");
    EXPECT_AGENT_FAILURE(NewDominatorSupport::createInputFile(path.c_str(), storage.get(), included.data(),
                                                              c.roots.data(), static_cast<int>(c.roots.size())),
                         c.report);
  }
}

TEST(NewDominatorSupportTest, WriteErrorAndMissingDirectory) {
  auto storage = storageWith(3, {{1, {2}}});
  std::vector<int> included = bits(3, {1, 2});
  int root = 1;
  int nc = 0;
  std::string log = kpxtest::logAppendedBy(
      [&] { nc = NewDominatorSupport::createInputFile("/dev/full", storage.get(), included.data(), &root, 1); });
  EXPECT_EQ(nc, -1);
  std::vector<std::string> texts = logtest::logTexts(log);
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[texts.size() - 2].rfind("NewDominatorSupport::createInput: error: ", 0), 0u) << log;
  EXPECT_EQ(texts.back(), "NewDominatorSupport::createInput: done");

  log = kpxtest::logAppendedBy([&] {
    nc = NewDominatorSupport::createInputFile(scratchFile("no/such/dir/in").c_str(), storage.get(), included.data(),
                                              &root, 1);
  });
  EXPECT_EQ(nc, -1);
  EXPECT_NE(log.find("NewDominatorSupport::createInput: error: file could not be created\n"), std::string::npos);
}

TEST(NewDominatorSupportTest, OutputFileMustFitTheSet) {
  // Objects 3, 7, 9 of N = 10 are nodes 1, 2, 3.
  std::vector<int> included = bits(9, {3, 7, 9});
  struct Case {
    const char* what;
    std::vector<int> file;  // {-1}: no file
    int nodeCount;
    bool ok;
    std::vector<int> dominators;  // of objects 3, 7, 9
    const char* line;
  } cases[] = {
      {"exact", {0, 1, 1}, -1, true, {0, 3, 3}, "NewDominatorSupport::read: done"},
      {"given node count", {0, 1, 2}, 4, true, {0, 3, 7}, "NewDominatorSupport::read: done"},
      {"one entry short", {0, 1}, -1, false, {-5, -5, -5}, "NewDominatorSupport::read: I/O error"},
      {"empty", {}, -1, false, {-5, -5, -5}, "NewDominatorSupport::read: I/O error"},
      {"one entry long",
       {0, 1, 1, 1},
       -1,
       false,
       {-5, -5, -5},
       "NewDominatorSupport::read: error: file size 16, expected 12"},
      {"value equal to NC", {0, 1, 4}, -1, false, {0, 3, -5}, "NewDominatorSupport::read: error: bad input: 4"},
      {"negative value", {0, -1, 1}, -1, false, {0, -5, -5}, "NewDominatorSupport::read: error: bad input: -1"},
      {"missing file", {-1}, -1, false, {-5, -5, -5}, "NewDominatorSupport::read: error: file could not be opened"},
      {"more objects than the node count", {0}, 2, false, {-5, -5, -5}, "op=p_vector::set 2 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ObjectStorage storage(9);
    for (int o : {3, 7, 9}) storage.dominators[o] = -5;
    std::string path = scratchFile(std::string("out-") + std::to_string(&c - cases) + ".bin");
    if (c.file != std::vector<int>{-1}) writeInts(path, c.file);
    bool ok = false;
    std::string log;
    if (std::string(c.line).rfind("op=", 0) == 0) {
      log = kpxtest::failureReport(
          [&] { ok = NewDominatorSupport::readOutputFile(path.c_str(), &storage, included.data(), c.nodeCount); });
    } else {
      log = kpxtest::logAppendedBy(
          [&] { ok = NewDominatorSupport::readOutputFile(path.c_str(), &storage, included.data(), c.nodeCount); });
    }
    EXPECT_EQ(ok, c.ok);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_NE(log.find("NewDominatorSupport::read: " + path + "\n  N=10\n  NC="), std::string::npos) << log;
    EXPECT_EQ(std::vector<int>({storage.dominators[3], storage.dominators[7], storage.dominators[9]}), c.dominators);
  }
}

TEST(NewDominatorSupportTest, EmptySetRoundTrip) {
  ObjectStorage storage(2);
  std::vector<int> none = bits(2, {});
  std::string in = scratchFile("empty.in");
  EXPECT_EQ(NewDominatorSupport::createInputFile(in.c_str(), &storage, none.data(), nullptr, 0), 1);
  EXPECT_EQ(readInts(in), (std::vector<int>{1, 0}));
  std::string out = scratchFile("empty.out");
  writeInts(out, {});
  EXPECT_TRUE(NewDominatorSupport::readOutputFile(out.c_str(), &storage, none.data(), -1));
}

}  // namespace
