// Writing, copying and moving files end to end, over a real WebSocket
// connection to an in-test server that runs FsApi.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "apis/protocol_path.h"
#include "fs_e2e_frame.h"
#include "fs_test_support.h"

namespace wox::apis {
namespace {

namespace fs = std::filesystem;
using fs_e2e::Client;
using fs_e2e::eventually;
using fs_e2e::failure;
using fs_e2e::FsServer;
using testing::mode_of;
using testing::ScratchDir;
using fs_e2e::success;
using fs_e2e::wire_path;

const std::string kNoEntry = "No such file or directory (os error 2)";
const std::string kExists = "File exists (os error 17)";
const Json kUnit = Json::object();

const std::string kDigestAbcd = "gf6L/odXbD7LIkJvjleEc4KRes8=";
const std::string kDigestHelloWorld = "Kq5sNclPz7QV2+lfQIuc6R7oRu0=";
const std::string kDigestOriginal = "wdqwwIZLasm903Q6FAjWefGs2CM=";  // "original content"
const std::string kDigestEmpty = "2jmj7l5rSw0yVb/vlWAYkK/YBwk=";

using testing::content_of;

using testing::exists;

std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// Descriptors of this process (the in-test server's) open on files under `dir`,
// unnamed staging files included.
int open_files_under(const std::string& dir) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = fs::read_symlink(entry.path(), ec);
        if (!ec && target.string().starts_with(dir + "/")) ++count;
    }
    return count;
}

mode_t process_umask() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    return 022;
}

Json mismatch(const std::string& actual) {
    return Json{{"type", "failure"},
                {"error", {{"type", "FileHashMismatch"}, {"message", "File changed on disk"}, {"actualHash", actual}}}};
}

Json closed_with(const std::string& text) { return Json{{"closedWith", {{"requestError", text}}}}; }

class FsWriteEndToEnd : public ::testing::Test {
protected:
    Json write_args(const std::string& id, const std::string& path, const std::string& mode, Json expected_hash) {
        return {{"path", wire_path(path)},
                {"byteStream", id + "-bytes"},
                {"expectedHash", std::move(expected_hash)},
                {"openMode", mode},
                {"completion", id + "-done"}};
    }
    // Starts a writeFile whose stream and completion are named after `id`;
    // gives the call's answer.
    Json start_write(Client& c, const std::string& id, const std::string& path, const std::string& mode,
                     Json expected_hash = nullptr) {
        return c.call("writeFile", write_args(id, path, mode, std::move(expected_hash)));
    }
    // A whole writeFile; its call must answer Unit. Gives the completion.
    Json write(const std::string& path, const std::string& mode, const std::vector<std::string>& chunks,
               Json expected_hash = nullptr) {
        const std::string id = "w" + std::to_string(++writes_);
        EXPECT_EQ(start_write(client, id, path, mode, std::move(expected_hash)), kUnit);
        for (const auto& c : chunks) client.put(id + "-bytes", c);
        client.close(id + "-bytes");
        return client.completion(id + "-done");
    }

    ScratchDir dir;
    FsServer server;
    Client client{server.port()};
    int writes_ = 0;
};

// ---------------------------------------------------------------- createFile

TEST_F(FsWriteEndToEnd, CreateFile) {
    const struct Case {
        const char* name;
        std::optional<std::string> existing;      // content already under the name
        std::optional<std::vector<std::string>>  chunks;  // absent: no byte stream
        std::function<Json(const std::string&)> completion;
        std::optional<std::string> content;  // afterwards; absent: no file
    } cases[] = {
        {"empty", std::nullopt, std::nullopt, [](auto&) { return success(kUnit); }, ""},
        {"streamed", std::nullopt, std::vector<std::string>{"ab", "cd"}, [](auto&) { return success(kUnit); }, "abcd"},
        {"empty_stream", std::nullopt, std::vector<std::string>{}, [](auto&) { return success(kUnit); }, ""},
        {"taken", std::string("keep"), std::vector<std::string>{"lost"},
         [](const std::string& p) { return failure("FileAlreadyExists", kExists + ", path: " + p); }, "keep"},
        {"no/such", std::nullopt, std::nullopt,
         [](const std::string& p) { return failure("FileNotFound", kNoEntry + ", path: " + p); }, std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.existing ? dir.file(c.name, *c.existing) : dir.path(c.name);
        const std::string id = "c" + std::to_string(++n);
        Json args = {{"path", wire_path(path)}, {"completion", id + "-done"}};
        args["byteStream"] = c.chunks ? Json(id + "-bytes") : Json(nullptr);
        EXPECT_EQ(client.call("createFile", args), kUnit);
        if (c.chunks) {
            for (const auto& chunk : *c.chunks) client.put(id + "-bytes", chunk);
            client.close(id + "-bytes");
        }
        EXPECT_EQ(client.completion(id + "-done"), c.completion(path));
        EXPECT_EQ(exists(path), c.content.has_value());
        if (c.content) {
            EXPECT_EQ(content_of(path), *c.content);
        }
    }
    EXPECT_EQ(mode_of(dir.path("streamed")), 0666u & ~process_umask());
}

TEST_F(FsWriteEndToEnd, CreateFileStreamFailedByTheClient) {
    const auto path = dir.path("f");
    EXPECT_EQ(client.call("createFile", {{"path", wire_path(path)}, {"byteStream", "b"}, {"completion", "c"}}), kUnit);
    client.put("b", "part");
    client.close("b", "client gave up");
    EXPECT_EQ(client.completion("c"), closed_with("path: " + path));
}

// ---------------------------------------------------------------- writeFile

TEST_F(FsWriteEndToEnd, WriteFileUnderEveryOpenMode) {
    const struct Case {
        const char* mode;
        bool existing;  // the target holds "old and longer content" before
        Json completion;
        std::optional<std::string> content;  // afterwards; absent: no file
    } cases[] = {
        {"Create", false, success(kDigestAbcd), "abcd"},
        {"Create", true, success(kDigestAbcd), "abcd"},
        {"Existing", true, success(kDigestAbcd), "abcd"},
        {"Existing", false, failure("FileNotFound", kNoEntry + ", " + kNoEntry), std::nullopt},
        {"New", false, success(kDigestAbcd), "abcd"},
        {"New", true, failure("FileAlreadyExists", kExists + ", " + kExists), "old and longer content"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.existing ? " over a file" : " of a missing file"));
        const std::string name = "t" + std::to_string(++n);
        const std::string path = c.existing ? dir.file(name, "old and longer content", 0640) : dir.path(name);
        EXPECT_EQ(write(path, c.mode, {"ab", "cd"}), c.completion);
        EXPECT_EQ(exists(path), c.content.has_value());
        if (c.content) {
            EXPECT_EQ(content_of(path), *c.content);
        }
        if (c.content && c.existing) {
            EXPECT_EQ(mode_of(path), 0640u);
        }
        if (c.content && !c.existing) {
            EXPECT_EQ(mode_of(path), 0666u & ~process_umask());
        }
    }
}

TEST_F(FsWriteEndToEnd, ExpectedHash) {
    const auto file = dir.path("f");
    // The same content twice gives the same digest.
    EXPECT_EQ(write(file, "Create", {"hello world"}), success(kDigestHelloWorld));
    EXPECT_EQ(write(file, "Create", {"hello ", "world"}), success(kDigestHelloWorld));

    const struct Case {
        const char* name;
        const char* mode;
        Json expected_hash;
        Json completion;
        std::string content;  // afterwards
    } cases[] = {
        {"matching", "Existing", kDigestHelloWorld, success(kDigestAbcd), "abcd"},
        {"stale", "Create", kDigestHelloWorld, mismatch(kDigestAbcd), "abcd"},
        {"short", "Existing", "AAAA", mismatch(kDigestAbcd), "abcd"},
        {"matching_again", "Create", kDigestAbcd, success(kDigestHelloWorld), "hello world"},
        {"new_over_existing", "New", kDigestHelloWorld, failure("FileAlreadyExists", kExists + ", " + kExists),
         "hello world"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string next = content_of(file) == "abcd" ? "hello world" : "abcd";
        EXPECT_EQ(write(file, c.mode, {next}, c.expected_hash), c.completion);
        EXPECT_EQ(content_of(file), c.content);
    }

    for (const char* mode : {"Create", "Existing", "New"}) {
        SCOPED_TRACE(mode);
        const auto missing = dir.path("missing");
        EXPECT_EQ(write(missing, mode, {"x"}, kDigestAbcd), failure("FileNotFound", "file not found"));
        EXPECT_FALSE(exists(missing));
    }
}

TEST_F(FsWriteEndToEnd, ContentIsReplacedInPlace) {
    const auto file = dir.file("f", "a much longer old content with a tail", 0640);
    const auto hard = dir.path("hard");
    ASSERT_EQ(::link(file.c_str(), hard.c_str()), 0);
    struct stat before {};
    ::stat(file.c_str(), &before);

    EXPECT_EQ(write(file, "Existing", {"short"}), success("oPTqfZFJXfkrusLiFJ37hQ/oE5Y="));
    EXPECT_EQ(content_of(file), "short");
    EXPECT_EQ(content_of(hard), "short");
    EXPECT_EQ(mode_of(file), 0640u);
    struct stat after {};
    ::stat(file.c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino);

    EXPECT_EQ(write(file, "Existing", {}), success(kDigestEmpty));
    EXPECT_EQ(fs::file_size(file), 0u);
    EXPECT_EQ(names_in(dir.root()), (std::set<std::string>{"f", "hard"}));
}

TEST_F(FsWriteEndToEnd, WriteThroughASymbolicLink) {
    const struct Case {
        const char* name;
        std::function<std::string(const ScratchDir&)> link_text;
    } cases[] = {
        {"absolute", [](const ScratchDir& d) { return d.path("real"); }},
        {"relative", [](const ScratchDir&) { return std::string("real"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto real = dir.file("real", "old content");
        const auto link = dir.link("link", c.link_text(dir));
        EXPECT_EQ(write(link, "Existing", {"abcd"}), success(kDigestAbcd));
        EXPECT_EQ(content_of(real), "abcd");
        EXPECT_TRUE(fs::is_symlink(link));
        fs::remove(link);
    }
}

// A stream that the client fails half-way never reaches the target, whatever
// the mode; no temporary file stays behind.
TEST_F(FsWriteEndToEnd, StreamFailedHalfWayLeavesTheFile) {
    const struct Case {
        const char* mode;
        bool existing;
        Json expected_hash;
    } cases[] = {
        {"Existing", true, nullptr},
        {"Create", true, kDigestOriginal},
        {"Create", false, nullptr},
        {"New", false, nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.existing ? " over a file" : " of a missing file"));
        const std::string name = "f" + std::to_string(++n);
        const auto file = c.existing ? dir.file(name, "original content") : dir.path(name);
        const auto names = names_in(dir.root());
        const std::string id = "h" + std::to_string(n);
        EXPECT_EQ(start_write(client, id, file, c.mode, c.expected_hash), kUnit);
        client.put(id + "-bytes", "half");
        client.close(id + "-bytes", "client gave up");
        EXPECT_EQ(client.completion(id + "-done"), closed_with("path: " + file));
        EXPECT_EQ(exists(file), c.existing);
        if (c.existing) {
            EXPECT_EQ(content_of(file), "original content");
        }
        EXPECT_EQ(names_in(dir.root()), names);
        EXPECT_EQ(open_files_under(dir.root()), 0);
    }
}

// A client whose connection dies mid-stream leaves the file as it was.
TEST_F(FsWriteEndToEnd, ClientDisconnectingMidWayLeavesTheFile) {
    const auto file = dir.file("f", "original content");
    {
        Client leaving(server.port());
        EXPECT_EQ(start_write(leaving, "x", file, "Existing"), kUnit);
        // The target and the staging file are open once the task is under way.
        ASSERT_TRUE(eventually([&] { return open_files_under(dir.root()) == 2; }));
        leaving.put("x-bytes", "half");
        leaving.drop();
    }
    EXPECT_TRUE(eventually([&] { return open_files_under(dir.root()) == 0; }));
    EXPECT_EQ(content_of(file), "original content");
    EXPECT_EQ(names_in(dir.root()), std::set<std::string>{"f"});
}

// Two writers streaming at once: each completes with the digest of its own
// content, and the file holds one of them whole.
TEST_F(FsWriteEndToEnd, ConcurrentWritersAreSerialised) {
    const auto file = dir.file("f", "original content");
    const std::string a(20000, 'a');
    const std::string b(30000, 'b');
    EXPECT_EQ(start_write(client, "a", file, "Existing"), kUnit);
    EXPECT_EQ(start_write(client, "b", file, "Existing"), kUnit);
    for (int i = 0; i < 10; ++i) {
        client.put("a-bytes", a.substr(static_cast<std::size_t>(i) * 2000, 2000));
        client.put("b-bytes", b.substr(static_cast<std::size_t>(i) * 3000, 3000));
    }
    client.close("a-bytes");
    client.close("b-bytes");
    Json done_a = client.completion("a-done");
    Json done_b = client.completion("b-done");
    ASSERT_EQ(done_a["type"], "success");
    ASSERT_EQ(done_b["type"], "success");
    EXPECT_NE(done_a, done_b);
    const std::string content = content_of(file);
    EXPECT_TRUE(content == a || content == b);
    const Json now = client.call("fileHash", {{"path", wire_path(file)}});
    EXPECT_TRUE(now == done_a || now == done_b);
}

// Both writers expect the original content: the lock lets only the one that
// gets it first see that content; the other learns what it found instead.
TEST_F(FsWriteEndToEnd, TheLaterWriterChecksItsHashAgainstTheEarlierOnesContent) {
    const auto file = dir.file("f", "original content");
    EXPECT_EQ(start_write(client, "a", file, "Existing", kDigestOriginal), kUnit);
    client.put("a-bytes", "first ");
    EXPECT_EQ(write(file, "Existing", {"second writer"}, kDigestOriginal), success("zsdm3jLtFDcNz+Th4cvLcJkyp2s="));
    client.put("a-bytes", "writer");
    client.close("a-bytes");
    EXPECT_EQ(client.completion("a-done"), mismatch("zsdm3jLtFDcNz+Th4cvLcJkyp2s="));
    EXPECT_EQ(content_of(file), "second writer");
}

// Many writers wait on a lock that another process holds. Meanwhile the
// service answers and other writes stream and complete; once the lock is free
// every waiting writer completes in turn.
TEST_F(FsWriteEndToEnd, ManyWritersWaitForAHeldLock) {
    const auto file = dir.file("f", "original content");
    const int holder = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    constexpr int kWriters = 64;
    for (int i = 0; i < kWriters; ++i) {
        const std::string id = "q" + std::to_string(i);
        EXPECT_EQ(start_write(client, id, file, "Existing"), kUnit);
        client.put(id + "-bytes", "writer " + std::to_string(i));
        client.close(id + "-bytes");
    }
    // Every writer holds the target and its staged content.
    ASSERT_TRUE(eventually([&] { return open_files_under(dir.root()) == 2 * kWriters + 1; }));

    const auto other = dir.path("other");
    EXPECT_EQ(write(other, "Create", {"hello ", "world"}), success(kDigestHelloWorld));
    EXPECT_EQ(client.call("fileHash", {{"path", wire_path(file)}}), success(kDigestOriginal));
    EXPECT_EQ(content_of(file), "original content");

    ::close(holder);
    for (int i = 0; i < kWriters; ++i)
        EXPECT_EQ(client.completion("q" + std::to_string(i) + "-done")["type"], "success") << i;
    EXPECT_TRUE(content_of(file).starts_with("writer "));
    EXPECT_EQ(open_files_under(dir.root()), 0);
}

// ---------------------------------------------------------------- copy and move

Json paths_args(const std::string& source, const std::string& target) {
    return {{"source", wire_path(source)}, {"target", wire_path(target)}};
}
Json mode_args(const std::string& source, const std::string& target, const std::string& mode) {
    Json args = paths_args(source, target);
    args["openMode"] = mode;
    return args;
}

TEST_F(FsWriteEndToEnd, CopyFileUnderEveryOpenMode) {
    const auto source = dir.file("source", "copied", 0750);
    const struct Case {
        const char* mode;
        bool target_exists;
        const char* error_kind;  // null: success
        const char* error_text;
    } cases[] = {
        {"Create", false, nullptr, nullptr},
        {"Create", true, nullptr, nullptr},
        {"Existing", true, nullptr, nullptr},
        {"Existing", false, "FileNotFound", "entity not found"},
        {"New", false, nullptr, nullptr},
        {"New", true, "FileAlreadyExists", "entity already exists"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.target_exists ? " over a file" : " to a missing name"));
        const std::string name = "target" + std::to_string(++n);
        const auto target = c.target_exists ? dir.file(name, "old and longer", 0600) : dir.path(name);
        Json answer = client.call("copyFile", mode_args(source, target, c.mode));
        if (!c.error_kind) {
            EXPECT_EQ(answer, success(kUnit));
            EXPECT_EQ(content_of(target), "copied");
            EXPECT_EQ(mode_of(target), 0750u);
            continue;
        }
        EXPECT_EQ(answer, failure(c.error_kind, std::string(c.error_text) + ", copy from " + source + " to " + target +
                                                    ", open_mode: " + c.mode));
        EXPECT_EQ(exists(target), c.target_exists);
        if (c.target_exists) {
            EXPECT_EQ(content_of(target), "old and longer");
        }
    }
}

TEST_F(FsWriteEndToEnd, CopyFileRefusals) {
    const auto file = dir.file("f", "precious");
    const auto hard = dir.path("hard");
    ASSERT_EQ(::link(file.c_str(), hard.c_str()), 0);
    const auto missing = dir.path("missing");
    const auto context = [](const std::string& s, const std::string& t) {
        return ", copy from " + s + " to " + t + ", open_mode: Create";
    };
    const struct Case {
        const char* name;
        std::string source;
        std::string target;
        Json answer;
    } cases[] = {
        {"same_path", file, file,
         failure("Other", "the source and the target are the same file" + context(file, file))},
        {"hard_link", file, hard,
         failure("Other", "the source and the target are the same file" + context(file, hard))},
        {"missing_source", missing, dir.path("t"), failure("FileNotFound", kNoEntry + context(missing, dir.path("t")))},
        {"directory_source", dir.root(), dir.path("t"),
         failure("Other", "the source path is neither a regular file nor a symlink to a regular file" +
                              context(dir.root(), dir.path("t")))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(client.call("copyFile", mode_args(c.source, c.target, "Create")), c.answer);
        EXPECT_EQ(content_of(file), "precious");
    }
    EXPECT_FALSE(exists(dir.path("t")));
}

TEST_F(FsWriteEndToEnd, CopyFileThroughALinkMakesARegularFile) {
    const auto link = dir.link("link", dir.file("real", "behind the link", 0604));
    const auto target = dir.path("copy");
    EXPECT_EQ(client.call("copyFile", mode_args(link, target, "Create")), success(kUnit));
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(content_of(target), "behind the link");
    EXPECT_EQ(mode_of(target), 0604u);
}

TEST_F(FsWriteEndToEnd, MoveFileUnderEveryOpenMode) {
    const auto context = [](const std::string& s, const std::string& t, const std::string& m) {
        return ", source: " + s + ", target: " + t + ", open_mode: " + m;
    };
    const struct Case {
        const char* name;
        const char* mode;
        bool target_exists;
        const char* error_kind;  // null: success
        const char* error_text;
    } cases[] = {
        {"create_new_name", "Create", false, nullptr, nullptr},
        {"create_over_file", "Create", true, nullptr, nullptr},
        {"existing_over_file", "Existing", true, nullptr, nullptr},
        {"existing_to_missing", "Existing", false, "FileNotFound", "entity not found"},
        {"new_to_missing", "New", false, nullptr, nullptr},
        {"new_over_file", "New", true, "FileAlreadyExists", "entity already exists"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto source = dir.file(std::string(c.name) + ".src", "moving", 0640);
        const std::string target_name = std::string(c.name) + ".dst";
        const auto target = c.target_exists ? dir.file(target_name, "kept") : dir.path(target_name);
        Json answer = client.call("moveFile", mode_args(source, target, c.mode));
        if (!c.error_kind) {
            EXPECT_EQ(answer, success(kUnit));
            EXPECT_FALSE(exists(source));
            EXPECT_EQ(content_of(target), "moving");
            EXPECT_EQ(mode_of(target), 0640u);
            continue;
        }
        EXPECT_EQ(answer, failure(c.error_kind, c.error_text + context(source, target, c.mode)));
        EXPECT_EQ(content_of(source), "moving");
        EXPECT_EQ(exists(target), c.target_exists);
        if (c.target_exists) {
            EXPECT_EQ(content_of(target), "kept");
        }
    }
}

TEST_F(FsWriteEndToEnd, MoveFileNewOntoAnotherNameOfTheSameFile) {
    const auto a = dir.file("a", "one file");
    const auto alias = dir.path("alias");
    ASSERT_EQ(::link(a.c_str(), alias.c_str()), 0);
    EXPECT_EQ(client.call("moveFile", mode_args(a, alias, "New")), success(kUnit));
    EXPECT_EQ(content_of(a), "one file");
    EXPECT_EQ(content_of(alias), "one file");
}

TEST_F(FsWriteEndToEnd, MoveDirectories) {
    const auto context = [](const std::string& s, const std::string& t) {
        return ", source: " + s + ", target: " + t + ", open_mode: Create";
    };
    dir.dir("d");
    dir.file("d/inner", "x");
    const auto d = dir.path("d");
    EXPECT_EQ(client.call("moveFile", mode_args(d, dir.path("moved"), "Create")), success(kUnit));
    EXPECT_EQ(content_of(dir.path("moved/inner")), "x");

    const auto empty = dir.dir("empty");
    EXPECT_EQ(client.call("moveFile", mode_args(dir.path("moved"), empty, "Create")), success(kUnit));
    EXPECT_EQ(content_of(dir.path("empty/inner")), "x");

    const auto other = dir.dir("other");
    EXPECT_EQ(client.call("moveFile", mode_args(dir.path("empty"), other, "Existing"))["type"], "success");
    dir.dir("full");
    dir.file("full/y", "y");
    const auto full = dir.path("full");
    EXPECT_EQ(client.call("moveFile", mode_args(other, full, "Create")),
              failure("Other", "Directory not empty (os error 39)" + context(other, full)));
}

TEST_F(FsWriteEndToEnd, MoveFileAcrossFileSystems) {
    struct stat here {}, there {};
    if (::stat(dir.root().c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 || here.st_dev == there.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    const auto source = dir.file("f", "stays");
    const std::string target = "/dev/shm/fs-write-e2e-" + std::to_string(::getpid());
    EXPECT_EQ(client.call("moveFile", mode_args(source, target, "Create")),
              failure("Other", "Invalid cross-device link (os error 18), source: " + source + ", target: " + target +
                                   ", open_mode: Create"));
    EXPECT_EQ(content_of(source), "stays");
    EXPECT_FALSE(exists(target));
}

// ---------------------------------------------------------------- copyDirectory

TEST_F(FsWriteEndToEnd, CopyDirectoryReproducesTheTreeWithModes) {
    dir.dir("src/sub");
    dir.dir("elsewhere");
    dir.file("src/sub/f", "deep", 0600);
    dir.file("src/g", "top", 0755);
    dir.link("src/to_g", "g");
    dir.file("elsewhere/h", "linked in");
    dir.link("src/linked_dir", dir.path("elsewhere"));
    ::chmod(dir.path("src/sub").c_str(), 0500);  // read-only: its entries still go in
    ::chmod(dir.path("src").c_str(), 0750);
    EXPECT_EQ(client.call("copyDirectory", paths_args(dir.path("src"), dir.path("copy"))), success(kUnit));

    const struct Entry {
        const char* path;
        mode_t mode;
        const char* content;  // null: a directory
    } expected[] = {
        {"copy", 0750, nullptr},          {"copy/sub", 0500, nullptr},   {"copy/sub/f", 0600, "deep"},
        {"copy/g", 0755, "top"},          {"copy/to_g", 0755, "top"},    {"copy/linked_dir", 0755, nullptr},
        {"copy/linked_dir/h", 0644, "linked in"},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.path);
        const auto p = dir.path(e.path);
        EXPECT_FALSE(fs::is_symlink(p));
        EXPECT_EQ(mode_of(p), e.mode);
        if (e.content) {
            EXPECT_EQ(content_of(p), e.content);
        } else {
            EXPECT_TRUE(fs::is_directory(p));
        }
    }
    // Made writable again so the scratch directory can go.
    ::chmod(dir.path("src/sub").c_str(), 0700);
    ::chmod(dir.path("copy/sub").c_str(), 0700);
}

TEST_F(FsWriteEndToEnd, CopyDirectoryFailures) {
    dir.dir("src");
    dir.file("src/a", "a");
    dir.dir("taken");
    dir.dir("looping/inner");
    dir.link("looping/inner/up", "..");
    dir.dir("dangling");
    dir.link("dangling/nowhere", dir.path("missing"));
    const struct Case {
        const char* name;
        std::string source;
        std::string target;
        Json answer;
        bool target_made;
    } cases[] = {
        {"existing_target", dir.path("src"), dir.path("taken"),
         failure("FileAlreadyExists", kExists + ", fs::create_dir " + dir.path("taken")), true},
        {"missing_parent", dir.path("src"), dir.path("no/copy"),
         failure("FileNotFound", kNoEntry + ", fs::create_dir " + dir.path("no/copy")), false},
        {"missing_source", dir.path("none"), dir.path("c1"),
         failure("FileNotFound", kNoEntry + ", metadata of " + dir.path("none")), false},
        {"into_itself", dir.path("src"), dir.path("src/inner"),
         failure("Other", "cannot copy a directory into itself, fs::create_dir " + dir.path("src/inner")), false},
        {"link_loop", dir.path("looping"), dir.path("c2"),
         failure("Other", "a symbolic link leads back to a directory being copied, metadata of " +
                              dir.path("looping/inner/up")),
         true},
        {"dangling_link", dir.path("dangling"), dir.path("c3"),
         failure("FileNotFound", kNoEntry + ", metadata of " + dir.path("dangling/nowhere")), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(client.call("copyDirectory", paths_args(c.source, c.target)), c.answer);
        EXPECT_EQ(exists(c.target), c.target_made);
    }
    EXPECT_EQ(names_in(dir.path("src")), std::set<std::string>{"a"});
}

TEST_F(FsWriteEndToEnd, CopyDirectoryWithADriveRootFailsTheCall) {
    const Json drive = Json(ProtocolPath{Root::make_windows("C:"), {"x"}});
    Json answer = client.call("copyDirectory", {{"source", drive}, {"target", wire_path(dir.path("t"))}});
    ASSERT_TRUE(answer.contains("failure")) << answer;
    EXPECT_TRUE(answer["failure"].get<std::string>().starts_with("copyDirectory needs absolute paths")) << answer;
    EXPECT_FALSE(exists(dir.path("t")));
}

TEST_F(FsWriteEndToEnd, ArgumentsAreRead) {
    const auto file = dir.file("f", "x");
    const struct Case {
        const char* method;
        Json args;
        std::string failure;
    } cases[] = {
        {"copyFile", paths_args(file, dir.path("t")), "invalid type: null, expected string or map"},
        {"moveFile", {{"source", wire_path(file)}, {"openMode", "Create"}},
         "invalid type: null, expected struct ProtocolPath"},
        {"copyDirectory", {{"target", wire_path(file)}}, "invalid type: null, expected struct ProtocolPath"},
        {"writeFile", {{"path", wire_path(file)}, {"byteStream", "b"}, {"expectedHash", 5}, {"openMode", "Create"},
                       {"completion", "c"}},
         "invalid type: integer `5`, expected a Base64 string"},
        {"createFile", {{"path", wire_path(file)}}, "invalid type: null, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        EXPECT_EQ(client.call(c.method, c.args), (Json{{"failure", c.failure}}));
    }
    EXPECT_EQ(content_of(file), "x");
}

}  // namespace
}  // namespace wox::apis
