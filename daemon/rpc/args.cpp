#include "rpc/args.h"

namespace wox::apis {

Json take_argument(Json& args, std::string_view name) {
    if (!args.is_object()) return nullptr;
    const auto it = args.find(name);
    if (it == args.end()) return nullptr;
    Json value = std::move(*it);
    args.erase(it);
    return value;
}

Result<std::uint16_t> port_number(std::int32_t port) {
    return checked_integral<std::uint16_t>(port);
}

}  // namespace wox::apis
