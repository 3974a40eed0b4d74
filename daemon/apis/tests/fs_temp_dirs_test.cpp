#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "apis/fs_host.h"
#include "apis/temp_dirs.h"
#include "fs_test_support.h"

namespace wox::apis {
namespace {

using testing::ScratchDir;

// Sets an environment variable for one scope.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvVar() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(TempDirs, CreatesPrivateDirectoriesAndRemovesThemAtDispose) {
    ScratchDir d;
    EnvVar tmp("TMPDIR", d.root().c_str());
    TempDirs dirs;
    auto a = dirs.create_temp_dir();
    auto b = dirs.create_temp_dir();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(*a, *b);
    for (const auto& p : {*a, *b}) {
        const auto name = std::filesystem::path(p).filename().string();
        EXPECT_EQ(std::filesystem::path(p).parent_path(), d.root());
        ASSERT_EQ(name.size(), 8u + 20u);
        EXPECT_TRUE(name.starts_with("orchard-"));
        EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567", 8), std::string::npos);
        EXPECT_EQ(testing::mode_of(p), 0700u);
    }
    d.file(std::filesystem::path(*a).filename().string() + "/inner", "x");
    std::filesystem::create_directories(*b + "/deep/er");
    std::filesystem::create_symlink(d.root(), *b + "/deep/out");

    dirs.dispose();
    EXPECT_FALSE(testing::exists_no_follow(*a));
    EXPECT_FALSE(testing::exists_no_follow(*b));
    EXPECT_TRUE(std::filesystem::exists(d.root())) << "links inside are not followed";
    dirs.dispose();

    auto late = dirs.create_temp_dir();
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().message(), "this TempDirs is already disposed");
    EXPECT_TRUE(std::filesystem::is_empty(d.root())) << "nothing is left behind";
}

TEST(TempDirs, FallsBackToTmpAndReportsAMissingTmpdir) {
    {
        EnvVar tmp("TMPDIR", nullptr);
        TempDirs dirs;
        auto p = dirs.create_temp_dir();
        ASSERT_TRUE(p.ok());
        EXPECT_TRUE(p->starts_with("/tmp/orchard-"));
        dirs.dispose();
        EXPECT_FALSE(testing::exists_no_follow(*p));
    }
    EnvVar tmp("TMPDIR", "/nonexistent-dir-for-test");
    TempDirs dirs;
    auto p = dirs.create_temp_dir();
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), "No such file or directory (os error 2)");
}

TEST(FsHost, HomeFromEnvironmentOrUserDatabase) {
    {
        EnvVar home("HOME", "/some/home");
        EXPECT_EQ(home_directory(), "/some/home");
    }
    {
        EnvVar home("HOME", "");
        EXPECT_EQ(home_directory(), "");
    }
    EnvVar home("HOME", nullptr);
    auto fallback = home_directory();
    ASSERT_TRUE(fallback);
    EXPECT_TRUE(fallback->starts_with("/"));
    EXPECT_FALSE(host_name().empty());
}

}  // namespace
}  // namespace wox::apis
