#include "apis/fs_copy.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "util/copy_dir.h"

#include "fs_test_support.h"

namespace wox::apis {
namespace {

namespace fs = std::filesystem;
using Scratch = testing::ScratchDir;
using testing::content_of;
using testing::mode_of;

using testing::exists;

std::string errno_text(int errnum) { return util::Error::sys(errnum).message(); }

// ---------------------------------------------------------------- check_open_mode

TEST(CheckOpenMode, AppliesTheModeToTheTarget) {
    Scratch s;
    const std::string present = s.file("present", "x");
    const std::string missing = s.path("missing");
    struct Case {
        std::string target;
        OpenMode mode;
        const char* error;  // null: passes
    } cases[] = {
        {present, OpenMode::Create, nullptr},      {missing, OpenMode::Create, nullptr},
        {present, OpenMode::Existing, nullptr},    {missing, OpenMode::Existing, "entity not found"},
        {present, OpenMode::New, "entity already exists"}, {missing, OpenMode::New, nullptr},
    };
    for (const auto& c : cases) {
        auto checked = check_open_mode(c.target, c.mode);
        if (!c.error) {
            EXPECT_TRUE(checked) << c.target << " " << open_mode_name(c.mode);
            continue;
        }
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message(), c.error);
        EXPECT_TRUE(checked.error().is_system());
        EXPECT_FALSE(checked.error().os_error());
    }
}

// ---------------------------------------------------------------- copyFile

struct CopyCase {
    const char* name;
    OpenMode mode;
    bool target_exists;
    // Outcome: null = success; else the innermost text ("{errno}" cases use errnum).
    const char* error;
    int errnum;
};

const CopyCase kCopies[] = {
    {"create_onto_missing", OpenMode::Create, false, nullptr, 0},
    {"create_onto_existing", OpenMode::Create, true, nullptr, 0},
    {"existing_onto_existing", OpenMode::Existing, true, nullptr, 0},
    {"existing_onto_missing", OpenMode::Existing, false, "entity not found", 0},
    {"new_onto_missing", OpenMode::New, false, nullptr, 0},
    {"new_onto_existing", OpenMode::New, true, "entity already exists", 0},
};

class CopyFile : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CopyFile, HonoursTheOpenMode) {
    const auto& c = GetParam();
    Scratch s;
    const std::string source = s.file("source", "source content", 0750);
    const std::string target = s.path("target");
    if (c.target_exists) s.file("target", "old target content that is longer", 0600);
    auto copied = copy_file_with_mode(source, target, c.mode);
    if (!c.error) {
        ASSERT_TRUE(copied) << copied.error().chain_text();
        EXPECT_EQ(content_of(target), "source content");
        EXPECT_EQ(mode_of(target), 0750u);
        return;
    }
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().message(), "copy from " + source + " to " + target + ", open_mode: " +
                                            std::string(open_mode_name(c.mode)));
    EXPECT_EQ(copied.error().innermost().message(), c.error);
    EXPECT_EQ(exists(target), c.target_exists);
    if (c.target_exists) {
        EXPECT_EQ(content_of(target), "old target content that is longer");
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, CopyFile, ::testing::ValuesIn(kCopies),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CopyFile, FailuresOfTheCopyItself) {
    Scratch s;
    const std::string file = s.file("file", "keep me");
    ::link(file.c_str(), s.path("hard").c_str());
    struct Case {
        std::string source, target;
        std::string innermost;
    } cases[] = {
        {s.path("missing"), s.path("t1"), errno_text(ENOENT)},
        {s.dir("dir"), s.path("t2"), util::kNotRegularSource},
        {file, file, util::kSameFileCopy},
        {file, s.path("hard"), util::kSameFileCopy},
    };
    for (const auto& c : cases) {
        auto copied = copy_file_with_mode(c.source, c.target, OpenMode::Create);
        ASSERT_FALSE(copied) << c.source;
        EXPECT_EQ(copied.error().message(), "copy from " + c.source + " to " + c.target + ", open_mode: Create");
        EXPECT_EQ(copied.error().innermost().message(), c.innermost);
    }
    EXPECT_EQ(content_of(file), "keep me");
    EXPECT_FALSE(exists(s.path("t1")));
}

// ---------------------------------------------------------------- moveFile

struct MoveCase {
    const char* name;
    OpenMode mode;
    // Lays out the scratch; returns {source, target}.
    std::function<std::pair<std::string, std::string>(const Scratch&)> layout;
    const char* error;  // innermost text; null: success
    int errnum;         // or the innermost error number
};

const MoveCase kMoves[] = {
    {"create_onto_missing", OpenMode::Create,
     [](const Scratch& s) { return std::pair{s.file("a", "moved"), s.path("b")}; }, nullptr, 0},
    {"create_replaces_file", OpenMode::Create,
     [](const Scratch& s) { return std::pair{s.file("a", "moved"), s.file("b", "replaced")}; }, nullptr, 0},
    {"existing_onto_file", OpenMode::Existing,
     [](const Scratch& s) { return std::pair{s.file("a", "moved"), s.file("b", "replaced")}; }, nullptr, 0},
    {"existing_onto_missing", OpenMode::Existing,
     [](const Scratch& s) { return std::pair{s.file("a", "moved"), s.path("b")}; }, "entity not found", 0},
    {"new_onto_missing", OpenMode::New,
     [](const Scratch& s) { return std::pair{s.file("a", "moved"), s.path("b")}; }, nullptr, 0},
    {"new_onto_other_file", OpenMode::New,
     [](const Scratch& s) { return std::pair{s.file("a", "moved"), s.file("b", "kept")}; }, "entity already exists",
     0},
    {"new_onto_hard_link_of_itself", OpenMode::New,
     [](const Scratch& s) {
         s.file("a", "moved");
         ::link(s.path("a").c_str(), s.path("b").c_str());
         return std::pair{s.path("a"), s.path("b")};
     },
     nullptr, 0},
    {"directory_onto_missing", OpenMode::Create,
     [](const Scratch& s) {
         s.file("d/f", "");
         return std::pair{s.dir("d"), s.path("e")};
     },
     nullptr, 0},
    {"directory_onto_empty_directory", OpenMode::Create,
     [](const Scratch& s) { return std::pair{s.dir("d"), s.dir("e")}; }, nullptr, 0},
    {"directory_onto_full_directory", OpenMode::Create,
     [](const Scratch& s) {
         s.dir("e");
         s.file("e/f", "");
         return std::pair{s.dir("d"), s.path("e")};
     },
     nullptr, ENOTEMPTY},
    {"missing_source", OpenMode::Create,
     [](const Scratch& s) { return std::pair{s.path("none"), s.path("b")}; }, nullptr, ENOENT},
};

class MoveFile : public ::testing::TestWithParam<MoveCase> {};

TEST_P(MoveFile, HonoursTheOpenMode) {
    const auto& c = GetParam();
    Scratch s;
    auto [source, target] = c.layout(s);
    const bool fails = c.error || c.errnum;
    auto moved = move_file_with_mode(source, target, c.mode);
    if (!fails) {
        ASSERT_TRUE(moved) << moved.error().chain_text();
        EXPECT_TRUE(exists(target));
        return;
    }
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message(), "source: " + source + ", target: " + target +
                                           ", open_mode: " + std::string(open_mode_name(c.mode)));
    if (c.error) {
        EXPECT_EQ(moved.error().innermost().message(), c.error);
    }
    if (c.errnum) {
        EXPECT_EQ(moved.error().innermost().os_error(), c.errnum);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, MoveFile, ::testing::ValuesIn(kMoves),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MoveFile, HardLinkRenameKeepsBothNames) {
    Scratch s;
    s.file("a", "one file");
    ::link(s.path("a").c_str(), s.path("b").c_str());
    ASSERT_TRUE(move_file_with_mode(s.path("a"), s.path("b"), OpenMode::New));
    EXPECT_EQ(content_of(s.path("a")), "one file");
    EXPECT_EQ(content_of(s.path("b")), "one file");
}

}  // namespace
}  // namespace wox::apis
