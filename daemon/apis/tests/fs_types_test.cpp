#include <gtest/gtest.h>

#include "apis/fs_types.h"
#include "apis/tests/read_check.h"

namespace wox::apis {
namespace {

using testing::check_writes;
using testing::kReplacement;
using testing::WriteCase;

const std::string kAbcSha1 = "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=";

TEST(FsTypes, WritesFileAttributesWithOnlyTrueFlags) {
    FileAttributes file;
    file.length = 5;
    file.last_modified = 1700000000123;
    FileAttributes dir;
    dir.is_directory = true;
    dir.length = 4096;
    FileAttributes all{true, true, true, true, true, true, UINT64_MAX, UINT64_MAX};
    FileAttributes link;
    link.is_symlink = true;
    link.is_readonly = true;
    const WriteCase cases[] = {
        {"plain file", file, R"({"lastModified":1700000000123,"length":5})"},
        {"directory", dir, R"({"isDirectory":true,"lastModified":0,"length":4096})"},
        {"read-only link", link,
         R"({"isReadonly":true,"isSymlink":true,"lastModified":0,"length":0})"},
        {"every flag", all,
         R"({"caseSensitivity":true,"isDirectory":true,"isHidden":true,"isReadonly":true,)"
         R"("isSpecial":true,"isSymlink":true,"lastModified":18446744073709551615,)"
         R"("length":18446744073709551615})"},
    };
    check_writes(cases);
}

TEST(FsTypes, WritesFileInfoWithOptionalMembers) {
    FileAttributes attrs;
    attrs.length = 3;
    const WriteCase cases[] = {
        {"file", FileInfo{"a.txt", false, {}, {}}, R"({"name":"a.txt"})"},
        {"directory", FileInfo{"d", true, {}, {}}, R"({"isDirectory":true,"name":"d"})"},
        {"with attributes and digest", FileInfo{"abc", false, attrs, kAbcSha1},
         R"({"attributes":{"lastModified":0,"length":3},"contentSha1":")" + kAbcSha1 +
             R"(","name":"abc"})"},
        {"undecodable name", FileInfo{"a\xFF" "b", false, {}, {}},
         "{\"name\":\"a" + kReplacement + "b\"}"},
        {"quote in name", FileInfo{"q\"", false, {}, {}}, R"({"name":"q\""})"},
    };
    check_writes(cases);
}

TEST(FsTypes, WritesDetectedCharsetByVariant) {
    const WriteCase cases[] = {
        {"binary", DetectedCharset::binary(), R"({"type":"Binary"})"},
        {"charset", DetectedCharset::named("UTF-8"), R"({"name":"UTF-8","type":"Charset"})"},
        {"unknown", DetectedCharset::unknown("windows-1252"),
         R"({"fallbackCharset":"windows-1252","type":"Unknown"})"},
    };
    check_writes(cases);
}

TEST(FsTypes, WritesIOErrorWithHashOnlyForMismatch) {
    using K = IOError::Kind;
    const WriteCase cases[] = {
        {"not found", IOError{K::FileNotFound, "No such file", ""},
         R"({"message":"No such file","type":"FileNotFound"})"},
        {"denied", IOError{K::PermissionDenied, "m", ""}, R"({"message":"m","type":"PermissionDenied"})"},
        {"exists", IOError{K::FileAlreadyExists, "m", ""}, R"({"message":"m","type":"FileAlreadyExists"})"},
        {"other", IOError{K::Other, "m", ""}, R"({"message":"m","type":"Other"})"},
        {"mismatch", IOError{K::FileHashMismatch, "m", kAbcSha1},
         R"({"actualHash":")" + kAbcSha1 + R"(","message":"m","type":"FileHashMismatch"})"},
        {"stray hash ignored", IOError{K::Other, "m", kAbcSha1}, R"({"message":"m","type":"Other"})"},
        {"undecodable path in message", IOError{K::FileNotFound, "/tmp/\xFE", ""},
         "{\"message\":\"/tmp/" + kReplacement + "\",\"type\":\"FileNotFound\"}"},
    };
    check_writes(cases);
}

TEST(FsTypes, WritesGreeting) {
    const WriteCase cases[] = {
        {"unix", WoxGreeting{"abcdefghij2345672345", "box", true, Os::Linux, {Root::make_unix()}},
         R"({"caseSensitivity":true,"hostName":"box","os":"linux","roots":[{"type":"/"}],)"
         R"("woxId":"abcdefghij2345672345"})"},
        {"two roots, odd host", WoxGreeting{"id", "h\xFF", false, Os::Windows,
                                            {Root::make_windows("C:"), Root::make_unix()}},
         "{\"caseSensitivity\":false,\"hostName\":\"h" + kReplacement +
             "\",\"os\":\"windows\",\"roots\":[{\"drive\":\"C:\",\"type\":\"drive\"},"
             "{\"type\":\"/\"}],\"woxId\":\"id\"}"},
    };
    check_writes(cases);
}

}  // namespace
}  // namespace wox::apis
