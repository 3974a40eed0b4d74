#include <atomic>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "apis/fs_content.h"
#include "apis/fs_io_result.h"
#include "rpc/base64.h"
#include "fs_test_support.h"

namespace wox::apis {
namespace {

using testing::ScratchDir;

std::string base64_of(const Sha1Digest& d) { return rpc::encode_base64(d); }

TEST(FsContentSha1, KnownDigestsAndLargeFiles) {
    ScratchDir d;
    EXPECT_EQ(base64_of(*sha1_of_file(d.file("abc", "abc"))), "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
    EXPECT_EQ(base64_of(*sha1_of_file(d.file("empty", ""))), "2jmj7l5rSw0yVb/vlWAYkK/YBwk=");
    // Pieces of 8192 bytes must join seamlessly: a million 'a's has a published digest.
    EXPECT_EQ(base64_of(*sha1_of_file(d.file("million", std::string(1'000'000, 'a')))),
              "NKqXPNTE2qT2Husr260nMWU0AW8=");

    auto missing = sha1_of_file(d.path("missing"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
    auto dir = sha1_of_file(d.root());
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error().message(), "Is a directory (os error 21)");
    if (!testing::running_as_root()) {
        auto denied = into_io_result(sha1_of_file(d.file("secret", "x", 0200)));
        EXPECT_EQ(denied->error().kind, IOError::Kind::PermissionDenied);
    }
}

struct CharsetCase {
    const char* what;
    std::string content;
    std::string json;
};

TEST(FsContentCharset, VerdictsOfSmallFiles) {
    using namespace std::string_literals;
    const CharsetCase cases[] = {
        {"empty", "", R"({"name":"UTF-8","type":"Charset"})"},
        {"UTF-16LE mark", "\xFF\xFE"s, R"({"name":"UTF-16LE","type":"Charset"})"},
        {"UTF-32LE mark", "\xFF\xFE\x00\x00"s, R"({"name":"UTF-32LE","type":"Charset"})"},
        {"UTF-32BE mark", "\x00\x00\xFE\xFF\x00\x41"s, R"({"name":"UTF-32BE","type":"Charset"})"},
        {"UTF-16BE mark", "\xFE\xFF\x00\x41"s, R"({"name":"UTF-16BE","type":"Charset"})"},
        {"UTF-8 mark before junk", "\xEF\xBB\xBF\xFF\xFF"s, R"({"name":"UTF-8","type":"Charset"})"},
        {"ASCII", "hello\n", R"({"name":"UTF-8","type":"Charset"})"},
        {"two-byte sequence", "h\xC3\xA9"s, R"({"name":"UTF-8","type":"Charset"})"},
        {"broken two-byte sequence", "h\xC3\x41"s, R"({"fallbackCharset":"UTF-8","type":"Unknown"})"},
        {"NUL in text", "a\x00" "b"s, R"({"type":"Binary"})"},
        {"control bytes that are text", "\x09\x0A\x0D\x1B\x7F"s, R"({"name":"UTF-8","type":"Charset"})"},
        {"NUL after a sequence", "\xC3\xA9\x00"s, R"({"type":"Binary"})"},
        {"FF before NUL", "\xFF\x00"s, R"({"fallbackCharset":"UTF-8","type":"Unknown"})"},
        {"cut three-byte sequence", "\xE2\x82"s, R"({"fallbackCharset":"UTF-8","type":"Unknown"})"},
        {"four-byte sequence", "\xF0\x9F\x98\x80"s, R"({"name":"UTF-8","type":"Charset"})"},
        {"four-byte sequence last", "abc\xF0\x9F\x98\x80"s, R"({"name":"UTF-8","type":"Charset"})"},
        {"lone continuation", "\x80"s, R"({"fallbackCharset":"UTF-8","type":"Unknown"})"},
    };
    ScratchDir d;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto verdict = charset_of_file(d.file("f", c.content));
        ASSERT_TRUE(verdict.ok());
        EXPECT_EQ(Json(to_detected_charset(*verdict)).dump(), c.json);
    }
}

TEST(FsContentCharset, LargeFilesAreReadInPiecesWithTheSameVerdict) {
    ScratchDir d;
    std::string text(3 * 1024 * 1024 + 5, 'x');
    // A sequence split across a piece boundary, and a late fault decide the same as in memory.
    text.replace(8191, 2, "\xC3\xA9");
    for (const std::size_t at : {std::size_t{0}, text.size() - 1}) {
        std::string content = text;
        if (at != 0) content[at] = '\xFF';
        auto verdict = charset_of_file(d.file("big", content));
        ASSERT_TRUE(verdict.ok());
        EXPECT_EQ(*verdict, util::detect_charset(content, "UTF-8")) << at;
    }
    std::string cut(8190, 'y');
    cut += "\xE2\x82";
    EXPECT_EQ(charset_of_file(d.file("cut", cut))->kind, util::CharsetVerdict::Kind::Fallback);
}

TEST(FsContentCharset, ErrorsAndSpecialFiles) {
    ScratchDir d;
    auto missing = into_io_result(charset_of_file(d.path("missing")));
    EXPECT_EQ(missing->error().kind, IOError::Kind::FileNotFound);
    EXPECT_EQ(missing->error().message,
              "No such file or directory (os error 2), No such file or directory (os error 2)");
    auto dir = into_io_result(charset_of_file(d.root()));
    EXPECT_EQ(dir->error().kind, IOError::Kind::Other);
    EXPECT_EQ(dir->error().message, "Is a directory (os error 21), Is a directory (os error 21)");

    EXPECT_EQ(charset_of_file("/dev/zero")->kind, util::CharsetVerdict::Kind::Binary);

    // A FIFO that never ends: only a bounded prefix is read.
    std::signal(SIGPIPE, SIG_IGN);
    const auto fifo = d.path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<std::size_t> written{0};
    std::thread writer([&] {
        int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        const std::string chunk(4096, 'a');
        while (::write(fd, chunk.data(), chunk.size()) > 0) written += chunk.size();
        ::close(fd);
    });
    auto verdict = charset_of_file(fifo);
    writer.join();
    ASSERT_TRUE(verdict.ok());
    EXPECT_EQ(verdict->kind, util::CharsetVerdict::Kind::Plain);
    EXPECT_GE(written.load(), kSpecialFileCharsetLimit);
}

}  // namespace
}  // namespace wox::apis
