// The watch service's events as the client sees them, and the filter of the
// front end's own log files.
#include <gtest/gtest.h>

#include <filesystem>

#include "apis/watch_types.h"
#include "fs_test_support.h"

namespace wox::apis {
namespace {

namespace fs = std::filesystem;

ProtocolPath wire(const std::string& native) { return ProtocolPath::from_native(native).value(); }

TEST(ProtocolEvent, JsonAndDebugForms) {
    struct Case {
        ProtocolEvent event;
        const char* json;
        const char* debug;
    };
    const Case cases[] = {
        {{ProtocolEvent::Kind::Deleted, wire("/a/b"), false},
         R"({"path":{"components":["a","b"],"root":{"type":"/"}},"type":"Deleted"})",
         R"(Deleted { path: ProtocolPath { root: Unix, components: ["a", "b"] } })"},
        {{ProtocolEvent::Kind::Dirty, wire("/a"), false},
         R"({"path":{"components":["a"],"root":{"type":"/"}},"type":"Dirty"})",
         R"(Dirty { path: ProtocolPath { root: Unix, components: ["a"] }, is_directory: false })"},
        {{ProtocolEvent::Kind::Dirty, wire("/"), true},
         R"({"isDirectory":true,"path":{"components":[],"root":{"type":"/"}},"type":"Dirty"})",
         R"(Dirty { path: ProtocolPath { root: Unix, components: [] }, is_directory: true })"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.debug);
        EXPECT_EQ(Json(c.event).dump(), c.json);
        EXPECT_EQ(debug_text(c.event), c.debug);
    }
}

TEST(IgnoredNames, OnlyTheFrontEndsLogFiles) {
    struct Case {
        const char* path;
        bool ignored;
    };
    const Case cases[] = {
        {"/w/orchard.json.log", true},
        {"/w/orchard7.json.log.gz", true},
        {"/w/orchard12xjsonxlogxgz.bak", true},  // "." is any character, matched anywhere
        {"/w/old-orchard3.json.log.gz.1", true},
        {"/w/orchard.json.log/", true},           // a trailing slash names the same file
        {"orchard.json.log", true},
        {"/w/orchard.json.log.old", false},       // not the exact name
        {"/w/xorchard.json.log", false},
        {"/w/orchard.json.log.gz", false},        // needs a number
        {"/w/orchardX.json.log.gz", false},
        {"/w/orchard7.json.log", false},
        {"/orchard7.json.log.gz/inner", false},   // only the last component counts
        {"/", false},                              // the root has no name
        {"/w/orchard\xff" "7.json.log.gz", false}, // decoded lossily, the number no longer follows
        {"/w/\xff" "orchard7.json.log.gz", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_ignored_name(c.path), c.ignored);
    }
}

TEST(ToProtocolEvent, KindDirectoryAndUnsendablePaths) {
    testing::ScratchDir dir;
    const std::string file = dir.file("f", "x");
    const std::string sub = dir.dir("sub");
    const std::string link = dir.link("to-sub", sub);
    const std::string gone = dir.path("gone");
    using watch::WatchEvent;
    struct Case {
        WatchEvent event;
        std::optional<ProtocolEvent> expected;
    };
    const Case cases[] = {
        {{WatchEvent::Kind::Dirty, file}, ProtocolEvent{ProtocolEvent::Kind::Dirty, wire(file), false}},
        {{WatchEvent::Kind::Dirty, sub}, ProtocolEvent{ProtocolEvent::Kind::Dirty, wire(sub), true}},
        {{WatchEvent::Kind::Dirty, link}, ProtocolEvent{ProtocolEvent::Kind::Dirty, wire(link), true}},
        // Gone by the time it is sent: still Dirty as routed, not a directory.
        {{WatchEvent::Kind::Dirty, gone}, ProtocolEvent{ProtocolEvent::Kind::Dirty, wire(gone), false}},
        {{WatchEvent::Kind::Deleted, sub}, ProtocolEvent{ProtocolEvent::Kind::Deleted, wire(sub), false}},
        {{WatchEvent::Kind::Dirty, dir.path("bad\xff")}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event.path.native());
        EXPECT_EQ(to_protocol_event(c.event), c.expected);
    }
}

}  // namespace
}  // namespace wox::apis
