#include <algorithm>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "apis/fs_io_result.h"
#include "apis/fs_ops.h"
#include "fs_test_support.h"

namespace wox::apis {
namespace {

using testing::ScratchDir;

// The IOError an outcome turns into.
template <class T>
IOError failure_of(util::Result<T> outcome) {
    auto r = into_io_result(std::move(outcome));
    EXPECT_TRUE(r.ok());
    EXPECT_FALSE(r->is_success());
    return r->is_success() ? IOError{} : r->error();
}
IOError failure_of(util::Status outcome) {
    auto r = into_io_result(std::move(outcome));
    EXPECT_TRUE(r.ok());
    EXPECT_FALSE(r->is_success());
    return r->is_success() ? IOError{} : r->error();
}

TEST(FsOpsAttributes, FilesOfEveryKind) {
    ScratchDir d;
    const auto plain = d.file("plain", "0123456789");
    const auto hidden = d.file(".hidden", "x");
    const auto readonly = d.file("ro", "x", 0444);
    const auto dir = d.dir("sub");
    const auto fifo = d.path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const auto link = d.link("link", plain);

    auto a = file_attributes(plain, true);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(Json(*a).dump().find("is"), std::string::npos) << "a plain file has only its two members";
    EXPECT_EQ(a->length, 10u);
    EXPECT_GT(a->last_modified, 1'600'000'000'000u);

    EXPECT_TRUE(file_attributes(hidden, true)->is_hidden);
    EXPECT_TRUE(file_attributes(readonly, true)->is_readonly);
    EXPECT_FALSE(file_attributes(plain, true)->is_readonly);
    EXPECT_TRUE(file_attributes(dir, true)->is_directory);
    EXPECT_TRUE(file_attributes(fifo, true)->is_special);
    EXPECT_TRUE(file_attributes("/dev/null", true)->is_special);
    EXPECT_FALSE(file_attributes("/", true)->is_hidden);

    auto own = file_attributes(link, false);
    EXPECT_TRUE(own->is_symlink);
    EXPECT_EQ(own->length, plain.size());
    auto followed = file_attributes(link, true);
    EXPECT_FALSE(followed->is_symlink);
    EXPECT_EQ(followed->length, 10u);
}

TEST(FsOpsAttributes, MissingPathIsFileNotFoundWithThePath) {
    ScratchDir d;
    const auto missing = d.path("missing");
    const auto e = failure_of(file_attributes(missing, true));
    EXPECT_EQ(e.kind, IOError::Kind::FileNotFound);
    EXPECT_EQ(e.message, "No such file or directory (os error 2), path: " + missing);
}

TEST(FsOpsListing, EntriesWithAndWithoutAttributes) {
    ScratchDir d;
    const auto dir = d.dir("list");
    d.file("list/a.txt", "abc");
    d.dir("list/inner");
    d.link("list/to_inner", dir + "/inner");
    d.file("list/.h", "");

    auto empty = list_directory(d.dir("empty"), true);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());

    auto plain = list_directory(dir, false);
    ASSERT_TRUE(plain.ok());
    auto by_name = [](std::vector<FileInfo> v) {
        std::sort(v.begin(), v.end(), [](auto& x, auto& y) { return x.name < y.name; });
        return v;
    };
    auto entries = by_name(*plain);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(Json(entries[0]).dump(), R"({"name":".h"})");
    EXPECT_EQ(Json(entries[1]).dump(), R"({"name":"a.txt"})");
    EXPECT_EQ(Json(entries[2]).dump(), R"({"isDirectory":true,"name":"inner"})");
    EXPECT_EQ(Json(entries[3]).dump(), R"({"name":"to_inner"})") << "a link to a directory is no directory";

    auto with = by_name(*list_directory(dir, true));
    ASSERT_EQ(with.size(), 4u);
    for (const auto& e : with) ASSERT_TRUE(e.attributes) << e.name;
    EXPECT_TRUE(with[0].attributes->is_hidden);
    EXPECT_EQ(with[1].attributes->length, 3u);
    EXPECT_TRUE(with[2].attributes->is_directory);
    EXPECT_TRUE(with[3].attributes->is_symlink) << "entries are not followed";

    const auto missing = failure_of(list_directory(d.path("nope"), false));
    EXPECT_EQ(missing.kind, IOError::Kind::FileNotFound);
    EXPECT_EQ(missing.message, "No such file or directory (os error 2), path: " + d.path("nope"));
    const auto file = failure_of(list_directory(d.path("list/a.txt"), false));
    EXPECT_EQ(file.message, "Not a directory (os error 20), path: " + d.path("list/a.txt"));
}

TEST(FsOpsLinks, ReadSymlinkAndCanonicalize) {
    ScratchDir d;
    d.dir("x/y");
    d.file("x/b", "b");
    const auto rel = d.link("x/y/rel", "../b");
    const auto abs = d.link("x/y/abs", "/etc/hostname");
    const auto plain = d.path("x/b");

    auto r = read_symlink(rel);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->to_native(), d.path("x/y/../b")) << "nothing is normalised";
    EXPECT_EQ(r->components.back(), "b");
    EXPECT_EQ(r->components[r->components.size() - 2], "..");
    EXPECT_EQ(read_symlink(abs)->to_native(), "/etc/hostname");

    const auto e = failure_of(read_symlink(plain));
    EXPECT_EQ(e.kind, IOError::Kind::Other);
    EXPECT_EQ(e.message, "Invalid argument (os error 22), path: " + plain);

    auto c = canonicalize(rel);
    ASSERT_TRUE(c.ok());
    char* real_root = ::realpath(d.root().c_str(), nullptr);
    EXPECT_EQ(c->to_native(), std::string(real_root) + "/x/b");
    ::free(real_root);
    EXPECT_EQ(failure_of(canonicalize(d.path("gone/.."))).kind, IOError::Kind::FileNotFound);
}

TEST(FsOpsSameFile, HardLinksCopiesAndMissingFiles) {
    ScratchDir d;
    const auto a = d.file("a", "same");
    const auto copy = d.file("copy", "same");
    const auto hard = d.path("hard");
    ASSERT_EQ(::link(a.c_str(), hard.c_str()), 0);
    EXPECT_TRUE(*same_file(a, hard));
    EXPECT_FALSE(*same_file(a, copy));
    const auto missing = d.path("missing");
    const auto e = failure_of(same_file(missing, a));
    EXPECT_EQ(e.kind, IOError::Kind::FileNotFound);
    EXPECT_EQ(e.message, "No such file or directory (os error 2), source: " + missing + ", target: " + a);
}

TEST(FsOpsCreateDirectoryAll, NestedExistingAndBlocked) {
    ScratchDir d;
    ASSERT_TRUE(create_directory_all(d.path("p/q/r")).ok());
    EXPECT_TRUE(std::filesystem::is_directory(d.path("p/q/r")));
    EXPECT_TRUE(create_directory_all(d.path("p/q")).ok());
    EXPECT_TRUE(create_directory_all(d.path("p/q/r/")).ok());
    const auto file = d.file("f", "");
    const auto e = failure_of(create_directory_all(file));
    EXPECT_EQ(e.kind, IOError::Kind::FileAlreadyExists);
    EXPECT_EQ(e.message, "File exists (os error 17), path: " + file);
    EXPECT_EQ(failure_of(create_directory_all(file + "/sub")).kind, IOError::Kind::Other);
}

TEST(FsOpsSetExecutable, AddsAndClearsBits) {
    ScratchDir d;
    const auto f = d.file("f", "x", 0644);
    ASSERT_TRUE(set_executable(f, true).ok());
    EXPECT_EQ(testing::mode_of(f), 0755u);
    ::chmod(f.c_str(), 04755);
    ASSERT_TRUE(set_executable(f, false).ok());
    EXPECT_EQ(testing::mode_of(f), 0644u);
    EXPECT_EQ(failure_of(set_executable(d.path("none"), true)).kind, IOError::Kind::FileNotFound);
    if (!testing::running_as_root()) {
        const auto secret = d.file("secret", "x", 0200);
        EXPECT_EQ(failure_of(set_executable(secret, true)).kind, IOError::Kind::PermissionDenied);
    }
}

TEST(FsOpsDelete, FilesLinksAndDirectories) {
    ScratchDir d;
    EXPECT_TRUE(delete_path(d.path("missing"), false).ok());

    const auto dangling = d.link("dangling", d.path("nowhere"));
    ASSERT_TRUE(delete_path(dangling, false).ok());
    EXPECT_FALSE(testing::exists_no_follow(dangling)) << "a dangling link is removed";

    const auto loop = d.link("loop", d.path("loop"));
    ASSERT_TRUE(delete_path(loop, false).ok());
    EXPECT_FALSE(testing::exists_no_follow(loop));

    const auto target = d.dir("target");
    d.file("target/keep", "k");
    const auto dir_link = d.link("dir_link", target);
    ASSERT_TRUE(delete_path(dir_link, true).ok());
    EXPECT_FALSE(testing::exists_no_follow(dir_link));
    EXPECT_TRUE(std::filesystem::exists(target + "/keep")) << "only the link goes";

    const auto tree = d.dir("tree/a/b");
    d.file("tree/a/b/f", "f");
    d.link("tree/a/out", target);
    const auto e = failure_of(delete_path(d.path("tree"), false));
    EXPECT_EQ(e.kind, IOError::Kind::Other);
    EXPECT_EQ(e.message, "Directory not empty (os error 39), path: " + d.path("tree"));
    ASSERT_TRUE(delete_path(d.path("tree"), true).ok());
    EXPECT_FALSE(testing::exists_no_follow(d.path("tree")));
    EXPECT_TRUE(std::filesystem::exists(target + "/keep")) << "links inside the tree are not followed";

    const auto empty = d.dir("empty");
    EXPECT_TRUE(delete_path(empty, false).ok());
    EXPECT_FALSE(testing::exists_no_follow(empty));
    const auto file = d.file("file", "x");
    EXPECT_TRUE(delete_path(file, false).ok());
    EXPECT_FALSE(testing::exists_no_follow(file));
}

}  // namespace
}  // namespace wox::apis
