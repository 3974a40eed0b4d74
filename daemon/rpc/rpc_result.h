// Values that method results and channel items carry: `RpcResult`, the
// success-or-failure wrapper the file service returns, and `Unit`, the empty
// result. Both are only written, into value trees, where members stand in
// name order ({"type":"success","value":...}, {"error":...,"type":"failure"}).
#pragma once

#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

namespace wox::rpc {

struct Unit {
    bool operator==(const Unit&) const = default;
};

inline void to_json(nlohmann::json& j, const Unit&) { j = nlohmann::json::object(); }

template <class T, class E>
class RpcResult {
public:
    static RpcResult success(T value) { return RpcResult(std::in_place_index<0>, std::move(value)); }
    static RpcResult failure(E error) { return RpcResult(std::in_place_index<1>, std::move(error)); }

    bool is_success() const noexcept { return state_.index() == 0; }
    const T& value() const { return std::get<0>(state_); }
    T take_value() && { return std::move(std::get<0>(state_)); }
    const E& error() const { return std::get<1>(state_); }

private:
    template <std::size_t I, class V>
    RpcResult(std::in_place_index_t<I> i, V&& v) : state_(i, std::forward<V>(v)) {}

    std::variant<T, E> state_;
};

template <class T, class E>
void to_json(nlohmann::json& j, const RpcResult<T, E>& result) {
    j = nlohmann::json::object();
    if (result.is_success()) {
        j["type"] = "success";
        j["value"] = result.value();
    } else {
        j["type"] = "failure";
        j["error"] = result.error();
    }
}

}  // namespace wox::rpc
