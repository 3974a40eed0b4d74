#include "rpc/context.h"

namespace wox::rpc {

namespace {
thread_local Endpoints* tls_context = nullptr;
}

namespace detail {

void install_context() {
    if (tls_context) throw Fatal("Reentrance");
    tls_context = new Endpoints();
}

Endpoints take_context() {
    if (!tls_context) throw Fatal("someone stole our context");
    std::unique_ptr<Endpoints> owned(tls_context);
    tls_context = nullptr;
    return std::move(*owned);
}

Endpoints* current_context() noexcept { return tls_context; }

}  // namespace detail

bool register_from_remote(util::Uid id, std::unique_ptr<IncomingSink> sink, std::unique_ptr<StreamPump> pump) {
    Endpoints* ctx = detail::current_context();
    if (!ctx) return false;
    ctx->push_back(StreamEndpoint{FromRemote{id, std::move(sink), std::move(pump)}});
    return true;
}

bool register_to_remote(util::Uid id, std::unique_ptr<OutgoingSource> source) {
    Endpoints* ctx = detail::current_context();
    if (!ctx) return false;
    ctx->push_back(StreamEndpoint{ToRemote{id, std::move(source)}});
    return true;
}

Step convert_item(Base64& item) {
    return StepData{Json::binary(std::move(item).into_bytes()), {}};
}

util::Result<SerializedValue> serialize_return_value(ReturnValue& value) {
    try {
        auto [json, endpoints] = with_serialization_context([&] { return value.to_json(); });
        return SerializedValue{std::move(json), std::move(endpoints)};
    } catch (const Fatal&) {
        throw;
    } catch (const std::exception& e) {
        return util::Error::msg(e.what()).context("failed to serialize return value");
    }
}

}  // namespace wox::rpc
