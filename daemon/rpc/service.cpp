#include "rpc/service.h"

#include <fmt/format.h>

#include "logging/log.h"

namespace wox::rpc {

namespace {
constexpr const char* kTarget = "rpc::service";
}

void ServiceRegistry::register_service(std::string_view name, std::shared_ptr<ServiceProvider> provider) {
    std::string key(name);
    LOG_TRACE(kTarget, "Register service provider for [{}]", key);
    auto [it, inserted] = providers_.try_emplace(key, provider);
    if (!inserted) {
        std::shared_ptr<ServiceProvider> old = std::move(it->second);
        it->second = std::move(provider);
        LOG_WARN(kTarget, "Replaced existing implementation of [{}]", key);
    }
}

std::shared_ptr<ServiceProvider> ServiceRegistry::find(std::string_view name) const {
    auto it = providers_.find(name);
    return it == providers_.end() ? nullptr : it->second;
}

util::Result<DispatchedCall> dispatch_call(const ServiceRegistry& registry, const std::string& service,
                                           const std::string& method,
                                           const util::Uid& request_id, const util::Uid& route, Json::object_t args) {
    auto provider = registry.find(service);
    if (!provider) return util::Error::msg(fmt::format("No implementation registered for service {}", service));
    MethodCall call{service, method, request_id, route, Json(std::move(args))};
    auto [future, endpoints] = with_serialization_context([&] { return provider->dispatch(call); });
    if (!future) return std::move(future).error();
    return DispatchedCall{std::move(future).value(), std::move(endpoints)};
}

util::Error unknown_method(const MethodCall& call) {
    return util::Error::msg(fmt::format("Service {} has not method {}", call.service, call.method));
}

}  // namespace wox::rpc
