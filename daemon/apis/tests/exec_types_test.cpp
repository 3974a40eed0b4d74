#include <gtest/gtest.h>

#include "apis/exec_types.h"
#include "apis/tests/read_check.h"

namespace wox::apis {

void PrintTo(const ProcessCommand& c, std::ostream* os) {
    *os << "ProcessCommand{" << int(c.kind) << ", " << c.rows << ", " << c.cols << "}";
}
void PrintTo(const Pty& p, std::ostream* os) {
    *os << "Pty{" << p.rows << ", " << p.cols << ", " << p.echo << "}";
}
void PrintTo(const EnvironmentOpts& e, std::ostream* os) {
    *os << "EnvironmentOpts{" << int(e.kind) << ", " << e.value.size() << " vars}";
}

namespace {

using testing::check_reads;
using testing::check_writes;
using testing::fails;
using testing::kReplacement;
using testing::ReadCase;
using testing::reads;
using testing::WriteCase;

TEST(ExecTypes, WritesEnumerationsAsTheirTexts) {
    const std::pair<Os, const char*> oses[] = {{Os::Windows, "windows"}, {Os::Macos, "macos"},
                                               {Os::Linux, "linux"},     {Os::Other, "other"},
                                               {Os::Imaginary, "imaginary"}};
    for (const auto& [os, text] : oses) EXPECT_EQ(Json(os).dump(), fmt::format("\"{}\"", text));
    const std::pair<Arch, const char*> arches[] = {{Arch::X86, "x86"},   {Arch::X86_64, "x86_64"},
                                                   {Arch::Arm, "arm"},   {Arch::Aarch64, "aarch64"},
                                                   {Arch::Other, "other"}};
    for (const auto& [arch, text] : arches)
        EXPECT_EQ(Json(arch).dump(), fmt::format("\"{}\"", text));
    const char* const states[] = {"Idle", "Run",  "Sleep",    "Stop",   "Zombie", "Unknown",
                                  "Tracing", "Dead", "Wakekill", "Waking", "Parked"};
    for (std::size_t i = 0; i < std::size(states); ++i)
        EXPECT_EQ(Json(static_cast<ProcessStatus>(i)).dump(),
                  fmt::format(R"({{"type":"{}"}})", states[i]));
}

TEST(ExecTypes, WritesProcessRecords) {
    RemoteProcess orphan{"sh", {"sh", "-c", "x"}, "/bin/sh", 7, std::nullopt,
                         ProcessStatus::Sleep, std::nullopt, {"A=1"}, "/"};
    RemoteProcess parent{"init", {}, "/sbin/init", 1, 0, ProcessStatus::Run,
                         std::vector<RemoteProcess>{orphan}, {}, "/"};
    RemoteProcess odd{"n\xFF", {"a\xFF"}, "/x/\xFE", 2, 1, ProcessStatus::Zombie,
                      std::vector<RemoteProcess>{}, {"V=\xFF"}, "/c\xFF"};
    const std::string r = kReplacement;
    const WriteCase cases[] = {
        {"platform", Platform{Os::Linux, Arch::X86_64}, R"({"arch":"x86_64","os":"linux"})"},
        {"environment", OsAwareEnvironment{Os::Linux, {{"PATH", "/bin"}, {"A", ""}}},
         R"({"environment":{"A":"","PATH":"/bin"},"os":"linux"})"},
        {"empty environment", OsAwareEnvironment{Os::Macos, {}},
         R"({"environment":{},"os":"macos"})"},
        {"undecodable environment", OsAwareEnvironment{Os::Linux, {{"K\xFF", "v\xFE"}}},
         "{\"environment\":{\"K" + r + "\":\"v" + r + "\"},\"os\":\"linux\"}"},
        {"exit code", ExitStatus{0}, R"({"exitCode":0})"},
        {"negative exit code", ExitStatus{-1}, R"({"exitCode":-1})"},
        {"no exit code", ExitStatus{}, R"({"exitCode":null})"},
        {"orphan", orphan,
         R"({"children":null,"cmd":["sh","-c","x"],"cwd":"/","environ":["A=1"],"exe":"/bin/sh",)"
         R"("name":"sh","parent":null,"pid":7,"status":{"type":"Sleep"}})"},
        {"with children", parent,
         R"({"children":[{"children":null,"cmd":["sh","-c","x"],"cwd":"/","environ":["A=1"],)"
         R"("exe":"/bin/sh","name":"sh","parent":null,"pid":7,"status":{"type":"Sleep"}}],)"
         R"("cmd":[],"cwd":"/","environ":[],"exe":"/sbin/init","name":"init","parent":0,)"
         R"("pid":1,"status":{"type":"Run"}})"},
        {"undecodable texts", odd,
         "{\"children\":[],\"cmd\":[\"a" + r + "\"],\"cwd\":\"/c" + r + "\",\"environ\":[\"V=" +
             r + "\"],\"exe\":\"/x/" + r + "\",\"name\":\"n" + r +
             "\",\"parent\":1,\"pid\":2,\"status\":{\"type\":\"Zombie\"}}"},
    };
    check_writes(cases);
}

// The deferred exit code is written as a fresh stream identifier and opens
// one stream to the peer; only once, and only inside a call context.
TEST(ExecTypes, SpawnedProcessWritesItsExitCodeAsAStream) {
    auto [slot, deferred] = rpc::deferred<ExitStatus>();
    SpawnedProcess spawned{42, std::move(deferred)};
    auto [json, endpoints] = rpc::with_serialization_context([&] { return Json(spawned); });
    ASSERT_EQ(endpoints.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<rpc::ToRemote>(endpoints[0].value));
    EXPECT_EQ(json["pid"], 42);
    EXPECT_EQ(json["exitCode"], std::string(endpoints[0].id().as_str()));
    EXPECT_EQ(json["exitCode"].get<std::string>().size(), util::Uid::kFreshLength);
    EXPECT_EQ(json.size(), 2u);
    try {
        (void)rpc::with_serialization_context([&] { return Json(spawned); });
        ADD_FAILURE() << "written twice";
    } catch (const rpc::WriteError& e) {
        EXPECT_STREQ(e.what(), "Contents of this deferred was already taken, perhaps it was serialized twice?");
    }
    auto [slot2, deferred2] = rpc::deferred<ExitStatus>();
    SpawnedProcess outside{1, std::move(deferred2)};
    try {
        (void)Json(outside);
        ADD_FAILURE() << "written outside a context";
    } catch (const rpc::WriteError& e) {
        EXPECT_STREQ(e.what(), "Deferred can only be serialized in presense of call context");
    }
}

TEST(ExecTypes, ShowsExitStatusForDebugging) {
    EXPECT_EQ(debug_text(ExitStatus{0}), "ExitStatus { exit_code: Some(0) }");
    EXPECT_EQ(debug_text(ExitStatus{-9}), "ExitStatus { exit_code: Some(-9) }");
    EXPECT_EQ(fmt::format("{}", ExitStatus{}), "ExitStatus { exit_code: None }");
}

TEST(ExecTypes, ReadsProcessCommands) {
    using K = ProcessCommand::Kind;
    const ProcessCommand kill{K::Kill, 0, 0};
    const ProcessCommand resize{K::Resize, 24, 80};
    const char* const unknown_kill =
        "unknown variant `kill`, expected one of `Kill`, `Interrupt`, `Resize`";
    const ReadCase<ProcessCommand> cases[] = {
        reads(R"({"type":"Kill"})", kill),
        reads(R"({"type":"Kill","rows":1,"x":null})", kill),
        reads(R"({"type":"Interrupt"})", ProcessCommand{K::Interrupt, 0, 0}),
        reads(R"({"type":"Resize","rows":24,"cols":80})", resize),
        reads(R"({"cols":80,"rows":24,"type":"Resize","extra":true})", resize),
        reads(R"({"type":"Resize","rows":65535,"cols":0})", ProcessCommand{K::Resize, 65535, 0}),
        fails<ProcessCommand>(R"({"type":"Resize","rows":24})", "missing field `cols`"),
        fails<ProcessCommand>(R"({"type":"Resize"})", "missing field `rows`"),
        fails<ProcessCommand>(R"({"type":"Resize","rows":70000,"cols":80})",
                              "invalid value: integer `70000`, expected u16"),
        fails<ProcessCommand>(R"({"type":"Resize","rows":-1,"cols":80})",
                              "invalid value: integer `-1`, expected u16"),
        fails<ProcessCommand>(R"({"type":"Resize","rows":24.5,"cols":80})",
                              "invalid type: floating point `24.5`, expected u16"),
        fails<ProcessCommand>(R"({"type":"Resize","rows":"24","cols":80})",
                              R"(invalid type: string "24", expected u16)"),
        fails<ProcessCommand>(R"({"type":"Resize","rows":null,"cols":80})",
                              "invalid type: null, expected u16"),
        fails<ProcessCommand>(R"({"type":"kill"})", unknown_kill),
        fails<ProcessCommand>(R"({"rows":1})", "missing field `type`"),
        reads(R"(["Kill"])", kill),
        fails<ProcessCommand>(R"(["Kill",1])", "invalid length 1, expected 0 elements in sequence"),
        reads(R"(["Resize",24,80])", resize),
        fails<ProcessCommand>(
            R"(["Resize",24])",
            "invalid length 1, expected struct variant ProcessCommand::Resize with 2 elements"),
        fails<ProcessCommand>(R"(["Resize",24,80,1])",
                              "invalid length 3, expected 2 elements in sequence"),
        fails<ProcessCommand>(R"(["Resize",24,-80])",
                              "invalid value: integer `-80`, expected u16"),
        fails<ProcessCommand>("[]", "missing field `type`"),
        fails<ProcessCommand>(R"("Kill")",
                              R"(invalid type: string "Kill", expected internally tagged enum ProcessCommand)"),
        fails<ProcessCommand>("null",
                              "invalid type: null, expected internally tagged enum ProcessCommand"),
    };
    check_reads<ProcessCommand>(cases);
}

TEST(ExecTypes, ReadsPty) {
    const Pty pty{24, 80, true};
    const ReadCase<Pty> cases[] = {
        reads(R"({"rows":24,"cols":80,"echo":true})", pty),
        reads(R"({"echo":false,"cols":80,"rows":24,"name":"x"})", Pty{24, 80, false}),
        reads("[24,80,true]", pty),
        fails<Pty>(R"({"rows":24,"cols":80})", "missing field `echo`"),
        fails<Pty>(R"({"rows":24,"cols":80,"echo":1})",
                   "invalid type: integer `1`, expected a boolean"),
        fails<Pty>(R"({"rows":24,"cols":80,"echo":"true"})",
                   R"(invalid type: string "true", expected a boolean)"),
        fails<Pty>(R"({"rows":65536,"cols":80,"echo":true})",
                   "invalid value: integer `65536`, expected u16"),
        fails<Pty>("[24,80]", "invalid length 2, expected struct Pty with 3 elements"),
        fails<Pty>("[24,80,true,1]", "invalid length 4, expected fewer elements in array"),
        fails<Pty>("[24,true,true]", "invalid type: boolean `true`, expected u16"),
        fails<Pty>(R"("24x80")", R"(invalid type: string "24x80", expected struct Pty)"),
        fails<Pty>("5", "invalid type: integer `5`, expected struct Pty"),
    };
    check_reads<Pty>(cases);
}

TEST(ExecTypes, ReadsEnvironmentOptions) {
    using K = EnvironmentOpts::Kind;
    const EnvironmentOpts replace{K::Replace, {{"A", "1"}}};
    const ReadCase<EnvironmentOpts> cases[] = {
        reads(R"({"type":"Clear"})", EnvironmentOpts{K::Clear, {}}),
        reads(R"({"type":"Inherit"})", EnvironmentOpts{K::Inherit, {}}),
        reads(R"({"type":"Inherit","value":{"A":"1"}})", EnvironmentOpts{K::Inherit, {}}),
        reads(R"({"type":"Inherit","value":5})", EnvironmentOpts{K::Inherit, {}}),
        reads(R"({"type":"Replace","value":{"A":"1"}})", replace),
        reads(R"({"type":"Merge","value":{"B":"2","A":""}})",
              EnvironmentOpts{K::Merge, {{"A", ""}, {"B", "2"}}}),
        reads(R"({"type":"Replace","value":{}})", EnvironmentOpts{K::Replace, {}}),
        fails<EnvironmentOpts>(R"({"type":"Replace"})", "missing field `value`"),
        fails<EnvironmentOpts>(R"({"type":"Merge"})", "missing field `value`"),
        fails<EnvironmentOpts>(R"({"type":"Replace","value":5})",
                               "invalid type: integer `5`, expected a map"),
        fails<EnvironmentOpts>(R"({"type":"Replace","value":["A=1"]})",
                               "invalid type: sequence, expected a map"),
        fails<EnvironmentOpts>(R"({"type":"Replace","value":{"A":5}})",
                               "invalid type: integer `5`, expected a string"),
        fails<EnvironmentOpts>(R"({"type":"Merge","value":{"A":null}})",
                               "invalid type: null, expected a string"),
        fails<EnvironmentOpts>(
            R"({"type":"replace"})",
            "unknown variant `replace`, expected one of `Clear`, `Inherit`, `Replace`, `Merge`"),
        reads(R"(["Replace",{"A":"1"}])", replace),
        reads(R"(["Clear"])", EnvironmentOpts{K::Clear, {}}),
        fails<EnvironmentOpts>(R"(["Inherit",{}])",
                               "invalid length 1, expected 0 elements in sequence"),
        fails<EnvironmentOpts>(
            R"(["Merge"])",
            "invalid length 0, expected struct variant EnvironmentOpts::Merge with 1 element"),
        fails<EnvironmentOpts>(
            R"(["Replace"])",
            "invalid length 0, expected struct variant EnvironmentOpts::Replace with 1 element"),
        fails<EnvironmentOpts>(R"(["Merge",{},1])",
                               "invalid length 2, expected 1 element in sequence"),
        fails<EnvironmentOpts>(
            R"("Clear")",
            R"(invalid type: string "Clear", expected internally tagged enum EnvironmentOpts)"),
        fails<EnvironmentOpts>("null",
                               "invalid type: null, expected internally tagged enum EnvironmentOpts"),
    };
    check_reads<EnvironmentOpts>(cases);
}

}  // namespace
}  // namespace wox::apis
