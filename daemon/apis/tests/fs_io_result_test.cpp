#include <cerrno>

#include <gtest/gtest.h>

#include "apis/fs_io_result.h"

namespace wox::apis {
namespace {

using util::Error;
using util::ErrorKind;

struct ConvertCase {
    const char* what;
    Error error;
    IOError::Kind kind;
    std::string message;
};

TEST(IntoIoResult, SystemErrorsBecomeFailuresOfTheirKind) {
    const ConvertCase cases[] = {
        {"missing under a context", Error::sys(ENOENT).context("path: /x"), IOError::Kind::FileNotFound,
         "No such file or directory (os error 2), path: /x"},
        {"access", Error::sys(EACCES).context("path: /x"), IOError::Kind::PermissionDenied,
         "Permission denied (os error 13), path: /x"},
        {"operation not permitted", Error::sys(EPERM).context("p"), IOError::Kind::PermissionDenied,
         "Operation not permitted (os error 1), p"},
        {"exists", Error::sys(EEXIST).context("path: /d"), IOError::Kind::FileAlreadyExists,
         "File exists (os error 17), path: /d"},
        {"is a directory", Error::sys(EISDIR).context("path: /d"), IOError::Kind::Other,
         "Is a directory (os error 21), path: /d"},
        {"invalid argument", Error::sys(EINVAL).context("path: /f"), IOError::Kind::Other,
         "Invalid argument (os error 22), path: /f"},
        // Without a context the outer text is the system error's own.
        {"no context", Error::sys(ENOENT), IOError::Kind::FileNotFound,
         "No such file or directory (os error 2), No such file or directory (os error 2)"},
        {"kind without number", Error::kind(ErrorKind::NotFound).context("c"), IOError::Kind::FileNotFound,
         "entity not found, c"},
        {"already exists without number", Error::kind(ErrorKind::AlreadyExists).context("c"),
         IOError::Kind::FileAlreadyExists, "entity already exists, c"},
        {"outermost context counts", Error::sys(ENOENT).context("inner").context("outer"),
         IOError::Kind::FileNotFound, "No such file or directory (os error 2), outer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = into_io_result(util::Result<int>(c.error));
        ASSERT_TRUE(r.ok());
        ASSERT_FALSE(r->is_success());
        EXPECT_EQ(r->error().kind, c.kind);
        EXPECT_EQ(r->error().message, c.message);
    }
}

TEST(IntoIoResult, ValuesSucceedAndOtherErrorsFailTheCall) {
    auto value = into_io_result(util::Result<int>(7));
    ASSERT_TRUE(value.ok());
    ASSERT_TRUE(value->is_success());
    EXPECT_EQ(value->value(), 7);

    auto unit = into_io_result(util::Status());
    ASSERT_TRUE(unit.ok());
    EXPECT_TRUE(unit->is_success());

    auto plain = into_io_result(util::Status(Error::msg("Protocol paths must be absolute: x").context("path: x")));
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error().message(), "path: x");

    Json written = *into_io_result(util::Status(Error::sys(ENOENT).context("path: /m")));
    EXPECT_EQ(written.dump(),
              R"({"error":{"message":"No such file or directory (os error 2), path: /m","type":"FileNotFound"},)"
              R"("type":"failure"})");
}

TEST(IOErrorFromIoError, ContextIsOptional) {
    EXPECT_EQ(IOError::from_io_error(Error::sys(ENOENT)).message, "No such file or directory (os error 2)");
    EXPECT_EQ(IOError::from_io_error(Error::sys(ENOENT), "ctx").message,
              "No such file or directory (os error 2), ctx");
}

struct AttributesCase {
    const char* path;
    bool hidden;
};

TEST(FileAttributesFromMetadata, HiddenFollowsTheLastName) {
    struct stat st {};
    st.st_mode = S_IFREG | 0644;
    const AttributesCase cases[] = {
        {"/a/.hidden", true},  {"/a/visible", false}, {"/", false},         {"/a/.b/", true},
        {"/a/.b/.", true},     {"/a/..", false},      {"/a/.", false},      {"/.x\xFF", false},
        {"..name", true},      {".", false},          {"/a/b.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(FileAttributes::from_metadata(st, c.path).is_hidden, c.hidden);
    }
}

TEST(FileAttributesFromMetadata, TypesModesSizeAndTime) {
    struct Case {
        mode_t mode;
        bool dir, special, symlink, readonly;
    };
    const Case cases[] = {
        {S_IFREG | 0644, false, false, false, false}, {S_IFREG | 0444, false, false, false, true},
        {S_IFREG | 0200, false, false, false, false}, {S_IFDIR | 0555, true, false, false, true},
        {S_IFLNK | 0777, false, false, true, false},  {S_IFIFO | 0644, false, true, false, false},
        {S_IFCHR | 0666, false, true, false, false},  {S_IFSOCK | 0755, false, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        struct stat st {};
        st.st_mode = c.mode;
        st.st_size = 12345;
        st.st_mtim = {1700000000, 999'999'999};
        const auto a = FileAttributes::from_metadata(st, "/f");
        EXPECT_EQ(a.is_directory, c.dir);
        EXPECT_EQ(a.is_special, c.special);
        EXPECT_EQ(a.is_symlink, c.symlink);
        EXPECT_EQ(a.is_readonly, c.readonly);
        EXPECT_TRUE(a.case_sensitivity);
        EXPECT_EQ(a.length, 12345u);
        EXPECT_EQ(a.last_modified, 1700000000999u);
    }
    struct stat old {};
    old.st_mode = S_IFREG;
    old.st_mtim = {-5, 500'000'000};
    EXPECT_EQ(FileAttributes::from_metadata(old, "/f").last_modified, 0u);
}

}  // namespace
}  // namespace wox::apis
