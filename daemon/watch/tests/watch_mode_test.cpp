#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "watch/classify.h"
#include "watch/watch_mode.h"

namespace fs = std::filesystem;
using wox::watch::WatchEvent;
using wox::watch::WatchMode;

namespace {

TEST(WatchMode, MatchingTable) {
    struct Case {
        WatchMode mode;
        const char* subscribed;
        const char* event;
        bool matches;
    };
    const Case cases[] = {
        // The path itself, in every mode, with or without trailing slashes.
        {WatchMode::One, "/a/b", "/a/b", true},
        {WatchMode::One, "/a/b/", "/a/b", true},
        {WatchMode::Flat, "/a/b", "/a/b//", true},
        {WatchMode::Recursive, "/a/b/", "/a/b", true},
        // One: nothing else.
        {WatchMode::One, "/a/b", "/a/b/c", false},
        {WatchMode::One, "/a/b", "/a", false},
        // Flat: direct children only.
        {WatchMode::Flat, "/a/b", "/a/b/c", true},
        {WatchMode::Flat, "/a/b/", "/a/b/c/", true},
        {WatchMode::Flat, "/a/b", "/a/b/c/d", false},
        {WatchMode::Flat, "/a/b", "/a/bc", false},
        {WatchMode::Flat, "/a/b", "/a", false},
        {WatchMode::Flat, "/", "/x", true},
        {WatchMode::Flat, "/", "/x/y", false},
        // Recursive: anything below, by whole components.
        {WatchMode::Recursive, "/a/b", "/a/b/c/d/e", true},
        {WatchMode::Recursive, "/a/b", "/a/bc", false},
        {WatchMode::Recursive, "/a/b", "/a/bc/d", false},
        {WatchMode::Recursive, "/a/b", "/a", false},
        {WatchMode::Recursive, "/", "/x/y", true},
        {WatchMode::Recursive, "/a", "a/b", false},
        {WatchMode::Flat, "a", "a/b", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wox::watch::mode_matches(c.mode, c.subscribed, c.event), c.matches)
            << wox::watch::debug_name(c.mode) << " " << c.subscribed << " " << c.event;
    }
}

TEST(WatchMode, OrderAndNames) {
    EXPECT_LT(WatchMode::One, WatchMode::Flat);
    EXPECT_LT(WatchMode::Flat, WatchMode::Recursive);
    EXPECT_STREQ(wox::watch::debug_name(WatchMode::One), "One");
    EXPECT_STREQ(wox::watch::debug_name(WatchMode::Flat), "Flat");
    EXPECT_STREQ(wox::watch::debug_name(WatchMode::Recursive), "Recursive");
}

TEST(WatchMode, PrefixesByComponents) {
    EXPECT_TRUE(wox::watch::path_starts_with("/a/b/c", "/a/b/"));
    EXPECT_TRUE(wox::watch::path_starts_with("/a/b", "/a/b"));
    EXPECT_FALSE(wox::watch::path_starts_with("/a/bc", "/a/b"));
    EXPECT_FALSE(wox::watch::path_starts_with("/a", "/a/b"));
    EXPECT_TRUE(wox::watch::same_path("/a//b/", "/a/b"));
    EXPECT_FALSE(wox::watch::same_path("/a/b", "a/b"));
}

TEST(Classify, KindComesFromTheFileSystemNow) {
    auto dir = fs::temp_directory_path() / ("classify-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "present") << "x";
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    using K = wox::watch::RawKind;
    struct Case {
        K kind;
        std::vector<std::string> paths;
        std::vector<WatchEvent> expected;
    };
    auto p = [&](const char* name) { return (dir / name).string(); };
    const WatchEvent dirty{WatchEvent::Kind::Dirty, p("present")};
    const WatchEvent deleted{WatchEvent::Kind::Deleted, p("gone")};
    const Case cases[] = {
        {K::Access, {p("present")}, {}},
        {K::Create, {p("gone")}, {deleted}},   // created and removed at once
        {K::Remove, {p("present")}, {dirty}},  // removed and created again
        {K::Modify, {p("present")}, {dirty}},
        {K::Attrib, {p("present")}, {dirty}},
        {K::Other, {p("present")}, {dirty}},
        {K::Rename, {p("gone"), p("present")}, {deleted, dirty}},
        {K::Create, {p("dangling")}, {{WatchEvent::Kind::Deleted, p("dangling")}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wox::watch::classify_raw_event({c.kind, false, c.paths}), c.expected)
            << wox::watch::raw_kind_name(c.kind);
    }
    fs::remove_all(dir);
}

TEST(WatchEvent, DebugForm) {
    EXPECT_EQ(debug_string(WatchEvent{WatchEvent::Kind::Dirty, "/a/b"}), "Dirty { path: \"/a/b\" }");
    EXPECT_EQ(debug_string(WatchEvent{WatchEvent::Kind::Deleted, "/x"}), "Deleted { path: \"/x\" }");
}

}  // namespace
