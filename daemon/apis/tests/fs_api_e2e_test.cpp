// The file service end to end: a real WebSocket client speaks the protocol's
// JSON to an in-test server that runs each connection with FsApi registered.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "apis/fs_api.h"
#include "apis/fs_host.h"
#include "apis/protocol_path.h"
#include "rpc/base64.h"
#include "fs_e2e_frame.h"
#include "fs_test_support.h"

namespace wox::apis {
namespace {

using fs_e2e::Client;
using fs_e2e::failure;
using fs_e2e::FsServer;
using fs_e2e::kDaemon;
using testing::ScratchDir;
using fs_e2e::success;
using fs_e2e::wire_path;

class FsApiEndToEnd : public ::testing::Test {
protected:
    ScratchDir dir;
    FsServer server;
    Client client{server.port()};
};

TEST_F(FsApiEndToEnd, Greeting) {
    EXPECT_EQ(client.call("getGreeting"), (Json{{"woxId", kDaemon},
                                                {"hostName", host_name()},
                                                {"caseSensitivity", true},
                                                {"os", "linux"},
                                                {"roots", {{{"type", "/"}}}}}));
}

TEST_F(FsApiEndToEnd, AttributesOfFiles) {
    const auto plain = dir.file("plain.txt", "12345");
    const auto hidden = dir.file(".hidden", "");
    const auto readonly = dir.file("readonly", "r", 0444);
    const auto missing = dir.path("missing");
    auto attributes = [&](const std::string& path) {
        return client.call("fileAttributes", {{"path", wire_path(path)}, {"followSymlinks", true}});
    };
    Json a = attributes(plain);
    ASSERT_EQ(a["type"], "success") << a;
    EXPECT_EQ(a["value"]["length"], 5);
    EXPECT_EQ(a["value"]["caseSensitivity"], true);
    EXPECT_FALSE(a["value"].contains("isHidden"));
    EXPECT_FALSE(a["value"].contains("isReadonly"));
    EXPECT_EQ(attributes(hidden)["value"]["isHidden"], true);
    EXPECT_EQ(attributes(readonly)["value"]["isReadonly"], true);
    EXPECT_EQ(attributes(dir.root())["value"]["isDirectory"], true);
    EXPECT_EQ(attributes(missing), failure("FileNotFound", "No such file or directory (os error 2), path: " + missing));
}

TEST_F(FsApiEndToEnd, DispatchFailures) {
    const std::pair<Json, std::string> cases[] = {
        {client.call("copyFiles"), "Service orchard.api.FsApi has not method copyFiles"},
        {client.call("GetGreeting"), "Service orchard.api.FsApi has not method GetGreeting"},
        {client.call("fileAttributes", {{"followSymlinks", true}}), "invalid type: null, expected struct ProtocolPath"},
        {client.call("fileAttributes", {{"path", wire_path("/")}}), "invalid type: null, expected a boolean"},
        {client.call("delete", {{"path", wire_path("/x")}, {"recursive", 1}}),
         "invalid type: integer `1`, expected a boolean"},
    };
    for (const auto& [answer, text] : cases) EXPECT_EQ(answer, (Json{{"failure", text}}));
}

TEST_F(FsApiEndToEnd, DirectoriesAreCreatedListedAndDeleted) {
    const auto tree = dir.path("tree");
    EXPECT_EQ(client.call("createDirectoryAll", {{"path", wire_path(tree + "/a/b")}}), success(Json::object()));
    dir.file("tree/a/f.txt", "abc");
    Json listed = client.call("listDirectory", {{"path", wire_path(tree + "/a")}, {"withAttrs", false}});
    ASSERT_EQ(listed["type"], "success");
    auto names = listed["value"];
    std::sort(names.begin(), names.end(), [](const Json& x, const Json& y) { return x["name"] < y["name"]; });
    EXPECT_EQ(names, (Json{{{"isDirectory", true}, {"name", "b"}}, {{"name", "f.txt"}}}));

    Json with = client.call("listDirectory", {{"path", wire_path(tree + "/a/b")}, {"withAttrs", true}});
    EXPECT_EQ(with, success(Json::array()));
    dir.file("tree/a/b/g", "gg");
    with = client.call("listDirectory", {{"path", wire_path(tree + "/a/b")}, {"withAttrs", true}});
    ASSERT_EQ(with["value"].size(), 1u);
    EXPECT_EQ(with["value"][0]["attributes"]["length"], 2);

    EXPECT_EQ(client.call("delete", {{"path", wire_path(tree)}, {"recursive", false}}),
              failure("Other", "Directory not empty (os error 39), path: " + tree));
    EXPECT_EQ(client.call("delete", {{"path", wire_path(tree)}, {"recursive", true}}), success(Json::object()));
    EXPECT_FALSE(testing::exists_no_follow(tree));
    EXPECT_EQ(client.call("delete", {{"path", wire_path(tree)}, {"recursive", true}}), success(Json::object()));

    const auto dangling = dir.link("dangling", dir.path("nowhere"));
    EXPECT_EQ(client.call("delete", {{"path", wire_path(dangling)}, {"recursive", false}}), success(Json::object()));
    EXPECT_FALSE(testing::exists_no_follow(dangling));
}

TEST_F(FsApiEndToEnd, FileHashes) {
    EXPECT_EQ(client.call("fileHash", {{"path", wire_path(dir.file("abc", "abc"))}}),
              success("qZk+NkcGgWq6PiVxeFDCbJzQ2J0="));
    EXPECT_EQ(client.call("fileHash", {{"path", wire_path(dir.file("empty", ""))}}),
              success("2jmj7l5rSw0yVb/vlWAYkK/YBwk="));
    const auto missing = dir.path("missing");
    EXPECT_EQ(client.call("fileHash", {{"path", wire_path(missing)}}),
              failure("FileNotFound", "No such file or directory (os error 2), path: " + missing));
}

TEST_F(FsApiEndToEnd, ReadFileStreamsChunksUnderCredit) {
    std::string content(20000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
    const auto file = dir.file("big", content);
    EXPECT_EQ(client.call("readFile", {{"path", wire_path(file)}, {"byteStream", "bytes"}}), success(Json::object()));

    std::string received;
    for (bool first = true;; first = false) {
        client.grant("bytes", 1);
        Json m = client.expect("stream_data", "bytes");
        if (first) {
            // Without further credit nothing more comes, even after a full round trip.
            client.call("getGreeting");
            EXPECT_FALSE(client.kept_data("bytes"));
        }
        ASSERT_EQ(m["data"]["type"], "success") << m;
        auto chunk = rpc::decode_base64(m["data"]["value"].get<std::string>());
        ASSERT_TRUE(chunk.ok());
        EXPECT_GT(chunk->size(), 0u);
        EXPECT_LE(chunk->size(), 8192u);
        received.append(chunk->begin(), chunk->end());
        if (received.size() >= content.size()) break;
    }
    EXPECT_EQ(received, content);
    client.grant("bytes", 1);
    Json closed = client.expect("stream_closed", "bytes");
    EXPECT_TRUE(!closed.contains("error") || closed["error"].is_null()) << closed;
}

TEST_F(FsApiEndToEnd, ReadFileOfADirectoryAndOfAMissingFile) {
    EXPECT_EQ(client.call("readFile", {{"path", wire_path(dir.root())}, {"byteStream", "d"}}), success(Json::object()));
    client.grant("d", 10);
    EXPECT_EQ(client.expect("stream_data", "d")["data"], failure("Other", "Is a directory (os error 21)"));
    Json closed = client.expect("stream_closed", "d");
    EXPECT_TRUE(!closed.contains("error") || closed["error"].is_null()) << closed;

    const auto missing = dir.path("missing");
    EXPECT_EQ(client.call("readFile", {{"path", wire_path(missing)}, {"byteStream", "m"}}),
              failure("FileNotFound", "No such file or directory (os error 2), path: " + missing));
    client.grant("m", 10);
    closed = client.expect("stream_closed", "m");
    EXPECT_TRUE(!closed.contains("error") || closed["error"].is_null()) << closed;
    EXPECT_FALSE(client.kept_data("m"));

    const auto link = dir.link("link", dir.file("ten", "0123456789"));
    Json with = client.call("readFileWithAttributes", {{"path", wire_path(link)}, {"byteStream", "w"}});
    EXPECT_EQ(with["value"]["length"], 10);
    EXPECT_FALSE(with["value"].contains("isSymlink"));
    client.grant("w", 10);
    EXPECT_EQ(client.expect("stream_data", "w")["data"], success(rpc::encode_base64(std::span<const std::uint8_t>(
                                                                 reinterpret_cast<const std::uint8_t*>("0123456789"), 10))));
}

TEST_F(FsApiEndToEnd, AFifoWithoutWriterStallsOnlyItsOwnCall) {
    const auto fifo = dir.path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    client.send({{"type", "call"},
                 {"requestId", "fifo"},
                 {"service", kFsApiName},
                 {"method", "readFile"},
                 {"args", {{"path", wire_path(fifo)}, {"byteStream", "f"}}}});
    // Its open waits for a writer on the blocking pool; other calls go on.
    EXPECT_EQ(client.call("getGreeting")["woxId"], kDaemon);
    EXPECT_EQ(client.call("fileHash", {{"path", wire_path(dir.file("abc", "abc"))}}),
              success("qZk+NkcGgWq6PiVxeFDCbJzQ2J0="));

    const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "hi", 2), 2);
    ::close(writer);
    EXPECT_EQ(client.expect("call_result", "fifo")["result"], success(Json::object()));
    client.grant("f", 10);
    EXPECT_EQ(client.expect("stream_data", "f")["data"], success("aGk="));
    client.expect("stream_closed", "f");
}

TEST_F(FsApiEndToEnd, TemporaryDirectoriesLiveUntilDispose) {
    const char* old = std::getenv("TMPDIR");
    std::string saved = old ? old : "";
    ::setenv("TMPDIR", dir.root().c_str(), 1);
    Json a = client.call("createTempDir");
    Json b = client.call("createTempDir");
    if (old) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
    ASSERT_TRUE(a.contains("components")) << a;
    EXPECT_NE(a, b);
    const auto native = ProtocolPath{Root::make_unix(), a["components"].get<std::vector<std::string>>()}.to_native();
    EXPECT_TRUE(native.starts_with(dir.root() + "/orchard-"));
    EXPECT_EQ(native.size(), dir.root().size() + 1 + 8 + 20);
    dir.file(native.substr(dir.root().size() + 1) + "/inside", "x");
    server.temp_dirs->dispose();
    EXPECT_FALSE(testing::exists_no_follow(native));
}

TEST_F(FsApiEndToEnd, CharsetsOverTheWire) {
    using namespace std::string_literals;
    const std::pair<std::string, Json> cases[] = {
        {"", {{"type", "Charset"}, {"name", "UTF-8"}}},
        {"\xFF\xFE"s, {{"type", "Charset"}, {"name", "UTF-16LE"}}},
        {"\x00\x00\xFE\xFF\x00\x41"s, {{"type", "Charset"}, {"name", "UTF-32BE"}}},
        {"hello\n", {{"type", "Charset"}, {"name", "UTF-8"}}},
        {"h\xC3\xA9"s, {{"type", "Charset"}, {"name", "UTF-8"}}},
        {"h\xC3\x41"s, {{"type", "Unknown"}, {"fallbackCharset", "UTF-8"}}},
        {"a\x00" "b"s, {{"type", "Binary"}}},
        {"\xE2\x82"s, {{"type", "Unknown"}, {"fallbackCharset", "UTF-8"}}},
    };
    for (const auto& [content, verdict] : cases) {
        EXPECT_EQ(client.call("detectCharset", {{"path", wire_path(dir.file("c", content))}}), success(verdict))
            << content;
    }
    EXPECT_EQ(client.call("detectCharset", {{"path", wire_path("/dev/zero")}}), success({{"type", "Binary"}}));
    const auto missing = dir.path("missing");
    EXPECT_EQ(client.call("detectCharset", {{"path", wire_path(missing)}}),
              failure("FileNotFound", "No such file or directory (os error 2), No such file or directory (os error 2)"));
}

}  // namespace
}  // namespace wox::apis
