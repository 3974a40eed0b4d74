// The file-watch service over a real WebSocket connection: the events of a
// flat and of a recursive watch, the front end's log files left out, a path
// that appears after the call, and the end of a subscription when the client
// closes its stream.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "apis/protocol_path.h"
#include "apis/tests/fs_test_support.h"
#include "apis/tests/watch_tcp_e2e_support.h"

namespace wox::apis::testing {
namespace {

namespace fs = std::filesystem;

Json wire(const std::string& native) { return Json(ProtocolPath::from_native(native).value()); }

Json dirty(const std::string& native, bool is_directory = false) {
    Json event{{"type", "Dirty"}, {"path", wire(native)}};
    if (is_directory) event["isDirectory"] = true;
    return event;
}
Json deleted(const std::string& native) { return Json{{"type", "Deleted"}, {"path", wire(native)}}; }

void write_file(const std::string& path, const char* text = "x") { std::ofstream(path) << text; }

class WatchApiEndToEnd : public ::testing::Test {
protected:
    void TearDown() override {
        if (HasFailure())
            for (const auto& line : logs.lines()) std::cerr << line << "\n";
    }

    // Starts a subscription and grants its stream plenty of credit.
    void subscribe(std::string_view method, const std::string& path, const std::string& stream) {
        Json answer = client.call(kWatchApiName, method, {{"path", wire(path)}, {"stream", stream}});
        ASSERT_EQ(answer, Json::object()) << answer.dump();
        client.grant(stream, 1000);
    }

    // Reads the stream's events until `wanted` came (or had come); every
    // event read is kept in `seen`. False when the stream closed first.
    bool await_event(const std::string& stream, const Json& wanted) {
        if (was_seen(stream, wanted)) return true;
        for (;;) {
            auto event = client.item(stream);
            if (!event) return false;
            seen[stream].push_back(*event);
            if (*event == wanted) return true;
        }
    }
    bool was_seen(const std::string& stream, const Json& event) {
        const auto& list = seen[stream];
        return std::find(list.begin(), list.end(), event) != list.end();
    }

    LogCapture logs;
    ServiceServer server;
    ScratchDir scratch;
    const std::string root = fs::canonical(scratch.root()).string();
    Client client{server.port()};
    std::map<std::string, std::vector<Json>> seen;
};

TEST_F(WatchApiEndToEnd, FlatAndRecursiveWatchesCoverTheirDepth) {
    struct Case {
        const char* method;
        bool reports_nested;
    };
    for (const Case c : {Case{"watch", false}, Case{"watchRecursively", true}}) {
        SCOPED_TRACE(c.method);
        const std::string dir = root + "/" + c.method;
        fs::create_directory(dir);
        const std::string stream = std::string(c.method) + "-events";
        subscribe(c.method, dir, stream);

        fs::create_directory(dir + "/sub");
        ASSERT_TRUE(await_event(stream, dirty(dir + "/sub", true)));
        write_file(dir + "/file");
        ASSERT_TRUE(await_event(stream, dirty(dir + "/file")));
        // Created at once with its directory, before any watch of it could exist.
        fs::create_directories(dir + "/fresh/deeper");
        write_file(dir + "/fresh/deeper/early");
        write_file(dir + "/sub/nested");
        write_file(dir + "/marker");
        if (c.reports_nested) {
            EXPECT_TRUE(await_event(stream, dirty(dir + "/sub/nested")));
            EXPECT_TRUE(await_event(stream, dirty(dir + "/fresh/deeper/early")));
        }
        ASSERT_TRUE(await_event(stream, dirty(dir + "/marker")));
        if (!c.reports_nested) {
            EXPECT_FALSE(was_seen(stream, dirty(dir + "/sub/nested")));
            EXPECT_FALSE(was_seen(stream, dirty(dir + "/fresh/deeper/early")));
        }
        fs::remove(dir + "/file");
        EXPECT_TRUE(await_event(stream, deleted(dir + "/file")));
    }
    EXPECT_TRUE(logs.contains("trace apis::watch_api: WatchApi#watch " + root + "/watch"));
    EXPECT_TRUE(logs.contains("trace apis::watch_api: WatchApi#watch_recursively " + root + "/watchRecursively"));
    // Both methods' lines read "WatchApi#watch".
    const auto removed = ProtocolPath::from_native(root + "/watchRecursively/file").value();
    EXPECT_TRUE(logs.contains("trace apis::watch_api: [WatchApi#watch " + root + "/watchRecursively] Send Deleted { path: " +
                              debug_text(removed) + " } to client"));
}

TEST_F(WatchApiEndToEnd, TheFrontEndsLogFilesGiveNoEvent) {
    subscribe("watch", root, "events");
    const char* ignored[] = {"orchard.json.log", "orchard7.json.log.gz", "orchard12xjsonxlogxgz.bak"};
    const char* reported[] = {"orchard.json.log.old", "orchardX.json.log.gz"};
    for (const char* name : ignored) write_file(root + "/" + name);
    for (const char* name : reported) write_file(root + "/" + name);
    write_file(root + "/marker");
    for (const char* name : reported) EXPECT_TRUE(await_event("events", dirty(root + "/" + name))) << name;
    ASSERT_TRUE(await_event("events", dirty(root + "/marker")));
    for (const char* name : ignored) {
        EXPECT_FALSE(was_seen("events", dirty(root + "/" + name))) << name;
        EXPECT_EQ(logs.count_containing("\"" + std::string(name) + "\"] }"), 0u) << name;  // not even a send line
    }
}

TEST_F(WatchApiEndToEnd, PathCreatedAfterTheCallIsReportedFirst) {
    const std::string target = root + "/later/deeper";
    subscribe("watch", target, "events");  // answers {} although nothing is there yet
    fs::create_directory(root + "/later");
    fs::create_directory(target);
    auto first = client.item("events");
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, dirty(target, true));
    // Told of the path once its own watch exists: what follows is reported.
    write_file(target + "/inside");
    EXPECT_TRUE(await_event("events", dirty(target + "/inside")));
}

TEST_F(WatchApiEndToEnd, ClosingTheStreamEndsTheSubscription) {
    const std::string watched = root + "/watched";
    fs::create_directory(watched);
    subscribe("watch", watched, "closing");
    write_file(watched + "/before");
    ASSERT_TRUE(await_event("closing", dirty(watched + "/before")));

    client.close("closing");
    // Noticed while waiting, or by an event still on its way to the stream.
    const std::string prefix = "trace apis::watch_api: [WatchApi#watch " + watched + "] ";
    EXPECT_TRUE(eventually([&] {
        return logs.contains(prefix + "stream is closed by the client, cancelling subscription") ||
               logs.contains(prefix + "Failed to send event because stream is closed, cancelling subscription");
    }));
    // Only the witness below is left in the watcher once it is subscribed.
    subscribe("watchRecursively", root, "witness");
    EXPECT_TRUE(eventually([&] { return server.watcher->registry().subscription_count() == 1; }));
    const auto sends = logs.count_containing("[WatchApi#watch " + watched + "] Send");

    write_file(watched + "/after");
    ASSERT_TRUE(await_event("witness", dirty(watched + "/after")));
    EXPECT_EQ(logs.count_containing("[WatchApi#watch " + watched + "] Send"), sends);
    for (const auto& item : client.kept_items("closing")) EXPECT_NE(item, dirty(watched + "/after"));
}

// A client that grants no credit while its directory keeps changing: once
// the subscription's queue is full, its stream ends with the overflow
// failure after what the stream already held, and the client can watch
// again; another subscription to the same directory is not disturbed.
TEST_F(WatchApiEndToEnd, ASubscriberThatFallsBehindHasItsStreamClosed) {
    constexpr std::size_t kCapacity = 8;
    ServiceServer small(kCapacity);
    Client c{small.port()};
    const std::string watched = root + "/busy";
    fs::create_directory(watched);
    ASSERT_EQ(c.call(kWatchApiName, "watch", {{"path", wire(watched)}, {"stream", "slow"}}), Json::object());
    ASSERT_EQ(c.call(kWatchApiName, "watch", {{"path", wire(watched)}, {"stream", "kept"}}), Json::object());
    c.grant("kept", 1000);
    const std::string warning = "warning watch::watcher: Subscriber's queue is overflown, closing watch of " + watched;
    for (int n = 0; !logs.contains(warning); ++n) {
        ASSERT_LT(n, 1000);
        const std::string file = watched + "/" + std::to_string(n);
        write_file(file);
        // One file at a time: "kept" never falls behind.
        for (;;) {
            auto event = c.item("kept");
            ASSERT_TRUE(event);
            if (*event == dirty(file)) break;
        }
    }
    c.grant("slow", 10);
    Json closed;
    auto first = c.item("slow", &closed);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, dirty(watched + "/0"));
    EXPECT_FALSE(c.item("slow", &closed));
    EXPECT_EQ(closed["error"], (Json{{"requestError", "Receiver's buffer is overflown, perhaps producer does not "
                                                      "respect Pause/Resume convention"}}));
    EXPECT_EQ(logs.count_containing(warning), 1u);

    ASSERT_EQ(c.call(kWatchApiName, "watch", {{"path", wire(watched)}, {"stream", "again"}}), Json::object());
    c.grant("again", 1000);
    write_file(watched + "/after");
    for (const char* stream : {"again", "kept"}) {
        SCOPED_TRACE(stream);
        for (;;) {
            auto event = c.item(stream);
            ASSERT_TRUE(event);
            if (*event == dirty(watched + "/after")) break;
        }
    }
    EXPECT_EQ(small.watcher->registry().subscription_count(), 2u);
}

// A burst that piles up while the client grants nothing goes out in small
// grants: every grant gets exactly as many events as it allows, and the
// files come in the order they were made.
TEST_F(WatchApiEndToEnd, ABurstComesInOrderAndWithinEachGrant) {
    constexpr int kFiles = 300;
    constexpr int kGrant = 7;
    const std::string watched = root + "/burst";
    fs::create_directory(watched);
    ASSERT_EQ(client.call(kWatchApiName, "watch", {{"path", wire(watched)}, {"stream", "burst"}}), Json::object());
    for (int n = 0; n < kFiles; ++n) {
        const std::string file = watched + "/f" + std::to_string(n);
        int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << file;
        ::close(fd);
    }
    std::vector<Json> files;  // the Dirty events, a repeat of the one before left out
    while (files.size() < std::size_t(kFiles)) {
        client.grant("burst", kGrant);
        for (int i = 0; i < kGrant && files.size() < std::size_t(kFiles); ++i) {
            auto event = client.item("burst");
            ASSERT_TRUE(event);
            if (files.empty() || files.back() != *event) files.push_back(*event);
        }
        // An answer read after the grant's events: nothing past the credit came before it.
        EXPECT_EQ(client.call(kWatchApiName, "watch", {{"stream", "x"}}).count("failure"), 1u);
        ASSERT_TRUE(client.kept_items("burst").empty()) << "more than the credit after " << files.size();
    }
    for (int n = 0; n < kFiles; ++n) EXPECT_EQ(files[n], dirty(watched + "/f" + std::to_string(n))) << n;
}

TEST_F(WatchApiEndToEnd, CallFailures) {
    struct Case {
        const char* method;
        Json args;
        std::string failure;
    };
    const Case cases[] = {
        {"Watch", {{"path", wire(root)}, {"stream", "s1"}}, "Service orchard.api.WatchApi has not method Watch"},
        {"unwatch", Json::object(), "Service orchard.api.WatchApi has not method unwatch"},
        {"watch", {{"stream", "s2"}}, "invalid type: null, expected struct ProtocolPath"},
        {"watchRecursively", {{"path", wire(root)}}, "invalid type: null, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        EXPECT_EQ(client.call(kWatchApiName, c.method, c.args), (Json{{"failure", c.failure}}));
    }
}

}  // namespace
}  // namespace wox::apis::testing
