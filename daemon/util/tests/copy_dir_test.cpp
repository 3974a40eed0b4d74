#include "util/copy_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wox::util {
namespace {

namespace fs = std::filesystem;

// A scratch directory; made writable again before removal so read-only
// trees go too.
class Scratch {
public:
    Scratch() {
        std::string tmpl = (fs::temp_directory_path() / "copy-dir-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        root_ = tmpl;
    }
    ~Scratch() {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
        fs::remove_all(root_, ec);
    }
    std::string path(const std::string& name) const { return root_ + "/" + name; }
    std::string file(const std::string& name, const std::string& content, mode_t mode = 0644) const {
        std::ofstream(path(name), std::ios::binary) << content;
        ::chmod(path(name).c_str(), mode);
        return path(name);
    }
    std::string dir(const std::string& name, mode_t mode = 0755) const {
        fs::create_directories(path(name));
        ::chmod(path(name).c_str(), mode);
        return path(name);
    }
    std::string link(const std::string& name, const std::string& text) const {
        fs::create_symlink(text, path(name));
        return path(name);
    }
    const std::string& root() const { return root_; }

private:
    std::string root_;
};

std::string content_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Relative path -> type, mode and content of every entry below `root`
// (links followed, as the copy does).
std::map<std::string, std::string> tree_of(const std::string& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::follow_directory_symlink);
         it != fs::recursive_directory_iterator(); ++it) {
        const std::string p = it->path().string();
        struct stat st {};
        ::stat(p.c_str(), &st);
        std::string desc = S_ISDIR(st.st_mode) ? "dir " : "file ";
        desc += std::to_string(st.st_mode & 07777);
        if (!S_ISDIR(st.st_mode)) desc += " " + content_of(p);
        out[fs::relative(it->path(), root).string()] = desc;
    }
    return out;
}

LifetimeDef alive;

// Runs `check` as an unprivileged user when the tests run as root, so that
// permission bits count; true when it held.
bool unprivileged(const std::function<bool()>& check) {
    if (::geteuid() != 0) return check();
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---------------------------------------------------------------- copy_file

struct FileCopyCase {
    const char* name;
    // Lays out the scratch directory; returns {source, target}.
    std::function<std::pair<std::string, std::string>(const Scratch&)> layout;
    const char* content;  // expected target content
    mode_t mode;          // expected target bits
};

const FileCopyCase kFileCopies[] = {
    {"new_target_gets_content_and_bits",
     [](const Scratch& s) { return std::pair{s.file("a", "hello", 0640), s.path("b")}; }, "hello", 0640},
    {"longer_target_is_replaced_with_source_bits",
     [](const Scratch& s) { return std::pair{s.file("a", "ab", 0755), s.file("b", "old and long", 0600)}; }, "ab",
     0755},
    {"link_source_gives_destination_content",
     [](const Scratch& s) {
         s.file("real", "through link", 0604);
         return std::pair{s.link("a", s.path("real")), s.path("b")};
     },
     "through link", 0604},
    {"empty_source", [](const Scratch& s) { return std::pair{s.file("a", "", 0644), s.file("b", "xyz")}; }, "", 0644},
};

class FileCopy : public ::testing::TestWithParam<FileCopyCase> {};

TEST_P(FileCopy, CopiesContentAndBits) {
    Scratch s;
    auto [source, target] = GetParam().layout(s);
    ASSERT_TRUE(copy_file(source, target)) << GetParam().name;
    EXPECT_EQ(content_of(target), GetParam().content);
    EXPECT_EQ(mode_of(target), GetParam().mode);
}

INSTANTIATE_TEST_SUITE_P(Cases, FileCopy, ::testing::ValuesIn(kFileCopies),
                         [](const auto& info) { return std::string(info.param.name); });

struct FileRefusal {
    const char* name;
    std::function<std::pair<std::string, std::string>(const Scratch&)> layout;
    const char* message;  // exact text, or null for a system error number
    int errnum;
    ErrorKind kind;
};

const FileRefusal kFileRefusals[] = {
    {"directory_source", [](const Scratch& s) { return std::pair{s.dir("d"), s.path("b")}; }, kNotRegularSource, 0,
     ErrorKind::InvalidInput},
    {"fifo_source",
     [](const Scratch& s) {
         ::mkfifo(s.path("p").c_str(), 0644);
         return std::pair{s.path("p"), s.path("b")};
     },
     kNotRegularSource, 0, ErrorKind::InvalidInput},
    {"missing_source", [](const Scratch& s) { return std::pair{s.path("none"), s.path("b")}; }, nullptr, ENOENT,
     ErrorKind::NotFound},
    {"target_in_missing_directory", [](const Scratch& s) { return std::pair{s.file("a", "x"), s.path("no/b")}; },
     nullptr, ENOENT, ErrorKind::NotFound},
    {"same_path", [](const Scratch& s) { return std::pair{s.file("a", "keep me"), s.path("a")}; }, kSameFileCopy, 0,
     ErrorKind::InvalidInput},
    {"hard_link",
     [](const Scratch& s) {
         s.file("a", "keep me");
         ::link(s.path("a").c_str(), s.path("b").c_str());
         return std::pair{s.path("a"), s.path("b")};
     },
     kSameFileCopy, 0, ErrorKind::InvalidInput},
    {"link_to_source_as_target",
     [](const Scratch& s) { return std::pair{s.file("a", "keep me"), s.link("b", s.path("a"))}; }, kSameFileCopy, 0,
     ErrorKind::InvalidInput},
};

class FileCopyRefused : public ::testing::TestWithParam<FileRefusal> {};

TEST_P(FileCopyRefused, FailsAndKeepsTheSource) {
    const auto& c = GetParam();
    Scratch s;
    auto [source, target] = c.layout(s);
    const bool regular = fs::is_regular_file(source);
    const std::string before = regular ? content_of(source) : "";
    auto copied = copy_file(source, target);
    ASSERT_FALSE(copied);
    EXPECT_TRUE(copied.error().is_system());
    EXPECT_EQ(copied.error().system_kind(), c.kind);
    if (c.message) {
        EXPECT_EQ(copied.error().message(), c.message);
    }
    if (c.errnum) {
        EXPECT_EQ(copied.error().os_error(), c.errnum);
    }
    if (regular) {
        EXPECT_EQ(content_of(source), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FileCopyRefused, ::testing::ValuesIn(kFileRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- copy_directory

TEST(CopyDirectory, ReproducesNestedTreeWithBits) {
    Scratch s;
    s.dir("src/a/deep", 0750);
    s.dir("src/empty", 0700);
    s.file("src/top.txt", "top", 0600);
    s.file("src/a/run.sh", "#!/bin/sh", 0755);
    s.file("src/a/deep/data", "deep data", 0640);
    ::chmod(s.path("src/a").c_str(), 0711);
    ASSERT_TRUE(copy_directory(s.path("src"), s.path("copy"), alive.lifetime()));
    EXPECT_EQ(tree_of(s.path("copy")), tree_of(s.path("src")));
    EXPECT_EQ(mode_of(s.path("copy/a")), 0711u);
    EXPECT_EQ(mode_of(s.path("copy/a/deep")), 0750u);
}

TEST(CopyDirectory, FollowsLinkToDirectoryAsRealDirectory) {
    Scratch s;
    s.dir("elsewhere");
    s.file("elsewhere/f", "linked");
    s.dir("src");
    s.link("src/l", s.path("elsewhere"));
    ASSERT_TRUE(copy_directory(s.path("src"), s.path("copy"), alive.lifetime()));
    struct stat st {};
    ASSERT_EQ(::lstat(s.path("copy/l").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(content_of(s.path("copy/l/f")), "linked");
}

// A tree whose directories deny their owner writing copies whole, with the
// same bits.
TEST(CopyDirectory, ReadOnlyTreeCopies) {
    ASSERT_TRUE(unprivileged([&] {
        Scratch mine;
        mine.dir("src/inner");
        mine.file("src/inner/f", "ro", 0444);
        mine.file("src/g", "ro too", 0400);
        ::chmod(mine.path("src/inner").c_str(), 0555);
        ::chmod(mine.path("src").c_str(), 0500);
        if (!copy_directory(mine.path("src"), mine.path("copy"), alive.lifetime())) return false;
        return tree_of(mine.path("copy")) == tree_of(mine.path("src")) && mode_of(mine.path("copy")) == 0500 &&
               mode_of(mine.path("copy/inner")) == 0555;
    }));
}

struct TreeFailure {
    const char* name;
    // Lays out the scratch; returns {source, target}.
    std::function<std::pair<std::string, std::string>(const Scratch&)> layout;
    ErrorKind kind;
    std::function<std::string(const Scratch&)> context;
    const char* innermost;  // exact innermost text, or null
};

const TreeFailure kTreeFailures[] = {
    {"existing_target",
     [](const Scratch& s) { return std::pair{s.dir("src"), s.dir("copy")}; }, ErrorKind::AlreadyExists,
     [](const Scratch& s) { return "fs::create_dir " + s.path("copy"); }, nullptr},
    {"missing_target_parent",
     [](const Scratch& s) { return std::pair{s.dir("src"), s.path("no/copy")}; }, ErrorKind::NotFound,
     [](const Scratch& s) { return "fs::create_dir " + s.path("no/copy"); }, nullptr},
    {"missing_source",
     [](const Scratch& s) { return std::pair{s.path("none"), s.path("copy")}; }, ErrorKind::NotFound,
     [](const Scratch& s) { return "metadata of " + s.path("none"); }, nullptr},
    {"dangling_link",
     [](const Scratch& s) {
         s.dir("src");
         s.link("src/dangling", s.path("nowhere"));
         return std::pair{s.path("src"), s.path("copy")};
     },
     ErrorKind::NotFound, [](const Scratch& s) { return "metadata of " + s.path("src/dangling"); }, nullptr},
    {"target_inside_source",
     [](const Scratch& s) {
         s.file("src/f", "x");
         return std::pair{s.dir("src"), s.path("src/copy")};
     },
     ErrorKind::InvalidInput, [](const Scratch& s) { return "fs::create_dir " + s.path("src/copy"); }, kCopyIntoItself},
    {"target_is_source_through_link",
     [](const Scratch& s) {
         s.dir("src");
         s.link("alias", s.path("src"));
         return std::pair{s.path("src"), s.path("alias/copy")};
     },
     ErrorKind::InvalidInput, [](const Scratch& s) { return "fs::create_dir " + s.path("alias/copy"); },
     kCopyIntoItself},
    {"link_back_to_source",
     [](const Scratch& s) {
         s.dir("src/sub");
         s.link("src/sub/up", s.path("src"));
         return std::pair{s.path("src"), s.path("copy")};
     },
     ErrorKind::InvalidInput, [](const Scratch& s) { return "metadata of " + s.path("src/sub/up"); }, kCopyLoop},
    {"link_to_the_copy",
     [](const Scratch& s) {
         s.dir("src");
         s.link("src/out", s.path("copy"));
         return std::pair{s.path("src"), s.path("copy")};
     },
     ErrorKind::InvalidInput, [](const Scratch& s) { return "metadata of " + s.path("src/out"); }, kCopyLoop},
};

class CopyDirectoryFails : public ::testing::TestWithParam<TreeFailure> {};

TEST_P(CopyDirectoryFails, WithContextNamingThePath) {
    const auto& c = GetParam();
    Scratch s;
    auto [source, target] = c.layout(s);
    auto copied = copy_directory(source, target, alive.lifetime());
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().message(), c.context(s));
    EXPECT_TRUE(copied.error().innermost().is_system());
    EXPECT_EQ(copied.error().innermost().system_kind(), c.kind);
    if (c.innermost) {
        EXPECT_EQ(copied.error().innermost().message(), c.innermost);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CopyDirectoryFails, ::testing::ValuesIn(kTreeFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CopyDirectory, TargetInsideSourceCreatesNothing) {
    Scratch s;
    s.file("src/f", "x");
    ASSERT_FALSE(copy_directory(s.path("src"), s.path("src/copy"), alive.lifetime()));
    EXPECT_FALSE(exists(s.path("src/copy")));
}

TEST(CopyDirectory, EntriesCopiedBeforeAnErrorStayWithTheirBits) {
    Scratch s;
    s.dir("src/a");
    s.file("src/a/f", "kept");
    s.link("src/a/z-dangling", s.path("nowhere"));
    ::chmod(s.path("src/a").c_str(), 0500);
    ASSERT_FALSE(copy_directory(s.path("src"), s.path("copy"), alive.lifetime()));
    EXPECT_TRUE(exists(s.path("copy/a")));
    EXPECT_EQ(mode_of(s.path("copy/a")), 0500u);
}

TEST(CopyDirectory, EndedLifetimeStopsBeforeTheNextEntry) {
    Scratch s;
    s.file("src/f", "x");
    LifetimeDef ended;
    ended.terminate();
    EXPECT_TRUE(copy_directory(s.path("src"), s.path("copy"), ended.lifetime()));
    EXPECT_FALSE(exists(s.path("copy")));
}

TEST(CopyDirectory, RelativePathsAreRefusedWithoutSystemError) {
    Scratch s;
    s.dir("src");
    for (auto [source, target] : {std::pair<std::string, std::string>{"rel/src", s.path("copy")},
                                  std::pair<std::string, std::string>{s.path("src"), "rel/copy"}}) {
        auto copied = copy_directory(source, target, alive.lifetime());
        ASSERT_FALSE(copied);
        EXPECT_FALSE(copied.error().innermost().is_system());
    }
    EXPECT_FALSE(exists(s.path("copy")));
}

}  // namespace
}  // namespace wox::util
