#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "apis/protocol_path.h"
#include "apis/tests/read_check.h"

namespace wox::apis {

void PrintTo(const ProtocolPath& p, std::ostream* os) { *os << debug_text(p); }
void PrintTo(const Root& r, std::ostream* os) { *os << debug_text(r); }
void PrintTo(OpenMode m, std::ostream* os) { *os << debug_text(m); }

namespace {

using testing::check_reads;
using testing::fails;
using testing::ReadCase;
using testing::reads;
using Parts = std::vector<std::string>;

ProtocolPath unix_path(Parts components) { return {Root::make_unix(), std::move(components)}; }

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(ProtocolPath, SplitsNativePathsWithoutResolvingThem) {
    const std::pair<std::string, Parts> cases[] = {
        {"/", {}},
        {"//", {}},
        {"/home/user/notes.txt", {"home", "user", "notes.txt"}},
        {"/a//b/./c/", {"a", "b", "c"}},
        {"/a/../b", {"a", "..", "b"}},
        {"/./.", {}},
        {"/..", {".."}},
        {"/.hidden/...", {".hidden", "..."}},
        {"/a b/c\\d", {"a b", "c\\d"}},
        {"/caf\xC3\xA9", {"caf\xC3\xA9"}},
    };
    for (const auto& [native, parts] : cases) {
        SCOPED_TRACE(native);
        const auto r = ProtocolPath::from_native(native);
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(*r, unix_path(parts));
    }
}

TEST(ProtocolPath, RefusesRelativeAndUndecodablePaths) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "Protocol paths must be absolute: "},
        {"a/b", "Protocol paths must be absolute: a/b"},
        {"./a", "Protocol paths must be absolute: ./a"},
        {"x\xFF", "Protocol paths must be absolute: x" + kReplacement},
        // A lossy component would name another file, so it is refused.
        {"/tmp/a\xFF" "b", "Protocol paths must be valid UTF-8: /tmp/a" + kReplacement + "b"},
    };
    for (const auto& [native, text] : cases) {
        SCOPED_TRACE(native);
        const auto r = ProtocolPath::from_native(native);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), text);
    }
}

TEST(ProtocolPath, BuildsNativePathsByAppendingComponents) {
    const std::pair<ProtocolPath, std::string> cases[] = {
        {unix_path({}), "/"},
        {unix_path({"home", "user"}), "/home/user"},
        {unix_path({"a", ""}), "/a/"},
        {unix_path({"", "a"}), "/a"},
        {unix_path({"home", "/etc"}), "/etc"},
        {unix_path({"/etc", "passwd"}), "/etc/passwd"},
        {unix_path({"a/b"}), "/a/b"},
        {unix_path({"a", ".."}), "/a/.."},
        {{Root::make_windows("C:"), {"Users"}}, "\\\\?\\C:\\/Users"},
        {{Root::make_windows("C:"), {}}, "\\\\?\\C:\\"},
    };
    for (const auto& [path, native] : cases) {
        SCOPED_TRACE(debug_text(path));
        EXPECT_EQ(path.to_native(), native);
    }
    for (const char* native : {"/", "/a/b", "/a/../b"})
        EXPECT_EQ(ProtocolPath::from_native(native)->to_native(), native);
}

TEST(ProtocolPath, ReadsFromObjectsAndArrays) {
    const ReadCase<ProtocolPath> cases[] = {
        reads(R"({"root":{"type":"/"},"components":["home","user"]})",
              unix_path({"home", "user"})),
        reads(R"({"components":[],"root":{"type":"/"}})", unix_path({})),
        reads(R"({"extra":1,"root":{"type":"/"},"components":["a"]})", unix_path({"a"})),
        reads(R"({"root":{"type":"drive","drive":"C:"},"components":["Users"]})",
              ProtocolPath{Root::make_windows("C:"), {"Users"}}),
        // A repeated member keeps the later value.
        reads(R"({"root":{"type":"drive","drive":"C:"},"components":[],"root":{"type":"/"}})",
              unix_path({})),
        fails<ProtocolPath>(R"({"root":{"type":"/"},"components":[],"root":{"type":"drive"}})",
                            "missing field `drive`"),
        fails<ProtocolPath>(R"({"root":{"type":"/"}})", "missing field `components`"),
        fails<ProtocolPath>(R"({"components":[]})", "missing field `root`"),
        fails<ProtocolPath>("{}", "missing field `root`"),
        // Present members are read first (in name order), missing ones reported after.
        fails<ProtocolPath>(R"({"components":5})", "invalid type: integer `5`, expected a sequence"),
        fails<ProtocolPath>(R"({"root":{"type":"/"},"components":"a"})",
                            R"(invalid type: string "a", expected a sequence)"),
        fails<ProtocolPath>(R"({"root":{"type":"/"},"components":["a",1]})",
                            "invalid type: integer `1`, expected a string"),
        fails<ProtocolPath>(R"({"root":"/","components":[]})",
                            R"(invalid type: string "/", expected internally tagged enum Root)"),
        reads(R"([{"type":"/"},["a"]])", unix_path({"a"})),
        fails<ProtocolPath>(R"([{"type":"/"}])",
                            "invalid length 1, expected struct ProtocolPath with 2 elements"),
        fails<ProtocolPath>("[]", "invalid length 0, expected struct ProtocolPath with 2 elements"),
        fails<ProtocolPath>(R"([{"type":"/"},[],1])",
                            "invalid length 3, expected fewer elements in array"),
        fails<ProtocolPath>(R"([{"type":"/"},[1],1])",
                            "invalid type: integer `1`, expected a string"),
        fails<ProtocolPath>(R"(["x"])",
                            R"(invalid type: string "x", expected internally tagged enum Root)"),
        fails<ProtocolPath>("null", "invalid type: null, expected struct ProtocolPath"),
        fails<ProtocolPath>(R"("/home")", R"(invalid type: string "/home", expected struct ProtocolPath)"),
        fails<ProtocolPath>("7", "invalid type: integer `7`, expected struct ProtocolPath"),
    };
    check_reads<ProtocolPath>(cases);
}

TEST(ProtocolPath, ReadsRootsByTag) {
    const Root unix_root = Root::make_unix();
    const Root c_drive = Root::make_windows("C:");
    const ReadCase<Root> cases[] = {
        reads(R"({"type":"/"})", unix_root),
        reads(R"({"type":"/","drive":"C:"})", unix_root),
        reads(R"({"drive":"C:","type":"drive"})", c_drive),
        reads(R"({"type":"drive","drive":"C:","other":[]})", c_drive),
        fails<Root>(R"({"type":"drive"})", "missing field `drive`"),
        fails<Root>(R"({"type":"drive","drive":5})", "invalid type: integer `5`, expected a string"),
        fails<Root>(R"({"type":"x"})", "unknown variant `x`, expected `/` or `drive`"),
        fails<Root>(R"({"type":"Drive"})", "unknown variant `Drive`, expected `/` or `drive`"),
        fails<Root>(R"({"drive":"C:"})", "missing field `type`"),
        fails<Root>("{}", "missing field `type`"),
        fails<Root>(R"({"type":1})", "invalid type: integer `1`, expected variant identifier"),
        fails<Root>(R"({"type":null})", "invalid type: null, expected variant identifier"),
        reads(R"(["drive","C:"])", c_drive),
        reads(R"(["/"])", unix_root),
        fails<Root>(R"(["/",1])", "invalid length 1, expected 0 elements in sequence"),
        fails<Root>(R"(["drive","C:",1])", "invalid length 2, expected 1 element in sequence"),
        fails<Root>(R"(["drive"])",
                    "invalid length 0, expected struct variant Root::Windows with 1 element"),
        fails<Root>("[]", "missing field `type`"),
        fails<Root>("[5]", "invalid type: integer `5`, expected variant identifier"),
        fails<Root>(R"(["x","C:"])", "unknown variant `x`, expected `/` or `drive`"),
        fails<Root>(R"("/")", R"(invalid type: string "/", expected internally tagged enum Root)"),
        fails<Root>("null", "invalid type: null, expected internally tagged enum Root"),
    };
    check_reads<Root>(cases);
}

TEST(ProtocolPath, ReadsOpenModeAsPlainEnumeration) {
    const char* const unknown_new =
        "unknown variant `new`, expected one of `Create`, `Existing`, `New`";
    const ReadCase<OpenMode> cases[] = {
        reads(R"("Create")", OpenMode::Create),
        reads(R"("Existing")", OpenMode::Existing),
        reads(R"("New")", OpenMode::New),
        reads(R"({"New":null})", OpenMode::New),
        reads(R"({"Existing":null})", OpenMode::Existing),
        fails<OpenMode>(R"("new")", unknown_new),
        fails<OpenMode>(R"({"new":null})", unknown_new),
        fails<OpenMode>(R"({"new":5})", unknown_new),  // the name is checked first
        fails<OpenMode>(R"("")", "unknown variant ``, expected one of `Create`, `Existing`, `New`"),
        fails<OpenMode>("{}", "invalid value: map, expected map with a single key"),
        fails<OpenMode>(R"({"New":null,"Create":null})",
                        "invalid value: map, expected map with a single key"),
        fails<OpenMode>(R"({"New":5})", "invalid type: integer `5`, expected unit"),
        fails<OpenMode>(R"({"New":{}})", "invalid type: map, expected unit"),
        fails<OpenMode>("5", "invalid type: integer `5`, expected string or map"),
        fails<OpenMode>("[]", "invalid type: sequence, expected string or map"),
        fails<OpenMode>(R"(["New"])", "invalid type: sequence, expected string or map"),
        fails<OpenMode>("null", "invalid type: null, expected string or map"),
    };
    check_reads<OpenMode>(cases);
}

// Each mode against a missing and an existing file, through real open(2) calls.
TEST(ProtocolPath, OpenModeDecidesCreationOfTheTarget) {
    char dir_template[] = "/tmp/wox-openmode-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    struct Case {
        OpenMode mode;
        bool exists_before;
        bool opens;
    };
    const Case cases[] = {
        {OpenMode::Create, false, true}, {OpenMode::Create, true, true},
        {OpenMode::Existing, false, false}, {OpenMode::Existing, true, true},
        {OpenMode::New, false, true}, {OpenMode::New, true, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} exists={}", c.mode, c.exists_before));
        const std::string file = fmt::format("{}/f{}", dir, n++);
        if (c.exists_before) {
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, "keep", 4), 4);
            ::close(fd);
        }
        const int fd = ::open(file.c_str(), open_flags_for_write(c.mode), 0666);
        EXPECT_EQ(fd >= 0, c.opens);
        if (fd >= 0) {
            char buf[8];
            // Neither truncated nor positioned at the end.
            EXPECT_EQ(::read(fd, buf, sizeof buf), c.exists_before ? 4 : 0);
            ::close(fd);
        }
        ::unlink(file.c_str());
    }
    ::rmdir(dir.c_str());
}

TEST(ProtocolPath, WritesMembersInNameOrder) {
    const std::pair<Json, std::string> cases[] = {
        {unix_path({"home", "user"}), R"({"components":["home","user"],"root":{"type":"/"}})"},
        {unix_path({}), R"({"components":[],"root":{"type":"/"}})"},
        {ProtocolPath{Root::make_windows("C:"), {"Users"}},
         R"({"components":["Users"],"root":{"drive":"C:","type":"drive"}})"},
        {unix_path({"a\"b", "caf\xC3\xA9"}), "{\"components\":[\"a\\\"b\",\"caf\xC3\xA9\"],\"root\":{\"type\":\"/\"}}"},
        {Root::make_unix(), R"({"type":"/"})"},
        {OpenMode::Create, R"("Create")"},
        {OpenMode::Existing, R"("Existing")"},
        {OpenMode::New, R"("New")"},
    };
    for (const auto& [json, text] : cases) EXPECT_EQ(json.dump(), text);
}

TEST(ProtocolPath, ReadsBackWhatItWrites) {
    const ProtocolPath paths[] = {unix_path({}), unix_path({"a", "..", "b c"}),
                                  {Root::make_windows("D:"), {"x"}}};
    for (const auto& p : paths) EXPECT_EQ(*read_json<ProtocolPath>(Json(p)), p);
    for (auto m : {OpenMode::Create, OpenMode::Existing, OpenMode::New})
        EXPECT_EQ(*read_json<OpenMode>(Json(m)), m);
}

TEST(ProtocolPath, ShowsDebuggingTexts) {
    EXPECT_EQ(debug_text(unix_path({"home", "user"})),
              R"(ProtocolPath { root: Unix, components: ["home", "user"] })");
    EXPECT_EQ(debug_text(unix_path({})), "ProtocolPath { root: Unix, components: [] }");
    EXPECT_EQ(debug_text(unix_path({"a\"b", "c\\d", "e\nf"})),
              R"(ProtocolPath { root: Unix, components: ["a\"b", "c\\d", "e\nf"] })");
    EXPECT_EQ(debug_text(ProtocolPath{Root::make_windows("C:"), {"Users"}}),
              R"(ProtocolPath { root: Windows { drive: "C:" }, components: ["Users"] })");
    EXPECT_EQ(debug_text(Root::make_unix()), "Unix");
    EXPECT_EQ(debug_text(Root::make_windows("C:")), R"(Windows { drive: "C:" })");
    EXPECT_EQ(fmt::format("{} mode {}", unix_path({"a"}), OpenMode::Existing),
              R"(ProtocolPath { root: Unix, components: ["a"] } mode Existing)");
    EXPECT_EQ(fmt::format("{}", Root::make_unix()), "Unix");
}

}  // namespace
}  // namespace wox::apis
