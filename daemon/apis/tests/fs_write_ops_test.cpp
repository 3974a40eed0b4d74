#include "apis/fs_write_ops.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "apis/sha1.h"
#include "fs_test_support.h"

namespace wox::apis {
namespace {

namespace fs = std::filesystem;
using Scratch = testing::ScratchDir;
using testing::content_of;
using testing::mode_of;

using testing::exists;

std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string hex(const Digest& d) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : d) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

Digest digest_of(std::string_view text, const Scratch& s) {
    const std::string p = s.file("digest-input", std::string(text));
    OwnedFd fd(::open(p.c_str(), O_RDONLY));
    auto d = sha1_of_descriptor(fd.get());
    ::unlink(p.c_str());
    return *d;
}

TEST(Sha1OfDescriptor, KnownDigestsFromTheStartWhateverThePosition) {
    Scratch s;
    struct Case {
        std::string content;
        const char* digest;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {std::string(20000, 'a'), "7e7308ef97590bcb05f9543bee280fb91976e90c"},  // several pieces
    };
    for (const auto& c : cases) {
        const std::string p = s.file("f", c.content);
        OwnedFd fd(::open(p.c_str(), O_RDONLY));
        ::lseek(fd.get(), 5, SEEK_SET);
        auto d = sha1_of_descriptor(fd.get());
        ASSERT_TRUE(d);
        EXPECT_EQ(hex(*d), c.digest);
        // The same bytes fed in uneven pieces, as blocks are written.
        Sha1 pieces;
        for (std::size_t at = 0; at < c.content.size(); at += 4093)
            pieces.update(bytes(std::string_view(c.content).substr(at, 4093)));
        EXPECT_EQ(hex(pieces.finish()), c.digest);
    }
}

TEST(WriteTarget, LinkTextNamesTheTarget) {
    Scratch s;
    s.file("real", "x");
    fs::create_directories(s.path("sub"));
    s.file("sub/inner", "x");
    s.link("absolute", s.path("real"));
    s.link("relative", "sub/inner");
    s.link("dangling", s.path("nowhere"));
    EXPECT_EQ(write_target(s.path("real")), s.path("real"));
    EXPECT_EQ(write_target(s.path("missing")), s.path("missing"));
    EXPECT_EQ(write_target(s.path("absolute")), s.path("real"));
    EXPECT_EQ(write_target(s.path("relative")), s.path("sub/inner"));
    EXPECT_EQ(write_target(s.path("dangling")), s.path("nowhere"));
}

TEST(StagingFile, PrivateAndNamelessBesideTheTarget) {
    Scratch s;
    const std::size_t before = s.entries();
    auto staged = create_staging_file(s.path("target"));
    ASSERT_TRUE(staged);
    struct stat st {};
    ASSERT_EQ(::fstat(staged->get(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_EQ(s.entries(), before);
    ASSERT_TRUE(write_all(staged->get(), bytes("staged")));
    EXPECT_EQ(hex(*sha1_of_descriptor(staged->get())), hex(digest_of("staged", s)));
}

TEST(StagingFile, FallsBackToTheTemporaryDirectory) {
    Scratch s;
    auto staged = create_staging_file(s.path("missing-dir/target"));
    ASSERT_TRUE(staged);
    EXPECT_FALSE(exists(s.path("missing-dir")));
}

// A missing target can become the staged file itself: created as an open of
// the target would create it, nameless until linked, locked before it is
// visible; a name taken meanwhile leaves both files as they were.
TEST(LinkableStaging, TakesTheTargetsNameOrNothing) {
    Scratch s;
    const mode_t created_mode = [&] {
        OwnedFd fd(::open(s.path("made-by-open").c_str(), O_RDWR | O_CREAT | O_EXCL, 0666));
        return mode_of(s.path("made-by-open"));
    }();
    const std::size_t before = s.entries();
    auto staged = create_linkable_staging_file(s.path("target"));
    ASSERT_TRUE(staged);
    struct stat st {};
    ASSERT_EQ(::fstat(staged->get(), &st), 0);
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_EQ(s.entries(), before);
    ASSERT_TRUE(write_all(staged->get(), bytes("staged content")));

    s.file("taken", "other");
    EXPECT_FALSE(link_into_place(staged->get(), s.path("taken")));
    EXPECT_EQ(content_of(s.path("taken")), "other");
    EXPECT_FALSE(link_into_place(staged->get(), s.path("missing-dir/target")));
    EXPECT_EQ(s.entries(), before + 1);

    ASSERT_TRUE(link_into_place(staged->get(), s.path("target")));
    EXPECT_EQ(content_of(s.path("target")), "staged content");
    EXPECT_EQ(mode_of(s.path("target")), created_mode);
    struct stat linked {};
    ASSERT_EQ(::stat(s.path("target").c_str(), &linked), 0);
    EXPECT_EQ(linked.st_ino, st.st_ino);
    // Another writer that opens it by name waits for the lock.
    auto other = open_target(s.path("target"), OpenMode::Existing);
    EXPECT_FALSE(*try_lock_exclusive(other->get()));
    ASSERT_TRUE(unlock(staged->get()));
    EXPECT_TRUE(*try_lock_exclusive(other->get()));
}

struct EarlyCase {
    const char* name;
    OpenMode mode;
    const char* layout;  // "file", "missing", "dangling"
    bool expected_hash;
    // Outcome: "not found" (the expected-hash failure), an errno, "open", or "deferred".
    const char* outcome;
    int errnum;
};

const EarlyCase kEarly[] = {
    {"hash_on_missing_create", OpenMode::Create, "missing", true, "not found", 0},
    {"hash_on_missing_new", OpenMode::New, "missing", true, "not found", 0},
    {"hash_on_existing_new", OpenMode::New, "file", true, "error", EEXIST},
    {"existing_missing", OpenMode::Existing, "missing", false, "error", ENOENT},
    {"existing_present", OpenMode::Existing, "file", false, "open", 0},
    {"create_present", OpenMode::Create, "file", false, "open", 0},
    {"create_missing", OpenMode::Create, "missing", false, "deferred", 0},
    {"new_missing", OpenMode::New, "missing", false, "deferred", 0},
    {"new_present", OpenMode::New, "file", false, "error", EEXIST},
    {"new_dangling_link", OpenMode::New, "dangling", false, "error", EEXIST},
};

class EarlyCheckCases : public ::testing::TestWithParam<EarlyCase> {};

TEST_P(EarlyCheckCases, DecidesWithoutTouchingAnything) {
    const auto& c = GetParam();
    Scratch s;
    const std::string target = s.path("t");
    if (std::string_view(c.layout) == "file") s.file("t", "old");
    if (std::string_view(c.layout) == "dangling") s.link("t", s.path("nowhere"));
    auto check = check_before_receiving(target, c.mode, c.expected_hash);
    const std::string_view outcome = c.outcome;
    if (outcome == "error") {
        ASSERT_FALSE(check);
        EXPECT_EQ(check.error().os_error(), c.errnum);
        EXPECT_FALSE(check.error().cause());
    } else {
        ASSERT_TRUE(check);
        EXPECT_EQ(check->file_not_found.has_value(), outcome == "not found");
        if (outcome == "not found") {
            EXPECT_EQ(*check->file_not_found, "file not found");
        }
        EXPECT_EQ(static_cast<bool>(check->opened), outcome == "open");
    }
    EXPECT_EQ(exists(target), std::string_view(c.layout) != "missing");
    if (std::string_view(c.layout) == "file") {
        EXPECT_EQ(content_of(target), "old");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EarlyCheckCases, ::testing::ValuesIn(kEarly),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OpenTarget, ModesCreateAsTheySay) {
    Scratch s;
    s.file("present", "x");
    EXPECT_TRUE(open_target(s.path("present"), OpenMode::Existing));
    EXPECT_EQ(open_target(s.path("missing"), OpenMode::Existing).error().os_error(), ENOENT);
    EXPECT_EQ(open_target(s.path("present"), OpenMode::New).error().os_error(), EEXIST);
    EXPECT_TRUE(open_target(s.path("made-new"), OpenMode::New));
    EXPECT_TRUE(open_target(s.path("made-create"), OpenMode::Create));
    EXPECT_TRUE(exists(s.path("made-new")));
    EXPECT_EQ(content_of(s.path("present")), "x");
}

TEST(Lock, ExclusiveBetweenOpenFilesUntilReleased) {
    Scratch s;
    const std::string p = s.file("f", "x");
    auto a = open_target(p, OpenMode::Existing);
    auto b = open_target(p, OpenMode::Existing);
    ASSERT_TRUE(*try_lock_exclusive(a->get()));
    EXPECT_FALSE(*try_lock_exclusive(b->get()));
    ASSERT_TRUE(unlock(a->get()));
    EXPECT_TRUE(*try_lock_exclusive(b->get()));
    EXPECT_FALSE(*try_lock_exclusive(a->get()));
    b->reset();  // closing releases it
    EXPECT_TRUE(*try_lock_exclusive(a->get()));
}

struct ReplaceCase {
    const char* name;
    std::string old_content;
    std::string new_content;
    const char* expected;  // "none", "old" (matching), "other" (mismatching), "short"
};

const ReplaceCase kReplacements[] = {
    {"shorter_over_longer", "a long old content with a tail", "short", "none"},
    {"longer_over_shorter", "old", std::string(100000, 'z'), "none"},
    {"several_copy_pieces", "old", std::string(600000, 'q') + "tail", "none"},
    {"empty_truncates", "old content", "", "none"},
    {"matching_hash", "old content", "new content", "old"},
    {"mismatching_hash", "old content", "new content", "other"},
    {"hash_of_other_length", "old content", "new content", "short"},
};

// Each case with the digest taken by the copy itself, and with the one the
// staging took while the bytes were written (the kernel then copies).
class ReplaceContent : public ::testing::TestWithParam<std::tuple<ReplaceCase, bool>> {};

TEST_P(ReplaceContent, InPlaceOrNotAtAll) {
    const auto& c = std::get<0>(GetParam());
    const bool hashed_while_staged = std::get<1>(GetParam());
    Scratch s;
    const std::string target = s.file("t", c.old_content, 0640);
    ::link(target.c_str(), s.path("hard").c_str());
    struct stat before {};
    ::stat(target.c_str(), &before);
    auto staged = create_staging_file(target);
    ASSERT_TRUE(write_all(staged->get(), bytes(c.new_content)));
    auto file = open_target(target, OpenMode::Existing);

    const Digest old_digest = digest_of(c.old_content, s);
    const Digest other = digest_of("something else", s);
    std::optional<std::span<const std::uint8_t>> expected;
    const std::string_view kind = c.expected;
    if (kind == "old") expected = std::span<const std::uint8_t>(old_digest);
    if (kind == "other") expected = std::span<const std::uint8_t>(other);
    if (kind == "short") expected = std::span<const std::uint8_t>(old_digest).first(19);

    std::optional<Digest> staged_digest;
    if (hashed_while_staged) {
        Sha1 sha1;
        for (std::size_t at = 0; at < c.new_content.size(); at += 70000)
            sha1.update(bytes(std::string_view(c.new_content).substr(at, 70000)));
        staged_digest = sha1.finish();
    }
    auto replaced = replace_content(file->get(), staged->get(), target, expected, staged_digest);
    ASSERT_TRUE(replaced) << replaced.error().chain_text();
    if (kind == "other" || kind == "short") {
        ASSERT_TRUE(std::holds_alternative<HashMismatch>(*replaced));
        EXPECT_EQ(hex(std::get<HashMismatch>(*replaced).actual), hex(old_digest));
        EXPECT_EQ(content_of(target), c.old_content);
        return;
    }
    ASSERT_TRUE(std::holds_alternative<Digest>(*replaced));
    EXPECT_EQ(hex(std::get<Digest>(*replaced)), hex(digest_of(c.new_content, s)));
    EXPECT_EQ(content_of(target), c.new_content);
    EXPECT_EQ(content_of(s.path("hard")), c.new_content);
    struct stat after {};
    ::stat(target.c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplaceContent, ::testing::Combine(::testing::ValuesIn(kReplacements), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_hashed_while_staged" : "_hashed_in_copy");
                         });

// Pieces written in order whatever their number (past what one write takes),
// to a file or to a pipe that takes them as its reader makes room.
TEST(WriteAllPieces, InOrderThroughShortWrites) {
    const struct Case {
        const char* name;
        std::size_t pieces;
        std::size_t size;  // of the pieces; every third is empty
        bool through_pipe;
    } cases[] = {
        {"few_to_file", 5, 10, false},
        {"more_than_one_write_takes", 3000, 3, false},
        {"to_a_pipe", 40, 20000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> texts;
        std::string expected;
        for (std::size_t i = 0; i < c.pieces; ++i) {
            std::string text = i % 3 == 2 ? std::string() : std::string(c.size, static_cast<char>('a' + i % 26));
            if (!text.empty()) text.back() = static_cast<char>('0' + i % 10);
            expected += text;
            texts.push_back(std::move(text));
        }
        ChunkBatch pieces;
        for (const auto& text : texts) pieces.add(rpc::Base64::copy_of(text));
        if (c.through_pipe) {
            int fds[2];
            ASSERT_EQ(::pipe(fds), 0);
            OwnedFd read_end(fds[0]), write_end(fds[1]);
            std::string got;
            std::thread reader([&] {
                char buffer[3000];
                for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) > 0;)
                    got.append(buffer, static_cast<std::size_t>(n));
            });
            EXPECT_TRUE(write_all(write_end.get(), pieces));
            write_end.reset();
            reader.join();
            EXPECT_TRUE(got == expected);
        } else {
            Scratch s;
            OwnedFd fd(::open(s.path("f").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
            ASSERT_TRUE(write_all(fd.get(), pieces));
            EXPECT_TRUE(content_of(s.path("f")) == expected);
        }
    }
}

TEST(CreateExclusive, RefusesAnExistingName) {
    Scratch s;
    s.file("present", "keep");
    EXPECT_EQ(create_exclusive(s.path("present")).error().os_error(), EEXIST);
    EXPECT_EQ(create_exclusive(s.path("no/f")).error().os_error(), ENOENT);
    ASSERT_TRUE(create_exclusive(s.path("new")));
    EXPECT_EQ(content_of(s.path("present")), "keep");
    EXPECT_TRUE(exists(s.path("new")));
}

}  // namespace
}  // namespace wox::apis
