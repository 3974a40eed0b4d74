// GCC 12 reports a variant holding a ProtocolPath inside a coroutine frame as
// maybe uninitialised; it is always constructed before use.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "apis/fs_api.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apis/fs_content.h"
#include "apis/fs_copy.h"
#include "apis/fs_host.h"
#include "apis/fs_job.h"
#include "apis/fs_ops.h"
#include "apis/fs_read.h"
#include "apis/fs_write.h"
#include "logging/log.h"
#include "rpc/base64.h"
#include "util/blocking.h"
#include "util/copy_dir.h"
#include "util/lifetime.h"
#include "util/utf8.h"

namespace wox::apis {
namespace {

namespace asio = boost::asio;
using rpc::MethodCall;
using rpc::MethodFuture;
using rpc::read_argument;
using rpc::to_method_result;
using util::Result;

constexpr const char* kTarget = "apis::fs_api";

bool tracing() { return log::enabled(kTarget, log::Level::Trace); }

// ---------------------------------------------------------------- methods without a job

asio::awaitable<Result<WoxGreeting>> get_greeting(FsState state) {
    LOG_TRACE(kTarget, "FsApi#get_greeting");
    co_return WoxGreeting{state.instance.to_string(), host_name(), true, Os::Linux, {Root::make_unix()}};
}

asio::awaitable<Result<Json>> user_home(FsState) {
    // The user database may be a network service: asked on the blocking pool.
    auto asking = util::spawn_blocking([] { return home_directory(); });
    auto home = co_await std::move(asking);
    if (!home) co_return Json(nullptr);
    auto path = ProtocolPath::from_native(*home);
    if (!path) co_return std::move(path).error();
    co_return Json(*path);
}

asio::awaitable<Result<ProtocolPath>> create_temp_dir(FsState state) {
    auto dir = state.temp_dirs->create_temp_dir();
    if (!dir) co_return util::Error::msg(dir.error().message());
    co_return ProtocolPath::from_native(*dir);
}

// ---------------------------------------------------------------- methods of the frame

asio::awaitable<Result<IoResult<FileAttributes>>> file_attributes_method(FsState, std::string path, bool follow) {
    if (tracing()) LOG_TRACE(kTarget, "FsApi#file_attributes({})", util::lossy_utf8(path));
    auto job = run_file_job([path, follow] { return file_attributes(path, follow); });
    co_return co_await std::move(job);
}

asio::awaitable<Result<IoResult<std::vector<FileInfo>>>> list_directory_method(FsState, std::string path,
                                                                               bool with_attrs) {
    if (tracing()) LOG_TRACE(kTarget, "FsApi#list_directory({})", util::lossy_utf8(path));
    auto job = run_file_job([path, with_attrs] { return list_directory(path, with_attrs); });
    co_return co_await std::move(job);
}

asio::awaitable<Result<IoResult<ProtocolPath>>> canonicalize_method(FsState, std::string path) {
    if (tracing()) LOG_TRACE(kTarget, "FsApi#canonicalize({})", util::lossy_utf8(path));
    auto job = run_file_job([path] { return canonicalize(path); });
    co_return co_await std::move(job);
}

asio::awaitable<Result<IoResult<ProtocolPath>>> read_symlink_method(FsState, std::string path) {
    if (tracing()) LOG_TRACE(kTarget, "FsApi#read_symlink({})", util::lossy_utf8(path));
    auto job = run_file_job([path] { return read_symlink(path); });
    co_return co_await std::move(job);
}

asio::awaitable<Result<IoResult<bool>>> same_file_method(FsState, std::string source, std::string target) {
    auto job = run_file_job([source, target] { return same_file(source, target); });
    co_return co_await std::move(job);
}

asio::awaitable<Result<IoResult<rpc::Unit>>> create_directory_all_method(FsState, std::string path) {
    if (tracing()) LOG_TRACE(kTarget, "FsApi#create_directory({})", util::lossy_utf8(path));
    auto job = run_file_job([path] { return create_directory_all(path); });
    co_return co_await std::move(job);
}

asio::awaitable<Result<IoResult<rpc::Unit>>> set_executable_method(FsState, ProtocolPath wire, bool executable) {
    if (tracing()) LOG_TRACE(kTarget, "FsApi#set_executable {} {}", debug_text(wire), executable);
    std::string path = wire.to_native();
    auto job = run_file_job([path, executable] { return set_executable(path, executable); });
    co_return co_await std::move(job);
}

asio::awaitable<Result<IoResult<rpc::Unit>>> delete_method(FsState, std::string path, bool recursive) {
    if (tracing()) LOG_TRACE(kTarget, "FsApi#delete({})", util::lossy_utf8(path));
    auto job = run_file_job([path, recursive] { return delete_path(path, recursive); });
    co_return co_await std::move(job);
}

asio::awaitable<Result<IoResult<rpc::Base64>>> file_hash_method(FsState, std::string path) {
    if (tracing()) LOG_TRACE(kTarget, "FsApi#file_hash({})", util::lossy_utf8(path));
    auto job = run_file_job([path]() -> Result<rpc::Base64> {
        auto digest = sha1_of_file(path);
        if (!digest) return std::move(digest).error().context(path_context(path));
        return rpc::Base64::copy_of(std::span<const std::uint8_t>(*digest));
    });
    co_return co_await std::move(job);
}

asio::awaitable<Result<IoResult<DetectedCharset>>> detect_charset_method(FsState, std::string path) {
    if (tracing()) LOG_TRACE(kTarget, "FsApi#detectCharset({})", util::lossy_utf8(path));
    auto job = run_file_job([path]() -> Result<DetectedCharset> {
        auto verdict = charset_of_file(path);
        if (!verdict) return std::move(verdict).error();
        return to_detected_charset(std::move(*verdict));
    });
    co_return co_await std::move(job);
}

asio::awaitable<Result<IoResult<rpc::Unit>>> copy_file_method(FsState, std::string source, std::string target,
                                                               OpenMode mode) {
    if (tracing())
        LOG_TRACE(kTarget, "FsApi#copy_file(source: {}, target: {}, open_mode: {})", util::lossy_utf8(source),
                  util::lossy_utf8(target), open_mode_name(mode));
    auto job = run_file_job([source, target, mode] { return copy_file_with_mode(source, target, mode); });
    co_return co_await std::move(job);
}

asio::awaitable<Result<IoResult<rpc::Unit>>> move_file_method(FsState, std::string source, std::string target,
                                                               OpenMode mode) {
    if (tracing())
        LOG_TRACE(kTarget, "FsApi#move_file(source:{}, target: {}, open_mode: {})", util::lossy_utf8(source),
                  util::lossy_utf8(target), open_mode_name(mode));
    auto job = run_file_job([source, target, mode] { return move_file_with_mode(source, target, mode); });
    co_return co_await std::move(job);
}

asio::awaitable<Result<IoResult<rpc::Unit>>> copy_directory_method(FsState, std::string source,
                                                                    std::string target) {
    if (tracing())
        LOG_TRACE(kTarget, "FsApi#copy_directory(source [{}] target [{}])", util::lossy_utf8(source),
                  util::lossy_utf8(target));
    // Dropping this call (cancelled, or its connection gone) ends the
    // lifetime, and the job stops at its next entry.
    util::LifetimeDef lifetime;
    auto job = run_file_job(
        [source, target, handle = lifetime.lifetime()] { return util::copy_directory(source, target, handle); });
    auto outcome = co_await std::move(job);
    lifetime.terminate();
    co_return outcome;
}

// ---------------------------------------------------------------- argument reading

// The native form of a path argument.
Result<std::string> native_argument(MethodCall& call, std::string_view name) {
    auto path = read_argument<ProtocolPath>(call, name);
    if (!path) return std::move(path).error();
    return path->to_native();
}

Result<MethodFuture> start_get_greeting(FsState state, MethodCall&) {
    return to_method_result(get_greeting(std::move(state)));
}

Result<MethodFuture> start_user_home(FsState state, MethodCall&) {
    return to_method_result(user_home(std::move(state)));
}

Result<MethodFuture> start_create_temp_dir(FsState state, MethodCall&) {
    return to_method_result(create_temp_dir(std::move(state)));
}

// Methods taking one path.
template <auto Method>
Result<MethodFuture> start_with_path(FsState state, MethodCall& call) {
    auto path = native_argument(call, "path");
    if (!path) return std::move(path).error();
    return to_method_result(Method(std::move(state), std::move(*path)));
}

// Methods taking a path and one flag.
template <auto Method, const char* Flag>
Result<MethodFuture> start_with_path_and_flag(FsState state, MethodCall& call) {
    auto path = native_argument(call, "path");
    if (!path) return std::move(path).error();
    auto flag = read_argument<bool>(call, Flag);
    if (!flag) return std::move(flag).error();
    return to_method_result(Method(std::move(state), std::move(*path), *flag));
}

constexpr char kFollowSymlinks[] = "followSymlinks";
constexpr char kWithAttrs[] = "withAttrs";
constexpr char kRecursive[] = "recursive";

Result<MethodFuture> start_same_file(FsState state, MethodCall& call) {
    auto source = native_argument(call, "source");
    if (!source) return std::move(source).error();
    auto target = native_argument(call, "target");
    if (!target) return std::move(target).error();
    return to_method_result(same_file_method(std::move(state), std::move(*source), std::move(*target)));
}

// copyFile and moveFile: both paths and the target's open mode.
template <auto Method>
Result<MethodFuture> start_with_mode(FsState state, MethodCall& call) {
    auto source = native_argument(call, "source");
    if (!source) return std::move(source).error();
    auto target = native_argument(call, "target");
    if (!target) return std::move(target).error();
    auto mode = read_argument<OpenMode>(call, "openMode");
    if (!mode) return std::move(mode).error();
    return to_method_result(Method(std::move(state), std::move(*source), std::move(*target), *mode));
}

Result<MethodFuture> start_copy_directory(FsState state, MethodCall& call) {
    auto source = native_argument(call, "source");
    if (!source) return std::move(source).error();
    auto target = native_argument(call, "target");
    if (!target) return std::move(target).error();
    return to_method_result(copy_directory_method(std::move(state), std::move(*source), std::move(*target)));
}

Result<MethodFuture> start_set_executable(FsState state, MethodCall& call) {
    auto path = read_argument<ProtocolPath>(call, "path");
    if (!path) return std::move(path).error();
    auto executable = read_argument<bool>(call, "executable");
    if (!executable) return std::move(executable).error();
    return to_method_result(set_executable_method(std::move(state), std::move(*path), *executable));
}

const rpc::ServiceMethod<FsState> kMethods[] = {
    {"getGreeting", &start_get_greeting},
    {"userHome", &start_user_home},
    {"createTempDir", &start_create_temp_dir},
    {"fileAttributes", &start_with_path_and_flag<file_attributes_method, kFollowSymlinks>},
    {"listDirectory", &start_with_path_and_flag<list_directory_method, kWithAttrs>},
    {"canonicalize", &start_with_path<canonicalize_method>},
    {"readSymlink", &start_with_path<read_symlink_method>},
    {"sameFile", &start_same_file},
    {"createDirectoryAll", &start_with_path<create_directory_all_method>},
    {"setExecutable", &start_set_executable},
    {"delete", &start_with_path_and_flag<delete_method, kRecursive>},
    {"fileHash", &start_with_path<file_hash_method>},
    {"readFile", &start_read_file},
    {"readFileWithAttributes", &start_read_file_with_attributes},
    {"createFile", &start_create_file},
    {"writeFile", &start_write_file},
    {"copyFile", &start_with_mode<copy_file_method>},
    {"moveFile", &start_with_mode<move_file_method>},
    {"copyDirectory", &start_copy_directory},
    {"detectCharset", &start_with_path<detect_charset_method>},
};

}  // namespace

util::Error failed_job(const std::exception& e) { return util::Error::msg(fmt::format("blocking job failed: {}", e.what())); }

FsApi::FsApi(util::Uid instance, std::shared_ptr<TempDirs> temp_dirs)
    : state_{instance, std::move(temp_dirs)} {}

Result<MethodFuture> FsApi::dispatch(MethodCall& call) { return rpc::dispatch_method(kMethods, call, state_); }

}  // namespace wox::apis
