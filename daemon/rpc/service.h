// How a call reaches its service: the ServiceRegistry maps a service name to
// a ServiceProvider, whose dispatch matches the method by name, reads its
// named arguments (inside the call context, so channel arguments open their
// streams) and returns the method's pending result without running it.
#pragma once

#include <concepts>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "rpc/args.h"
#include "rpc/context.h"
#include "util/error.h"
#include "util/uid.h"

namespace wox::rpc {

// The call record a dispatcher reads; reading an argument takes it out of args.
struct MethodCall {
    std::string service;
    std::string method;
    util::Uid request_id;
    util::Uid route;
    Json args;  // an object
};

using MethodOutcome = util::Result<std::unique_ptr<ReturnValue>>;
// The pending result of one started method; it owns everything it needs.
using MethodFuture = boost::asio::awaitable<MethodOutcome>;

class ServiceProvider {
public:
    virtual ~ServiceProvider() = default;
    // Synchronous: matches the method, reads the arguments, builds the future.
    virtual util::Result<MethodFuture> dispatch(MethodCall& call) = 0;
};

class ServiceRegistry {
public:
    // Adds the provider under `name`; a provider already there is replaced.
    void register_service(std::string_view name, std::shared_ptr<ServiceProvider> provider);
    std::shared_ptr<ServiceProvider> find(std::string_view name) const;

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, std::shared_ptr<ServiceProvider>, Hash, std::equal_to<>> providers_;
};

struct DispatchedCall {
    MethodFuture future;
    Endpoints endpoints;  // streams opened while reading the arguments
};

// Finds the service and lets it start the method inside a fresh context.
util::Result<DispatchedCall> dispatch_call(const ServiceRegistry& registry, const std::string& service,
                                           const std::string& method,
                                           const util::Uid& request_id, const util::Uid& route, Json::object_t args);

// "Service {} has not method {}"
util::Error unknown_method(const MethodCall& call);

// One row of a service's method table: the method's name and what starts it,
// reading its arguments in their order and building its pending result
// without running it. `State` is the provider's state copy, if it has one.
template <class... State>
struct ServiceMethod {
    std::string_view name;
    util::Result<MethodFuture> (*start)(State... state, MethodCall& call);
};

// Starts the method the call names (whole name, case-sensitive) with the
// state copy; an unknown name fails before any argument is read.
template <std::size_t N, class... State>
util::Result<MethodFuture> dispatch_method(const ServiceMethod<State...> (&methods)[N], MethodCall& call,
                                           State... state) {
    for (const auto& method : methods)
        if (method.name == call.method) return method.start(std::move(state)..., call);
    return unknown_method(call);
}

// Reads the argument `name` (absent reads as null) with the reading rules;
// the error carries the reader's text.
template <class T>
util::Result<T> read_argument(MethodCall& call, std::string_view name) {
    return apis::read_argument<T>(call.args, name);
}

namespace detail {
template <class R>
struct OutcomeOf;
template <class T>
struct OutcomeOf<util::Result<T>> {
    using Value = T;
};
}  // namespace detail

// Adapts a method's computation (yielding util::Result<T>, or util::Status
// for a method without value, which answers {}) into a MethodFuture.
template <class R>
MethodFuture to_method_result(boost::asio::awaitable<R> computation) {
    using Value = typename detail::OutcomeOf<R>::Value;
    R outcome = co_await std::move(computation);  // an awaitable lvalue: no temporary
    if (!outcome) co_return std::move(outcome).error();
    if constexpr (std::is_void_v<Value>) {
        co_return std::unique_ptr<ReturnValue>(std::make_unique<BoxedValue<Json>>(Json::object()));
    } else {
        co_return std::unique_ptr<ReturnValue>(std::make_unique<BoxedValue<Value>>(std::move(*outcome)));
    }
}

}  // namespace wox::rpc
