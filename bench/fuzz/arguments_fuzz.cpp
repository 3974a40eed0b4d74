// Argument JSON into the argument readers: the text is read as the peer's
// JSON, then the value and each of its members go through every reader the
// service tables use. Readers must answer with a value or an error text,
// never crash; a Base64 chunk that reads must write back and read the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/args.h"
#include "apis/exec_types.h"
#include "apis/protocol_path.h"
#include "rpc/base64_reader.h"
#include "rpc/json_reader.h"

namespace {

using namespace wox;
using apis::Json;

template <class T>
void read_as(const Json& value) {
    auto r = apis::read_json<T>(value);
    if (!r) (void)r.error().chain_text();
}

void check_base64(const Json& value) {
    auto chunk = rpc::Base64::deserialize(value);
    if (!chunk) return;
    (void)chunk->debug_text();
    auto again = rpc::decode_base64(chunk->encoded());
    if (!again || *again != std::vector<std::uint8_t>(chunk->as_bytes().begin(), chunk->as_bytes().end())) {
        std::fprintf(stderr, "Base64 round trip changed %s\n", value.dump().c_str());
        std::abort();
    }
}

void check_path(const Json& value) {
    auto path = apis::read_json<apis::ProtocolPath>(value);
    if (!path) return;
    (void)apis::debug_text(*path);
    (void)path->to_native();
    Json written = *path;
    (void)written.dump();
}

void read_everything(const Json& value) {
    read_as<bool>(value);
    read_as<std::int32_t>(value);
    read_as<std::uint32_t>(value);
    read_as<std::uint16_t>(value);
    read_as<std::int64_t>(value);
    read_as<std::uint64_t>(value);
    read_as<std::string>(value);
    read_as<std::vector<std::string>>(value);
    read_as<std::optional<std::string>>(value);
    read_as<std::map<std::string, std::string>>(value);
    read_as<apis::Root>(value);
    read_as<apis::OpenMode>(value);
    read_as<apis::EnvironmentOpts>(value);
    read_as<std::optional<apis::Pty>>(value);
    read_as<apis::ProcessCommand>(value);
    check_path(value);
    check_base64(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = rpc::read_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value) {
        (void)value.error().chain_text();
        return 0;
    }
    read_everything(*value);
    if (!value->is_object()) return 0;
    // As the dispatcher does: each named argument taken out of the call's args.
    Json args = *value;
    std::vector<std::string> names;
    for (auto it = value->begin(); it != value->end(); ++it) names.push_back(it.key());
    for (const auto& name : names) {
        Json argument = apis::take_argument(args, name);
        read_everything(argument);
    }
    auto port = apis::read_argument<std::int32_t>(args, "port");
    if (port) (void)apis::port_number(*port);
    return 0;
}
